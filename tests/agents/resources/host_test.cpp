// The runner's host on real sessions: an agent session on the scripted
// adapter is stopped by a round, journalled, restarted once with its
// recovery prompt through the launch pipeline, and its hold is released
// when the successor's recovery turn is over.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/commands/launch/entry/start_commands.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/resources/runner/runner.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::resources::runner {
namespace {

constexpr std::uint64_t gib = 1'073'741'824;

// Reports one session over the process limit, then the same samples with
// the successor in its place.
class OneHeavySession final : public Enforcer {
public:
    // The sample is stamped before the clock moves on, so successive calls read 0, 12 000, 24 000
    // and so on. The lock is needed because the test swaps the session and its process count
    // between rounds.
    Signals signals() override {
        std::lock_guard lock{mutex};
        Signals out{.sessions = {SessionSignals{.sid = sid}}, .now_ms = now_ms};
        out.sessions[0].processes = processes;
        now_ms += 12'000;
        return out;
    }
    std::mutex mutex;
    std::string sid;          // guarded by mutex
    // Above the 4096 processes that personal mode allows a session, so the first round trips.
    std::uint64_t processes = 5000;  // guarded by mutex
    std::uint64_t now_ms = 0;  // guarded by mutex
};

// Puts a supervisor, the resource wiring and a queue loaded from file on top of the prepared
// session app. A test then drives rounds by hand and watches them through the holds, the log and
// the session's journal.
class RunnerOnSessions : public commands::PreparedSessionTest {
protected:
    void SetUp() override {
        PreparedSessionTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so without this
        // check the code below would run on a half-prepared app.
        if (HasFatalFailure()) return;
        logs.clear();
        // The successor's recovery prompt is a durable input.
        app->state<context_refresh::RefreshState>().with_store([&](refresh_store::Store& store) {
            store = refresh_store::Store::load(home / "data/agents/context_refresh.json");
        });
        app->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
        // The state has to be managed first; the actions are then set on the managed object.
        app->state<supervisor::SupervisorState>().actions = supervisor_actions();
        // Personal mode gives the 4096-process session limit the tests expect.
        // continue_for_resources is the hook by which a round restarts a stopped session.
        app->manage<ResourcesState>(Wiring::load_with(GovernorLimits::for_mode(Mode::personal, 16 * gib, 8),
                                                      Capabilities::uniform(State{State::Kind::monitored}),
                                                      home / "data/agents/resources_state.json", false),
                                    commands::continue_for_resources);
    }
    // Runs one step on the runtime and pumps until its future is ready, since a plain get() would
    // block this thread meanwhile. The final get() also brings out an exception the step threw.
    // The timestamp stays the same from round to round; time moves through the enforcer's samples.
    void round() {
        AppHost host{*app};
        auto& runtime = app->state<rt::Runtime>();
        auto done = support::start(runtime, step(host, 1'700'000'000, app->state<ResourcesState>(), enforcer, runtime));
        ASSERT_TRUE(support::pump_until(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            std::chrono::seconds(60)));
        done.get();
    }
    // Returns a copy made under the supervisor's lock, so the caller can compare it without
    // holding the lock.
    std::set<std::uint64_t> held() {
        auto guard = supervisor::lock(*app);
        return (*guard)->resource_held;
    }
    // Lines taken from the capture are kept in `seen`, so a message that came in during an earlier
    // wait is still found by a later one.
    bool logged(std::string_view message) {
        return support::pump_until([&] {
            for (const auto& line : logs.take()) seen.push_back(line.message);
            return std::ranges::find(seen, message) != seen.end();
        }, std::chrono::seconds(60));
    }
    std::vector<Json> journal(const std::string& sid) {
        std::vector<Json> out;
        for (const auto& line : support::read_lines(home / "data/agents/journals" / (sid + ".jsonl")))
            out.push_back(Json::parse(line));
        return out;
    }

    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> seen;
    OneHeavySession enforcer;
};

TEST_F(RunnerOnSessions, AStoppedAgentIsRestartedOnceAndReleasedAfterItsRecoveryTurn) {
    // The scripted prompt waits for the file "go" in this folder, which keeps the recovery turn
    // open until the test writes it.
    const support::TempDir gate{"corvane-go"};
    support::AdapterScenario scenario{
        Json{{"sessions", {"acp-1", "acp-2"}},
             {"prompts", Json::array({{{"steps", Json::array({{{"wait", {{"file", (gate / "go").string()}}}}})}}})}}};
    grok_adapter(scenario);
    // One grant is for the first start and one for the successor's.
    for (int grant = 0; grant < 2; ++grant) platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    auto first = start_agent(agent_launch());
    ASSERT_TRUE(first) << first.error().text();
    const Json doc{{"id", 9},          {"is_owner", true},     {"owner", {{"id", 7}}},
                   {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}}};
    platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
    {
        std::lock_guard lock{enforcer.mutex};
        enforcer.sid = first->sid;
    }
    AppHost host{*app};
    // The key comes from the agent's id 9 in the document above, not from the session id, so it
    // stays the same across the restart.
    EXPECT_EQ(host.key_of(first->sid), "agent:9");

    round();
    std::vector<std::string> kinds;
    const auto lines = journal(first->sid);
    for (const auto& line : lines) kinds.push_back(line["kind"].get<std::string>());
    const auto trip = std::ranges::find(kinds, "resource_trip");
    ASSERT_NE(trip, kinds.end());
    // The stop must follow the trip directly in the journal, so a reader finds the cause just
    // before its effect.
    ASSERT_NE(trip + 1, kinds.end());
    EXPECT_EQ(*(trip + 1), "stopped");
    const auto& value = lines[static_cast<std::size_t>(trip - kinds.begin())]["payload"];
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(value.dump(), R"({"control":"processes","measured":5000,"limit":4096,"exe":null,"next":"restart"})");

    const auto recovery = app->state<ResourcesState>().with([](Wiring& wiring) { return wiring.recoveries; });
    // Moves the lines into `seen` for the failure message below; logged() can still find them
    // there afterwards.
    for (const auto& line : logs.take()) seen.push_back(line.message);
    ASSERT_EQ(recovery.size(), 1u) << fmt::format("{}", fmt::join(seen, "\n"));
    EXPECT_EQ(recovery.at("agent:9"), (Recovery{.sid = first->sid, .restarted = true}));
    const auto successor = app->state<SessionsState>().sessions.with([&](auto& sessions) {
        std::string found;
        // The successor's id is not known beforehand, so it is taken to be the session in the
        // table that is not the first one.
        for (const auto& [sid, live] : sessions)
            if (sid != first->sid) found = sid;
        return found;
    });
    ASSERT_FALSE(successor.empty());
    EXPECT_TRUE(logged(fmt::format(
        "resources: session {} restarted once as {}; its queued work waits for the recovery turn", first->sid, successor)));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{9}));

