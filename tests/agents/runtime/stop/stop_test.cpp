// The agent side's stop paths driven the way the program drives them: the
// landed quit (shutdown::request) with its hooks, a sign-out through
// auth::set_session, the emergency stop and the quit hold. Real sleeping
// children in their own groups stand for adapters and sign-in children; the
// scripted adapter behind a lingering shell is a session that never closes;
// phases and the sign-out close are timed by a manual clock.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/connection/group_probe.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/runtime/state/state.h"
#include "agents/connection/process.h"
#include "agents/session/object/object.h"
#include "agents/runtime/stop/stop.h"
#include "agents/supervisor/stops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "agents/session/lifecycle/session_lifecycle_fixture.h"
#include "shutdown/shutdown.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using session::QueuedInput;
using session::TurnOrigin;
using testing::group_gone;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::string_view api_base = "https://api.example";

process::OwnedChild sleeper() {
    process::Command command{.program = "/bin/sleep", .args = {"300"}, .stdin_mode = process::Stdio::null};
    auto child = process::platform::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    return std::move(*child);
}

TurnOrigin platform_request(std::uint64_t id, std::optional<std::string> attempt = std::nullopt) {
    return TurnOrigin{TurnOrigin::Request{.request = id, .attempt = std::move(attempt), .action = {}, .recovery = {}}};
}

QueuedInput input(TurnOrigin origin) {
    return {.content = Json::array({Json{{"type", "text"}, {"text", "go"}}}), .origin = std::move(origin)};
}

