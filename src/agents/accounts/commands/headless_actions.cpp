/*
 * Carries out a Start or Stop for one agent and returns the message to show, or nullopt on
 * success. The entry point looks the agent up afresh and checks the caller's target against that
 * lookup before it branches. Start turns the registry binding and recorded folders into a session
 * request, while Stop picks the owner's live sessions and closes them. Both read local state
 * inside in_fence under the lookup's sign-in and do the slow work after it returns.
 */
#include "agents/accounts/commands/headless_actions.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/owned/launch_authority.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/launch/entry/start_entry.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace {

// Awaited calls take named values: GCC 12 destroys a braced temporary
// argument of an awaited call twice.
constexpr supervisor::StopReason owner_stop{.kind = supervisor::StopKind::owner};

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using profiles::AgentBinding;
using profiles::Profiles;

// The binding and folders a start runs with, or the message it is refused with.
using StartFacts = std::expected<std::pair<AgentBinding, std::vector<std::filesystem::path>>, std::string>;

// Binding and folders are read under one hold of the registry, so a change to the registry cannot
// fall between them. An agent without repository_workdir succeeds with an empty folder list.
StartFacts start_facts(profiles::ProfilesState& profiles_state, repos::ReposState& repos_state,
                       const OwnedAgent& agent) {
    return profiles_state.profiles.with([&](const Profiles& registry) -> StartFacts {
        auto binding = registry.effective_binding(agent.key);
        // Checked before the folders, so an agent lacking both is told about the account first.
        if (!binding) return std::unexpected(std::string{headless_no_account_text});
        std::vector<std::filesystem::path> folders;
        if (agent.repository_workdir) {
            // Lock order: registry, then recorded folders.
            auto found = repos_state.repos.with([&](const repos::Repos& repos) {
                // The lookup uses the registry's folder owner for this key, not the key itself, so
                // the registry decides whose list applies.
                return agent_start_folders(folder_lists(repos), registry.folder_owner(agent.key));
            });
            if (!found) return std::unexpected(std::string{headless_no_folders_text});
            folders = std::move(*found);
        }
        return std::pair{std::move(*binding), std::move(folders)};
    });
}

StartRequest start_request(const LaunchLookup& lookup, const AgentBinding& binding,
                           const std::vector<std::filesystem::path>& folders) {
    const auto& key = lookup.agent.key;
    StartRequest request;
    request.ownership_epoch = key.ownership_epoch;
    request.engine = binding.engine;
    request.profile = binding.profile;
    request.anchor.kind = session::SessionAnchor::Agent{.group = key.group, .agent = key.agent};
    // The first folder becomes the working directory and the rest become extras: folders a, b, c
    // give cwd a and additional_dirs b, c. The guard matters because front() and begin() + 1 are
    // invalid on an empty list.
    if (!folders.empty()) {
        request.cwd = folders.front();
        request.additional_dirs.assign(folders.begin() + 1, folders.end());
    }
    // A missing or non-string name leaves the label unset; get<std::string>() would throw on
    // another JSON type.
    if (const auto name = lookup.settings.find("name"); name != lookup.settings.end() && name->is_string())
        request.label = name->get<std::string>();
    request.allow_paid_usage = lookup.agent.allow_paid_usage;
    return request;
}

asio::awaitable<std::optional<std::string>> start(framework::App& app, const LaunchLookup& lookup) {
    auto& profiles_state = app.state<profiles::ProfilesState>();
    auto& repos_state = app.state<repos::ReposState>();
    // Begins as an error, so no binding can be read from it until check has filled it in.
    StartFacts facts = std::unexpected(std::string{});
    const std::function<void()> check = [&] { facts = start_facts(profiles_state, repos_state, lookup.agent); };
    // A fence refusal takes precedence over whatever check found, so facts is looked at only once
    // the fence has passed.
    if (auto refused = co_await in_fence(app, lookup.auth, check)) co_return std::move(*refused);
    if (!facts) co_return std::move(facts.error());
    auto request = start_request(lookup, facts->first, facts->second);
    StartSeed seed;
    // The authority is captured from the same sign-in and binding that the request was built from,
    // and before the seed is moved into start_session.
    if (auto captured = capture_launch_authority(*seed.launch_authority, lookup.auth, facts->first); !captured)
        co_return std::move(captured.error());
    auto started = co_await start_session(app, std::move(request), std::move(seed));
    if (!started) co_return std::move(started.error());
    co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> stop(framework::App& app, const LaunchLookup& lookup) {
    auto& sessions = app.state<SessionsState>();
    const auto& key = lookup.agent.key;
    bool pending = false;
    std::vector<std::shared_ptr<session::Session>> selected;
    // Only selects. Closing a session is awaited work, so it waits until the fence has returned.
    const std::function<void()> select = [&] {
        pending = sessions.reservations->pending_agents().contains({key.group, key.agent});
        // Sessions are matched by owner, so without a user id the selection stays empty. A start
        // still pending is reported to the caller instead of being stopped.
        if (pending || !lookup.auth.user_id) return;
        const session::AgentProvenance owner{
            .ownership_epoch = key.ownership_epoch, .origin = lookup.auth.api_base, .owner = *lookup.auth.user_id};
        selected = session::agent_sessions(sessions.sessions, {key.group, key.agent}, owner);
    };
    if (auto refused = co_await in_fence(app, lookup.auth, select)) co_return std::move(*refused);
    if (pending) co_return std::string{headless_still_starting_text};
    // The stop is recorded before the first session closes, and on the blocking pool so that this
    // coroutine's thread is not held up.
    co_await rt::blocking(app.state<rt::Runtime>(), [&] { account_neighbours(app).mark_stopped(app, key.agent); });
    // Sessions close one after another; the shared pointers in selected keep each alive across the
    // awaits.
    for (const auto& held : selected) co_await held->close_for(owner_stop);
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> headless_agent_action(framework::App& app, HeadlessTarget target,
                                                                  bool start_it) {
    // Without a current sign-in the action ends here, before the platform lookup.
    if (auto current = app.state<auth::AuthState>().context(); !current)
        co_return std::string{auth::to_message(current.error())};
    auto lookup = co_await lookup_agent_launch(app, target.key.group, target.key.agent);
    if (!lookup) co_return std::move(lookup.error().message);
    auto& machine = app.state<machine::MachineState>();
    const auto status = machine::machine_status(machine);
    const auto machine_id = status ? status->id : std::nullopt;
    // Only the key comes from the caller's target; the other fields keep their defaults, and the
    // fresh facts are passed in separately from the lookup.
    OwnedAgent captured;
    captured.key = target.key;
    if (auto checked = verify_headless_control(target.context, captured, lookup->auth, lookup->agent, machine_id,
                                               home_machine_of(lookup->settings));
        !checked)
        co_return std::move(checked.error());
    std::optional<std::string> refused;
    if (start_it)
        refused = co_await start(app, *lookup);
    else
        refused = co_await stop(app, *lookup);
    // Returning here keeps a refused action from waking the machine state.
    if (refused) co_return refused;
    // Ends the wait for the interval; the settle window still spaces the beat.
    machine.wake();
    co_return std::nullopt;
}

}  // namespace corvane::agents::commands