    // The successor, held in its recovery turn, reads "recovering".
    {
        std::lock_guard lock{enforcer.mutex};
        enforcer.sid = successor;
        // Ten processes are far below 4096, so this round trips nothing and the trip count below
        // stays at 1.
        enforcer.processes = 10;
    }
    round();
    const auto shown = detail(*app);
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->sessions.size(), 1u);
    EXPECT_EQ(shown->sessions[0].sid, successor);
    EXPECT_EQ(shown->sessions[0].agent, 9u);
    EXPECT_EQ(session_detail_words.to_word(shown->sessions[0].state), "recovering");
    EXPECT_EQ(shown->counts.trips, 1u);

    // Lets the waiting prompt end, and with it the recovery turn.
    support::write_file(gate / "go", "");
    EXPECT_TRUE(logged("resources: agent:9 is past its recovery turn; its held work goes on"));
    // Pumps for the release instead of checking at once, so the test does not depend on whether
    // the log line or the release comes first.
    EXPECT_TRUE(support::pump_until([&] { return held().empty(); }));
    EXPECT_EQ(std::ranges::count(seen, std::string{"resources: agent:9 is past its recovery turn; its held work goes on"}), 1);
    close(live_session(successor));
}

// The hold and the recovery are written straight into the state, so no session has to run for this
// test.
TEST_F(RunnerOnSessions, APersonsStartInTheRecoveryTurnReleasesTheHold) {
    {
        auto guard = supervisor::lock(*app);
        (*guard)->resource_held.insert(9);
    }
    app->state<ResourcesState>().with([](Wiring& wiring) {
        wiring.history.recovering["agent:9"] = 100;
        wiring.recoveries["agent:9"] = Recovery{.sid = "stopped", .restarted = true};
    });
    // Both calls answer false, so the return value does not tell them apart. With true the hold on
    // 9 stays; with false the hold and the recovery entry are dropped.
    EXPECT_FALSE(may_start(*app, "agent:9", true));
    EXPECT_EQ(held(), (std::set<std::uint64_t>{9}));
    EXPECT_FALSE(may_start(*app, "agent:9", false));
    EXPECT_TRUE(held().empty());
    EXPECT_TRUE(app->state<ResourcesState>().with([](Wiring& wiring) { return wiring.recoveries.empty(); }));
}

TEST_F(RunnerOnSessions, ServicesAnswerFromTheState) {
    EXPECT_EQ(budget(*app, "s1"), (Slot{.key = "s1", .number = 4096}));
    // The limits are changed in place and the next budget() already gives 8192, so the figure is
    // read from the state at the call.
    app->state<ResourcesState>().with(
        [](Wiring& wiring) { wiring.limits = GovernorLimits::for_mode(Mode::dedicated, 16 * gib, 8); });
    EXPECT_EQ(budget(*app, "s1"), (Slot{.key = "s1", .number = 8192}));
    EXPECT_EQ(admission(*app), AdmissionPair{});
    AppHost host{*app};
    host.admission(false);
    EXPECT_TRUE((*supervisor::lock(*app))->machine_hold);
    host.admission(true);
    EXPECT_FALSE((*supervisor::lock(*app))->machine_hold);
    // The number after "agent:" is read with its plus sign, giving 42. "session:x" names no agent
    // number, so parking it leaves resource_parked empty.
    host.stopped_again("agent:+42");
    host.park("session:x");
    // The temporary guard lives to the end of this statement, so the record is copied under the
    // lock and checked after it is released.
    const auto record = *(*supervisor::lock(*app));
    EXPECT_EQ(record.restart_pending, (std::set<std::uint64_t>{42}));
    EXPECT_TRUE(record.resource_parked.empty());
}

}  // namespace
}  // namespace corvane::agents::resources::runner
