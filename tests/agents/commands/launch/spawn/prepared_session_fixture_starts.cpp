// The fixture's starts and closes, which run coroutines on the runtime; kept
// apart from its set-up so that neither file is slow to compile.

#include "agents/commands/launch/spawn/prepared_session_fixture.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/spawn/prepared_session.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/tasks.h"

namespace corvane::agents::commands {

// Ends a session and does not return until its process group has gone or the wait has given up.
// The id is read before the close, because the check afterwards needs the group of the adapter
// that was running.
void PreparedSessionTest::close(const std::shared_ptr<session::Session>& session) {
    const pid_t group = session->root_pid();
    support::run_task(app->state<rt::Runtime>(), session->close(), std::chrono::seconds(20));
    // Signal 0 to a negative id sends nothing and tests whether that process group still has a
    // member, so the wait ends once kill fails. With an id of 0 it would ask about the test's own
    // group, which is always there, so such ids are skipped.
    if (group > 0) {
        EXPECT_TRUE(support::wait_until([&] { return ::kill(-group, 0) != 0; }));
    }
}

// Obtains the launch through the production lookup, fed by a platform reply, then puts one and the
// same binding into the launch and the registry. Tests that need a mismatch change the registry's
// copy afterwards. A further call appends a further binding.
AgentLaunch PreparedSessionTest::agent_launch() {
    const Json doc{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                   {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}}};
    platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
    auto lookup = support::run_task(app->state<rt::Runtime>(), lookup_agent_launch(*app, 5, 9));
    // An ASSERT cannot leave a function that returns a value, so a failed lookup throws and ends
    // the test there.
    if (!lookup) throw std::runtime_error(lookup.error().message);
    AgentLaunch launch{.auth = lookup->auth,
                       .agent = lookup->agent,
                       .binding = {},
                       .folder_key = lookup->agent.key,
                       .worker = std::nullopt,
                       .settings = lookup->settings};
    launch.binding.set_key(lookup->agent.key);
    launch.binding.engine = "grok";
    launch.binding.profile = "default";
    app->state<profiles::ProfilesState>().profiles.with(
        [&](profiles::Profiles& registry) { registry.agent_bindings.push_back(launch.binding); });
    return launch;
}

std::shared_ptr<session::Session> PreparedSessionTest::source(std::string engine) {
    auto& state = app->state<SessionsState>();
    StartRequest request = agent_start();
    request.engine = std::move(engine);
    // The same epoch as in the document that agent_launch serves.
    request.ownership_epoch = 2;
    // The permit is taken while the request still holds its anchor; the start below moves the
    // request away and takes over the permit.
    auto permit = state.reservations->acquire(request.anchor, std::nullopt, state.sessions);
    EXPECT_TRUE(permit);
    auto started = support::run_task(
        app->state<rt::Runtime>(),
        start_session_admitted(*app, std::move(request), StartSeed{}, std::nullopt, std::move(*permit)),
        std::chrono::seconds(90));
    if (!started) throw std::runtime_error("the source did not start: " + started.error());
    return live_session(started->sid);
}

std::expected<session::SessionSummary, model_selection::StartFailure> PreparedSessionTest::start_agent(
    AgentLaunch launch) {
    return start_agent(std::move(launch), StartSeed{});
}

std::expected<session::SessionSummary, model_selection::StartFailure> PreparedSessionTest::start_agent(
    AgentLaunch launch, StartSeed seed) {
    // The main loop keeps running, so an open page takes what it is sent.
    auto started =
        support::start(app->state<rt::Runtime>(),
                       start_prepared_session(*app, agent_start(), std::move(seed), std::move(launch), std::nullopt,
                                              ReservationKey{5, 9}, engines::EngineId::grok));
    // A wait of zero seconds asks whether the result is there without blocking, so the main loop
    // is pumped between the checks. Once this passes, get returns at once.
    if (!support::pump_until([&] { return started.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                             std::chrono::seconds(60)))
        throw std::runtime_error("the start did not finish");
    return started.get();
}

// Starts without a launch, a reservation key or anything in the seed, and blocks the calling
// thread instead of pumping the main loop. Tests that need a seed of their own call start_agent or
// start_prepared_session directly.
std::expected<session::SessionSummary, model_selection::StartFailure> PreparedSessionTest::start(
    StartRequest request) {
    return support::run_task(app->state<rt::Runtime>(),
                             start_prepared_session(*app, std::move(request), StartSeed{}, std::nullopt, std::nullopt,
                                                    std::nullopt, engines::EngineId::grok),
                             std::chrono::seconds(60));
}

}  // namespace corvane::agents::commands
