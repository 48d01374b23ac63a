#pragma once

// What the account, binding and folder commands tell their neighbours,
// gathered in one object the application holds, so that this library links
// none of them. Every member starts as the program's default; setup fills
// the headless ones; tests put recording doubles in their place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/accounts/commands/picker.h"
#include "agents/accounts/profiles/profiles.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::commands {

struct AccountNeighbours {
    // Every member set to the program's default.
    AccountNeighbours();

    // Supervisor (the program's defaults are its own operations): replan
    // against the cached engine rows.
    std::function<void(framework::App&)> on_readiness_changed;
    // Supervisor: drop the standing page refusals of one reason ("binding",
    // "folder").
    std::function<void(framework::App&, std::string_view reason)> clear_page_refusal;
    // Supervisor: release the agent and its workers, "its accounts were saved".
    std::function<void(framework::App&, std::uint64_t agent)> release_for_accounts;
    // Supervisor: release the agents refused because of this engine account.
    std::function<void(framework::App&, std::string_view engine, std::string_view account)> release_signed_out_naming;
    // Supervisor: the person stopped this agent. Blocks (it saves the input
    // queue): call it on the blocking pool.
    std::function<void(framework::App&, std::uint64_t agent)> mark_stopped;
    // Supervisor: whether its policy rows name this computer the agent's
    // home; none while there is no supervisor state.
    std::function<std::optional<bool>(framework::App&, std::uint64_t agent)> policy_home;
    // Context refresh: the folders of these storage keys changed.
    std::function<void(framework::App&, const std::vector<std::string>& keys)> invalidate_folders;
    // Headless mode: an agent's raw permission-preference text.
    std::function<void(std::uint64_t group, std::uint64_t agent, std::string_view text)> note_preference;
    // Headless mode: an agent's display name.
    std::function<void(const profiles::BindingKey& key, std::string_view name)> note_name;

    // The native dialog; the program's is `pick_native`.
    std::function<boost::asio::awaitable<std::expected<std::vector<std::filesystem::path>, std::string>>(
        framework::App&, std::string window, PickKind kind)>
        pick;

    // Sends an event to every window; the program's is `framework::App::emit`.
    std::function<void(framework::App&, std::string event, nlohmann::ordered_json payload)> emit;

    // Runs `change` under the commit fence while `context` is the current
    // sign-in; the fence's refusal text when it did not run. The program's
    // is `auth::AuthState::with_context`; blocks, so call it on the blocking
    // pool.
    std::function<std::optional<std::string>(framework::App&, const auth::AuthContext& context,
                                             const std::function<void()>& change)>
        fenced;
};

// The application's neighbours, installed with their defaults on first use.
[[nodiscard]] AccountNeighbours& account_neighbours(framework::App& app);

// `fenced` on the blocking pool once the commit fence, awaited, is held;
// the fence's refusal text when `change` did not run. `context` and
// `change` outlive the wait.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> in_fence(framework::App& app,
                                                                         const auth::AuthContext& context,
                                                                         const std::function<void()>& change);

}  // namespace corvane::agents::commands
