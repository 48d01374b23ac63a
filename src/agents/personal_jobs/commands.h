#pragma once

// The lane settings page's two commands, acting only for the page's own
// sign-in. Both run on the runtime; their fence waits and file steps run
// on the blocking pool.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/records.h"
#include "agents/personal_jobs/records/store.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view settings_sign_in_changed = "The private settings sign-in changed.";
inline constexpr std::string_view computer_unreadable = "The selected computer could not be read.";
inline constexpr std::string_view computer_unconfirmed =
    "Settings were saved locally; the selected computer could not be confirmed. Retry when online.";

// {"config", "policies", "refused_results"}: the saved configuration, the
// permission words each engine of the cached readiness rows supports, and
// the first 20 receipts whose result the platform refused.
[[nodiscard]] boost::asio::awaitable<Result<Json>> my_agent_lanes_get(framework::App& app,
                                                                      session::AgentProvenance source);

// Saves the configuration edited from revision `expected`, confirms this
// computer as the private agent's host with the platform and asks for an
// inbox poll; the saved configuration. A save is never undone: a later
// step's failure is the answer, the new revision stays saved.
[[nodiscard]] boost::asio::awaitable<Result<Config>> my_agent_lanes_set(framework::App& app,
                                                                        session::AgentProvenance source, Config config,
                                                                        std::uint64_t expected);

}  // namespace corvane::agents::personal_jobs