// Holds a lock of the agents state on a thread of its own until released,
// as a thread stuck inside a locked section would.
class StuckHolder {
public:
    template <typename Locked>
    explicit StuckHolder(Locked& locked)
        : thread_{[this, &locked] {
              locked.with([this](auto&) {
                  std::unique_lock lock{mutex_};
                  held_ = true;
                  changed_.notify_all();
                  changed_.wait(lock, [this] { return released_; });
              });
          }} {
        std::unique_lock lock{mutex_};
        changed_.wait(lock, [this] { return held_; });
    }
    ~StuckHolder() { release(); }
    void release() {
        {
            std::lock_guard lock{mutex_};
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

class StopTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        logs.clear();
        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app = std::move(*made);
        app->on_run_event([this](framework::App&, framework::RunEvent& event) {
            if (event.kind() == framework::RunEvent::Kind::exit_requested) exited.store(true);
        });
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2});
        runtime = &app->state<rt::Runtime>();
        app->manage<AgentsState>(Stores{.data_dir = data.path()},
                                 StateDeps{.runtime = runtime, .clock = &clock, .headless = false});
        state = &app->state<AgentsState>();
        state->outbox.with([&](outbox::Outbox& box) { box.path = data / "agents/pending_replies.json"; });
        app->manage<auth::AuthState>(std::string{api_base});
        app->state<auth::AuthState>().set_hooks(auth::SignInHooks{
            .agents = [this](bool signed_in) { auth_changed(*app, signed_in, {.clock = &clock}); },
        });
    }
    void TearDown() override {
        enforcer.unhang();
        // The quit's threads are detached: let the agent side's part end
        // before the state goes.
        if (quitting) {
            EXPECT_TRUE(support::wait_until([&] { return said_goodbye.load(); }, 20s));
        }
        // The pumps end once their senders are gone, before the runtime does;
        // tasks a sign-in started (the outbox flush) end with the runtime,
        // before the state they lock goes.
        lives.clear();
        runtime->shutdown();
        app.reset();
    }

    // The landed quit with the agent side's hooks as setup connects them,
    // the phases timed by the manual clock.
    void connect_quit(shutdown::Budgets budgets = {}) {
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
    void request(shutdown::ExitPlan plan) {
        quitting = true;
        shutdown::request(*app, plan);
    }
    [[nodiscard]] bool wait_exit() { return support::pump_until([&] { return exited.load(); }); }

    // A live session in the agents state, with no adapter yet.
    std::shared_ptr<session::Session> add_session(std::string sid,
                                                  std::optional<session::AgentProvenance> provenance = {},
                                                  session::SessionAnchor anchor = {}) {
        session::SessionSetup setup;
        setup.sid = sid;
        setup.anchor = std::move(anchor);
        setup.cwd = data.path();
        setup.enforcer = &enforcer;
        setup.runtime = runtime;
        setup.provenance = std::move(provenance);
        auto made = support::make_session(std::move(setup));
        sinks.push_back(made.sink);
        state->sessions.with([&](auto& map) { map.emplace(sid, made.session); });
        return made.session;
    }
    // Its adapter: the scripted one behind a shell that ignores SIGTERM and
    // lingers after it, so no close ever finishes.
    void open_hung(session::Session& session) {
        auto argv = scenario.argv();
        std::string line = "trap '' TERM\n";
        for (const auto& arg : argv) line += "'" + arg + "' ";
        line += "\nexec sleep 1000";
        acp::SpawnSpec spec{.program = "/bin/sh", .args = {"-c", line}, .env = {{"PATH", "/usr/bin:/bin"}},
                            .cwd = data.path()};
        auto opened = support::run_task(
            *runtime, session::testing::boxed(session.open(session::OpenArgs{.spec = std::move(spec)})), 20s);
        ASSERT_TRUE(opened && *opened);
        lives.push_back(std::move((*opened)->live));
    }
    // A plain sleeping group as the session's adapter group.
    pid_t give_group(session::Session& session) {
        children.push_back(sleeper());
        session.tree.with([&](std::optional<process::ProcessTree>& held) { held = children.back().tree(); });
        return children.back().tree().group();
    }
    pid_t add_login_child(engines::EngineId engine) {
        children.push_back(sleeper());
        state->register_login_child(engine, children.back().tree().group());
        return children.back().tree().group();
    }
    // Every message logged so far, kept across calls.
    const std::vector<std::string>& logged() {
        auto taken = logs.take_messages();
        lines.insert(lines.end(), taken.begin(), taken.end());
        return lines;
    }
    bool logged(std::string_view message) { return std::ranges::find(logged(), message) != lines.end(); }
    std::vector<Json> outbox_items() {
        std::vector<Json> out;
        state->outbox.with([&](outbox::Outbox& box) {
            for (const auto& entry : box.entries) out.push_back(entry.item);
        });
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> lines;
    support::TempDir data{"corvane-stop"};
    rt::ManualClock clock;
    session::testing::TestEnforcer enforcer;
    support::AdapterScenario scenario{Json::object()};
    std::vector<process::OwnedChild> children;
    std::vector<session::Live> lives;
    std::vector<std::shared_ptr<support::RecordingSink>> sinks;
    std::unique_ptr<framework::App> app;
    rt::Runtime* runtime = nullptr;
    AgentsState* state = nullptr;
    std::atomic<bool> exited{false};
    std::atomic<bool> said_goodbye{false};
    bool quitting = false;
};

// With nothing live, the quit ends sign-ins, waits out the flush's budget
// (the flush is held up here) and stops: no close, no kill, no reports.
TEST_F(StopTest, AQuitWithoutSessionsRunsTheFlushPhaseOnly) {
    connect_quit();
    const pid_t login = add_login_child(engines::EngineId::codex);
    auto blocked_flush = support::run_task(*runtime, state->flush_lock.lock());
    request(shutdown::ExitPlan::exit_with(0));

    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    EXPECT_TRUE(group_gone(login));
    EXPECT_TRUE(state->stopping.load());
    clock.advance(shutdown_phase_budget);
    ASSERT_TRUE(wait_exit());
    ASSERT_TRUE(support::wait_until([&] { return said_goodbye.load(); }));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(state->exit_reason(), (supervisor::StopReason{.kind = supervisor::StopKind::quit}));
    for (const auto& line : logged()) EXPECT_THAT(line, Not(::testing::StartsWith("agents: ")));
    EXPECT_TRUE(outbox_items().empty());

    // A second run records nothing new and does nothing.
    shutdown(*app, {.kind = supervisor::StopKind::app_update}, {.clock = &clock});
    EXPECT_EQ(state->exit_reason()->kind, supervisor::StopKind::quit);
}

// An update exit with the platform's requeue flag: every platform request
// a live session holds unsent (queued, or dispatched without its
// pre-dispatch answer) comes back as one "app_update" failure; the person's
// own inputs and an ended session's give nothing.
TEST_F(StopTest, AnUpdateExitGivesBackExactlyTheNeverStartedAsks) {
    connect_quit();
    state->app_update_requeue.store(true);
    auto live = add_session(
        "s1", session::AgentProvenance{.ownership_epoch = 9, .origin = std::string{api_base}, .owner = 7});
    live->inner.with([](session::Inner& in) {
        in.queue.push_back(input(platform_request(11, "a1")));
        in.queue.push_back(input(TurnOrigin{TurnOrigin::OwnerInput{"i1"}}));
        in.queue.push_back(input(platform_request(12)));
        in.dispatching = platform_request(13);
    });
    auto ended = add_session("s2");
    ended->inner.with([](session::Inner& in) { in.queue.push_back(input(platform_request(20))); });
    ended->set_state(session::State::exited);

    request(shutdown::ExitPlan::of(shutdown::ExitPlan::Kind::restart));
    ASSERT_TRUE(wait_exit());
    ASSERT_TRUE(support::wait_until([&] { return said_goodbye.load(); }));

    EXPECT_EQ(state->exit_reason()->kind, supervisor::StopKind::app_update);
    EXPECT_TRUE(logged("agents: update exit gives back 3 never-started ask(s)"));
    EXPECT_TRUE(logged("agents: closing 1 live session(s) on exit"));
    std::vector<std::pair<std::uint64_t, Json>> failed;
    for (const auto& item : outbox_items()) {
        EXPECT_EQ(item["kind"], "failed");
        EXPECT_FALSE(item.contains("sid"));  // a failure notice names its request only
        EXPECT_EQ(item["reason"], "app_update");
        EXPECT_EQ(item["source"]["ownership_epoch"], 9);
        failed.emplace_back(item["request"].get<std::uint64_t>(), item.value("attempt", Json(nullptr)));
    }
    std::ranges::sort(failed);
    EXPECT_EQ(failed, (std::vector<std::pair<std::uint64_t, Json>>{{11, "a1"}, {12, nullptr}, {13, nullptr}}));
    EXPECT_EQ(live->state(), session::State::exited);
    EXPECT_EQ(live->summary().stop, (session::StopFact{.reason = "app_update", .value = std::nullopt}));
    // The saved outbox holds them too, for the restarted program.
    EXPECT_THAT(support::read_file(data / "agents/pending_replies.json"), ::testing::HasSubstr("\"app_update\""));
}

// A session that does not close within its phase is abandoned; every
// collected session's group is killed after the budget.
TEST_F(StopTest, AHungSessionIsKilledAfterTheCloseBudget) {
    connect_quit();
    auto hung = add_session("s1");
    ASSERT_NO_FATAL_FAILURE(open_hung(*hung));
    const pid_t hung_group = hung->root_pid();
    auto quiet = add_session("s2");
    const pid_t quiet_group = give_group(*quiet);
    request(shutdown::ExitPlan::exit_with(0));

    ASSERT_TRUE(support::wait_until([&] { return logged("agents: closing 2 live session(s) on exit"); }));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    EXPECT_TRUE(testing::process_running(hung_group));
    clock.advance(shutdown_phase_budget);
    ASSERT_TRUE(wait_exit());
    EXPECT_TRUE(group_gone(hung_group));
    EXPECT_TRUE(group_gone(quiet_group));
    EXPECT_TRUE(logged("agents: close budget exceeded; killing survivors"));
    for (const auto& session : {hung, quiet}) EXPECT_EQ(session->state(), session::State::exited);
}

// A sign-out closes every live session, whatever it is anchored to, under
// the sign-out budget, kills them past it, and holds their final summaries
// for the sign-in that ended.
TEST_F(StopTest, ASignOutClosesOrKillsAndHoldsSummariesForThatSignIn) {
    using session::SessionAnchor;
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", 7}}});
    const pid_t login = add_login_child(engines::EngineId::claude);
    auto hung = add_session("s1", std::nullopt, {.kind = SessionAnchor::Agent{.group = 1, .agent = 9}});
    ASSERT_NO_FATAL_FAILURE(open_hung(*hung));
    const pid_t hung_group = hung->root_pid();
    auto quiet = add_session("s2", std::nullopt, {.kind = SessionAnchor::Persona{.group = 1, .persona = "writer"}});
    auto done = add_session("s3", std::nullopt, {.kind = SessionAnchor::Agent{.group = 1, .agent = 9}});
    done->set_state(session::State::failed, "gone");
    auto own = add_session("s4");

    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    EXPECT_TRUE(group_gone(login));
    EXPECT_TRUE(logged("agents: closing 3 agent session(s) on sign-out"));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(4s);
    EXPECT_TRUE(testing::process_running(hung_group));
    EXPECT_FALSE(logged("agents: sign-out close budget exceeded; killing survivors"));
    clock.advance(1s);
    ASSERT_TRUE(support::wait_until([&] { return state->signed_out_summaries.copy().size() == 3; }));
    EXPECT_TRUE(group_gone(hung_group));
    EXPECT_TRUE(logged("agents: sign-out close budget exceeded; killing survivors"));
    for (const auto& held : state->signed_out_summaries.copy()) {
        EXPECT_EQ(held.sign_in, (SignInTag{.api_base = std::string{api_base}, .user_id = 7}));
        EXPECT_EQ(held.summary.state, session::State::exited);
        EXPECT_EQ(held.summary.stop, (session::StopFact{.reason = "auth", .value = std::nullopt}));
    }
    EXPECT_EQ(done->state(), session::State::failed);
    EXPECT_EQ(own->state(), session::State::exited);
}

TEST_F(StopTest, ASignOutWithNothingLiveStartsNoClose) {
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", 7}}});
    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    for (const auto& line : logs.take_messages()) EXPECT_THAT(line, Not(::testing::StartsWith("agents: closing")));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_TRUE(state->signed_out_summaries.copy().empty());
}

// The quit's deadline meets an orderly shutdown stuck behind a thread that
// holds `sessions`: the emergency stop still kills the adapter groups and
// the sign-in children, and returns.
TEST_F(StopTest, TheEmergencyStopAtTheDeadlineNeverWaits) {
    connect_quit({.cleanup_deadline = 100ms, .wait_poll = 20ms});
    auto session = add_session("s1");
    const pid_t group = give_group(*session);
    const pid_t login = add_login_child(engines::EngineId::gemini);
    StuckHolder stuck{state->sessions};
    request(shutdown::ExitPlan::exit_with(0));

    ASSERT_TRUE(wait_exit());
    EXPECT_TRUE(logged("shutdown: cleanup deadline reached; stopping remaining agent processes"));
    EXPECT_TRUE(group_gone(group));
    EXPECT_TRUE(group_gone(login));
    stuck.release();
}

// Called directly: with `sessions` free only the sessions' groups go, so a
// group no session owns survives; held elsewhere, the record of live groups
// takes every one.
TEST_F(StopTest, TheEmergencyStopReachesSessionsEitherWay) {
    struct Case {
        const char* name;
        bool held;
    };
    for (const Case c : {Case{"free", false}, Case{"held", true}}) {
        SCOPED_TRACE(c.name);
        auto session = add_session(std::string{"s-"} + c.name);
        const pid_t group = give_group(*session);
        children.push_back(sleeper());
        const pid_t other = children.back().tree().group();
        const pid_t login = add_login_child(engines::EngineId::grok);
        std::optional<StuckHolder> stuck;
        if (c.held) stuck.emplace(state->sessions);

        emergency_stop(*app);
        EXPECT_TRUE(state->stopping.load());
        EXPECT_TRUE(group_gone(group));
        EXPECT_TRUE(group_gone(login));
        if (c.held) {
            EXPECT_TRUE(group_gone(other));
        } else {
            EXPECT_TRUE(testing::process_running(other));
        }
        EXPECT_FALSE(state->take_login_child(engines::EngineId::grok));
    }
}

// Releasing a hold that was set re-drives every session (each asks its
// sink whether turns are held); setting it, or releasing none, does not.
TEST_F(StopTest, ReleasingAQuitHoldReDrivesTheSessions) {
    auto first = add_session("s1");
    auto second = add_session("s2");
    const auto asked = [&] {
        std::size_t count = 0;
        for (const auto& sink : sinks)
            for (const auto& op : sink->ops()) count += op == "turns_held";
        return count;
    };
    struct Step {
        bool hold;
        std::size_t asked_after;
    };
    const Step steps[] = {{false, 0}, {true, 0}, {true, 0}, {false, 2}, {false, 2}};
    for (const auto& step : steps) {
        set_quit_hold(*app, step.hold);
        EXPECT_EQ(state->quit_hold.load(), step.hold);
        EXPECT_EQ(asked(), step.asked_after);
    }
}

// A transferred agent's bindings go at once. When their save fails the
// registry keeps the removal as unsaved, and the quit writes it, so the
// next start does not bring the bindings back.
TEST_F(StopTest, ATransferredAgentsBindingsStayRemovedAfterAFailedSaveAndAQuit) {
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = Json{{"id", 7}}});
    const auto origin = app->state<auth::AuthState>().context().value().api_base;
    const auto file = data / "agents" / "profiles.json";
    const auto agents_in = [](const profiles::Profiles& registry) {
        std::vector<std::uint64_t> out;
        for (const auto& binding : registry.agent_bindings) out.push_back(binding.agent);
        return out;
    };
    state->profiles.with([&](profiles::Profiles& registry) {
        for (const std::uint64_t agent : {3, 4})
            registry.agent_bindings.push_back(profiles::AgentBinding{.ownership_epoch = 2, .origin = origin, .owner = 7,
                                                                     .group = 5, .agent = agent, .engine = "codex",
                                                                     .profile = "default"});
        EXPECT_TRUE(registry.save_live(file));
    });

    // A folder in the place of the save's temporary file fails the write.
    const auto obstacle = data / "agents" / "profiles.json.tmp";
    std::filesystem::create_directories(obstacle);
    supervisor::apply_stops(*app, {supervisor::StopRow{.reason = {.kind = supervisor::StopKind::transferred},
                                                       .sid = std::nullopt,
                                                       .restart = std::nullopt,
                                                       .ownership_epoch = 2,
                                                       .agent = 3}});
    state->profiles.with([&](profiles::Profiles& registry) {
        EXPECT_EQ(agents_in(registry), std::vector<std::uint64_t>{4});
        EXPECT_TRUE(registry.changed);
    });
    EXPECT_EQ(agents_in(profiles::Profiles::load(file)), (std::vector<std::uint64_t>{3, 4}));
    EXPECT_THAT(logged(), Contains(::testing::StartsWith("supervisor: bindings of agent 3 removed, not yet saved: ")));

    std::filesystem::remove(obstacle);
    shutdown(*app, {.kind = supervisor::StopKind::quit}, {.clock = &clock});
    EXPECT_EQ(agents_in(profiles::Profiles::load(file)), std::vector<std::uint64_t>{4});
    state->profiles.with([](profiles::Profiles& registry) { EXPECT_FALSE(registry.changed); });
}

// Before start-up registers the agents state, every hook the quit and the
// sign-in call is a no-op.
TEST(StopHooks, DoNothingWithoutTheAgentsState) {
    auto made = framework::App::create({});
    ASSERT_TRUE(made);
    auto& app = **made;
    app.manage<auth::AuthState>(std::string{api_base});
    shutdown_on_quit(app, shutdown::StopReason::quit);
    EXPECT_FALSE(app_update_requeue(app));
    set_quit_hold(app, true);
    auth_changed(app, false);
    emergency_stop(app);
    EXPECT_EQ(app.try_state<AgentsState>(), nullptr);
}

}  // namespace
}  // namespace corvane::agents
