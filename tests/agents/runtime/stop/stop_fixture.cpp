/*
 * Builds an application around the agents and sign-in states and gives tests the pieces to stop:
 * sessions, adapters that will not close, and sleeping process groups. SetUp routes sign-in
 * changes to the agents' handler, while connect_quit installs the quit's hooks and must come
 * before request. Callbacks report back through two atomic flags, one for the exit event and one
 * for the goodbye. The runtime and state pointers lead into the application, so they hold only
 * until TearDown resets it.
 */
#include "agents/runtime/stop/stop_fixture.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "agents/connection/group_probe.h"
#include "agents/inbox/inbox_state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/session/records/session.h"
#include "agents/signin/login/logins.h"
#include "agents/init/states.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/runtime/stop/stop.h"
#include "auth/state.h"
#include "framework/app.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::testing {
namespace {

using namespace std::chrono_literals;

}  // namespace

// The sleep outlasts any wait in the fixture, so a child that is gone was stopped by the code
// under test. A failed spawn throws, so callers always get a running child.
process::OwnedChild sleeper() {
    process::Command command{.program = "/bin/sleep", .args = {"300"}, .stdin_mode = process::Stdio::null};
    auto child = process::platform::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

session::TurnOrigin platform_request(std::uint64_t id, std::optional<std::string> attempt) {
    return session::TurnOrigin{
        session::TurnOrigin::Request{.request = id, .attempt = std::move(attempt), .action = {}, .recovery = {}}};
}

session::QueuedInput input(session::TurnOrigin origin) {
    return {.content = Json::array({Json{{"type", "text"}, {"text", "go"}}}), .origin = std::move(origin)};
}

// Both are defined here because the header only forward-declares the application, and destroying
// the unique_ptr to it needs the complete type.
StopTest::StopTest() = default;
StopTest::~StopTest() = default;

void StopTest::SetUp() {
    // Orphaned descendants, such as an adapter whose shell was killed, are then handed to this
    // process to reap instead of to init.
    become_subreaper();
    // The log capture is shared between tests, so messages from an earlier one are dropped first.
    logs.clear();
    auto made = framework::App::create({});
    ASSERT_TRUE(made);
    app = std::move(*made);
    app->on_run_event([this](framework::App&, framework::RunEvent& event) {
        if (event.kind() == framework::RunEvent::Kind::exit_requested) exited.store(true);
    });
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
    runtime = &app->state<rt::Runtime>();
    // The agents states get the manual clock, so their timed phases move only when a test advances
    // it.
    manage_states(*app, Stores{.data_dir = data.path()},
                  StateDeps{.runtime = runtime, .clock = &clock, .headless = false});
    state = &app->state<AgentsState>();
    sessions = &app->state<SessionsState>();
    inbox_state = &app->state<inbox::InboxState>();
    inbox_state->outbox.with([&](outbox::Outbox& box) { box.path = data / "agents/pending_replies.json"; });
    app->manage<auth::AuthState>(std::string{api_base});
    // With this hook a plain auth::set_session in a test drives the agents' sign-out, timed by the
    // same manual clock.
    app->state<auth::AuthState>().set_hooks(auth::SignInHooks{
        .agents = [this](bool signed_in) { auth_changed(*app, signed_in, {.clock = &clock}); },
    });
}

void StopTest::TearDown() {
    // Comes first so that nothing is still stuck in the enforcer when the waits below begin.
    enforcer.unhang();
    // The quit's threads are detached: let the agent side's part end
    // before the state goes.
    if (quitting) {
        // The flag is set only by the goodbye hook from connect_quit, and the wait is in real
        // time, not on the manual clock.
        EXPECT_TRUE(support::wait_until([&] { return said_goodbye.load(); }, 20s));
    }
    // The pumps end once their senders are gone, before the runtime does;
    // tasks a sign-in started (the outbox flush) end with the runtime,
    // before the state they lock goes.
    lives.clear();
    runtime->shutdown();
    app.reset();
}

// The budgets go to the quit itself, while the agents' shutdown is handed the manual clock.
// Goodbye only sets a flag, which TearDown waits for.
void StopTest::connect_quit(shutdown::Budgets budgets) {
    app->manage<shutdown::ShutdownState>(
        shutdown::Hooks{
            .set_quit_hold = [this](bool on) { set_quit_hold(*app, on); },
            .app_update_requeue = [this] { return app_update_requeue(*app); },
            .agents_shutdown =
                [this](shutdown::StopReason reason) { shutdown_on_quit(*app, reason, {.clock = &clock}); },
            .emergency_stop = [this] { emergency_stop(*app); },
            .goodbye = [this] { said_goodbye.store(true); },
        },
        budgets);
}

void StopTest::request(shutdown::ExitPlan plan) {
    quitting = true;
    shutdown::request(*app, plan);
}

// Pumps the display while waiting, since the flag is set by a run event of the application.
bool StopTest::wait_exit() { return support::pump_until([&] { return exited.load(); }); }

// The sid is copied into the setup because it is needed again as the map key. Use a fresh sid each
// time: emplace keeps an existing entry, and the returned session would then not be the one in the
// map. Sinks are kept in the order of the calls.
std::shared_ptr<session::Session> StopTest::add_session(std::string sid,
                                                        std::optional<session::AgentProvenance> provenance,
                                                        session::SessionAnchor anchor) {
    session::SessionSetup setup;
    setup.sid = sid;
    setup.anchor = std::move(anchor);
    setup.cwd = data.path();
    setup.enforcer = &enforcer;
    setup.runtime = runtime;
    setup.provenance = std::move(provenance);
    auto made = support::make_session(std::move(setup));
    sinks.push_back(made.sink);
    sessions->sessions.with([&](auto& map) { map.emplace(sid, made.session); });
    return made.session;
}

void StopTest::open_hung(session::Session& session) {
    auto argv = scenario.argv();
    // An ignored signal stays ignored in child processes and across exec, so SIGTERM is ignored by
    // the shell and by the sleep that replaces it. The script is the trap, the quoted adapter
    // command, then the exec, which keeps the shell's pid alive after the adapter ends.
    std::string line = "trap '' TERM\n";
    for (const auto& arg : argv) line += "'" + arg + "' ";
    line += "\nexec sleep 1000";
    acp::SpawnSpec spec{.program = "/bin/sh", .args = {"-c", line}, .env = {{"PATH", "/usr/bin:/bin"}},
                        .cwd = data.path()};
    auto opened = support::run_task(
        *runtime, session::testing::boxed(session.open(session::OpenArgs{.spec = std::move(spec)})), 20s);
    // Checks both that the task finished in time and that the open succeeded. A fatal failure
    // leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(opened && *opened);
    // Held until TearDown, which clears it before the runtime shuts down.
    lives.push_back(std::move((*opened)->live));
}

// The child stays owned by the fixture; the session gets only its process tree, replacing any it
// held.
pid_t StopTest::give_group(session::Session& session) {
    children.push_back(sleeper());
    session.tree.with([&](std::optional<process::ProcessTree>& held) { held = children.back().tree(); });
    return children.back().tree().group();
}

pid_t StopTest::add_login_child(engines::EngineId engine) {
    children.push_back(sleeper());
    app->state<login::Logins>().register_login_child(engine, children.back().tree().group());
    return children.back().tree().group();
}

// Taking the messages empties the capture, so they are collected in lines and a later check still
// finds what an earlier call took.
const std::vector<std::string>& StopTest::logged() {
    auto taken = logs.take_messages();
    lines.insert(lines.end(), taken.begin(), taken.end());
    return lines;
}

bool StopTest::logged(std::string_view message) { return std::ranges::find(logged(), message) != lines.end(); }

// Copies the items under the outbox lock, so tests can inspect them without holding it.
std::vector<Json> StopTest::outbox_items() {
    std::vector<Json> out;
    inbox_state->outbox.with([&](outbox::Outbox& box) {
        for (const auto& entry : box.entries) out.push_back(entry.item);
    });
    return out;
}

}  // namespace corvane::agents::testing
