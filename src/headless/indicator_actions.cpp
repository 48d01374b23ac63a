// Start and Stop from the top-bar menu. The menu sends only the sign-in
// generation, the agent's group, id and ownership epoch and the word:
// everything else is resolved here, against what this process knows now.

#include "headless/indicator.h"

#include <algorithm>
#include <utility>

#include "agents/accounts/commands/headless_actions.h"
#include "agents/accounts/profiles/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/supervisor/declaration.h"
#include "auth/state.h"
#include "framework/app.h"
#include "flags/flags.h"
#include "machine/state.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

namespace corvane::headless::indicator {

namespace {

namespace asio = boost::asio;

// The reply goes out after the writer was woken, so a menu refreshed on
// the reply already reads the new state.
asio::awaitable<void> run_action(framework::App& app, AgentActionRequest request,
                                 rt::OneshotSender<AgentActionResult> reply) {
    auto result = co_await control(app, std::move(request));
    wake(app);
    static_cast<void>(reply.send(std::move(result)));
}

}  // namespace

AgentController controller(framework::App& app) {
    return [&app](AgentActionRequest request) {
        auto [sender, receiver] = rt::oneshot<AgentActionResult>();
        rt::tasks_of<headless::Flags>(app.state<rt::Runtime>())
            .spawn("headless: agent action", run_action(app, std::move(request), std::move(sender)));
        return std::move(receiver);
    };
}

std::expected<agents::profiles::BindingKey, std::string> target(
    std::uint64_t current_generation, std::uint64_t requested_generation, std::uint64_t group, std::uint64_t agent,
    std::uint64_t epoch, const std::vector<agents::profiles::BindingKey>& roster) {
    if (current_generation != requested_generation) return std::unexpected(std::string{sign_in_changed_text});
    const auto found = std::ranges::find_if(roster, [&](const agents::profiles::BindingKey& key) {
        return key.group == group && key.agent == agent && key.ownership_epoch == epoch;
    });
    if (found == roster.end()) return std::unexpected(std::string{not_assigned_text});
    return *found;
}

asio::awaitable<AgentActionResult> control(framework::App& app, AgentActionRequest request) {
    if (!flags().headless) co_return std::string{not_headless_text};
    if (request.action != "start" && request.action != "stop") co_return std::string{unknown_action_text};
    auto* auth = app.try_state<auth::AuthState>();
    if (auth == nullptr || app.try_state<agents::profiles::ProfilesState>() == nullptr ||
        app.try_state<machine::MachineState>() == nullptr)
        co_return std::string{still_starting_text};
    auto context = auth->context();
    if (!context) co_return std::string{auth::to_message(context.error())};
    // The roster waits on the commit fence.
    const auto roster = co_await rt::blocking(app.state<rt::Runtime>(),
                                              [&app] { return agents::supervisor::indicator_roster(app); });
    std::vector<agents::profiles::BindingKey> keys;
    keys.reserve(roster.size());
    for (const auto& row : roster) keys.push_back(row.key);
    auto key = target(context->generation, request.generation, request.group, request.agent, request.epoch, keys);
    if (!key) co_return std::move(key.error());
    agents::commands::HeadlessTarget meant{.context = std::move(*context), .key = std::move(*key)};
    co_return co_await agents::commands::headless_agent_action(app, std::move(meant), request.action == "start");
}

}  // namespace corvane::headless::indicator
