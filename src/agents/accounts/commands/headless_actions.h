#pragma once

// Start and Stop from the headless top-bar menu: the menu's entry is
// checked afresh against the platform and this computer's records, then
// handed to the launch pipeline or to the agent's live sessions.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

// What the menu was built for: the sign-in of the moment and the agent.
struct HeadlessTarget {
    auth::AuthContext context;
    profiles::BindingKey key;
};

inline constexpr std::string_view headless_no_account_text =
    "Choose this agent’s AI account in ReDezidid before starting.";
inline constexpr std::string_view headless_no_folders_text =
    "Choose this agent’s folders in ReDezidid before starting.";
inline constexpr std::string_view headless_still_starting_text =
    "This agent is still starting. Wait for its status, then stop it.";

// Nothing once started or stopped, else the message the menu shows; a
// refused action changes nothing.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> headless_agent_action(framework::App& app,
                                                                                      HeadlessTarget target,
                                                                                      bool start);

}  // namespace corvane::agents::commands
