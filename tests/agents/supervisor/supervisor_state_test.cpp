// The registered supervisor: replans as asked, the deferred replan that
// spaces wakes, and what a beat reply keeps or drops. A manual clock moves
// the supervisor's time; replans run on a real runtime.

#include <algorithm>

#include <gtest/gtest.h>

#include "agents/accounts/profiles/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/init/states.h"
#include "agents/init/init.h"
#include "agents/resources/runner/runner.h"
#include "agents/session/object/object.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/supervisor/beat.h"
#include "agents/supervisor/declaration.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/ops.h"
#include "agents/supervisor/policy_view.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::supervisor {
namespace {

using namespace std::chrono_literals;

// Each test manages a real two-worker runtime and a supervisor record inside an app, seeds the
// record under its lock, then calls replan, on_beat or declaration and reads the record back. The
// manual clock is shared with the supervisor, so a deferred replan sleeps until a test advances
// the time. Work on the runtime finishes on other threads, which is why its results are polled
// with wait_until, while the effects of a direct call are checked at once.
class SupervisorStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app = std::move(*made);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
        // The record starts with two slots and agents 1, 2 and 3 chosen, the ids most tests build
        // their rows from.
        auto record = Supervisor::initial(false, 2);
        record.choice.chosen.emplace(std::set<Agent>{1, 2, 3});
        app->manage<SupervisorState>(std::move(record), &clock);
        app->state<SupervisorState>().actions = supervisor_actions();
        // A plain pointer into the app, which owns the state, so it is valid only while app lives.
        state = &app->state<SupervisorState>();
    }
    // The clock goes before the runtime its sleepers would resume on.
    void TearDown() override {
        app->state<rt::Runtime>().shutdown();
        owned_clock.reset();
    }

    support::TempDir data{"corvane-supervisor"};
    // Held by pointer so that TearDown can destroy the clock while the app still exists. The
    // reference below binds to this object, so it must be declared after it and not be used once
    // TearDown has reset the pointer.
    std::unique_ptr<rt::ManualClock> owned_clock = std::make_unique<rt::ManualClock>();
    rt::ManualClock& clock = *owned_clock;
    std::unique_ptr<framework::App> app;
    SupervisorState* state = nullptr;
};

TEST_F(SupervisorStateTest, EveryRequestIsOneReplan) {
    for (int i = 0; i < 10; ++i) schedule_replan(*app);
    // The count must reach exactly ten: if requests were merged it would stay below that and the
    // wait would fail.
    ASSERT_TRUE(support::wait_until([&] { return state->replans.load() == 10; }));
}

TEST_F(SupervisorStateTest, WakesAreSpacedByADeferredReplan) {
    {
        // The lock lasts as long as this local, so the braces release it before replan works on
        // the same record. Agents 1, 2 and 3 get the wakes 10, 20 and 30.
        auto record = state->lock();
        for (Agent agent : {1, 2, 3})
            record->rows.push_back(PolicyRow{.agent = agent, .wake = {agent * 10}, .policy = Policy::on_demand});
    }
    replan(*app);
    {
        auto record = state->lock();
        // Three agents ask to be woken and two slots are free, yet one replan wakes only agent 1
        // and leaves the rest to a pending replan.
        EXPECT_EQ(record->wakes.size(), 1U);
        EXPECT_TRUE(record->wakes.contains(1));
        EXPECT_TRUE(record->replan_pending);
    }
    // The deferred replan gets onto the clock from a runtime thread, so its sleeper has to be
    // waited for before its wake time is read.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(clock.next_wake(), clock.monotonic_now() + 10s);
    // A second replan asks for no second deferred one.
    replan(*app);
    EXPECT_EQ(clock.sleepers(), 1U);
    clock.advance(10s);
    // Three replans: the two direct calls and the deferred one that the ten-second advance
    // released.
    ASSERT_TRUE(support::wait_until([&] { return state->replans.load() == 3; }));
    auto record = state->lock();
    EXPECT_EQ(record->wakes.size(), 2U);
    EXPECT_TRUE(record->wakes.contains(2));
    // Both slots are held by the fresh wakes; the third waits.
    EXPECT_FALSE(record->replan_pending);
}

TEST_F(SupervisorStateTest, ThePlatformsBackOffHoldsWakesOnly) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    // The machine state runs on the same manual clock, so the 40 seconds of Retry-After noted
    // below are measured in the time the supervisor sees.
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m1", .clock = &clock});
    ASSERT_TRUE(app->state<machine::MachineState>().note_status(429, {{"Retry-After", "40"}}));
    // Agent 3's idle session is due to stop: its row says the agent sleeps.
    manage_states(*app, Stores{.data_dir = data.path()},
                  StateDeps{.runtime = &app->state<rt::Runtime>(), .clock = &clock});
    session::SessionSummary idle;
    idle.sid = "s-3";
    idle.engine = "codex";
    idle.anchor = session::SessionAnchor{session::SessionAnchor::Agent{.group = 4, .agent = 3}};
    idle.state = session::State::waiting;
    auto sleeper = support::live_session(idle);
    // The map key is the session's own sid. This is the only live session, so the parked
    // deliverable's sid "gone" below matches none.
    app->state<SessionsState>().sessions.with([&](auto& map) { map["s-3"] = sleeper; });
    PolicyRow asleep;
    asleep.agent = 3;
    asleep.sleeping = true;
    asleep.policy = Policy::on_demand;
    {
        // One row for each outcome: agent 1 has a wake to hold back, agent 2 has a parked
        // deliverable and a binding latch to refuse it, and agent 3 sleeps while its session is
        // live.
        auto record = state->lock();
        record->rows = {PolicyRow{.agent = 1, .wake = {10}, .policy = Policy::on_demand},
                        PolicyRow{.agent = 2, .policy = Policy::on_demand}, asleep};
        record->parked[2] = {inbox::Deliverable{.sid = "gone", .id = 4}};
        record->latches[2] = Latch{.reason = Reason::binding, .at = clock.monotonic_now()};
        record->needs_you[2] = Reason::binding;
    }
    replan(*app);
    {
        auto record = state->lock();
        EXPECT_TRUE(record->wakes.empty());
        EXPECT_TRUE(record->replan_pending);
        // The refusal still went out: the parked ask was taken to be failed.
        EXPECT_FALSE(record->parked.contains(2));
    }
    // And the stop of the same replan.
    const auto lines = logs.take_messages();
    // The log is read straight after replan without polling, so the stopping line has to be
    // written before replan returns.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "supervisor: stopping s-3: sleeping"), lines.end());
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() >= 1; }));
    // The deferred replan waits out the platform's 40 seconds, not the usual 10 between wakes.
    EXPECT_EQ(clock.next_wake(), clock.monotonic_now() + 40s);
}

TEST_F(SupervisorStateTest, ABeatWithoutAgentsKeepsWhatAnEmptyListDrops) {
    {
        auto record = state->lock();
        record->rows = {PolicyRow{.agent = 7, .policy = Policy::manual}};
        record->parked[7] = {inbox::Deliverable{.sid = "gone", .id = 4}};
        record->refusal_detail[7] = local_secrets::scrubbed("no folder");
    }
    // nullopt means the beat said nothing about agents, so the row, the parked deliverable and the
    // refusal detail of agent 7 all stay.
    support::run_task(app->state<rt::Runtime>(), on_beat(*app, std::nullopt, {}, {}));
    {
        auto record = state->lock();
        EXPECT_EQ(record->rows.size(), 1U);
        EXPECT_EQ(record->parked.size(), 1U);
        EXPECT_EQ(record->refusal_detail.size(), 1U);
    }
    // An empty list is an answer: agent 7 is no longer in it, so its row goes and what was kept
    // under its id goes too.
    support::run_task(app->state<rt::Runtime>(), on_beat(*app, std::vector<PolicyRow>{}, {}, {}));
    auto record = state->lock();
    EXPECT_TRUE(record->rows.empty());
    EXPECT_TRUE(record->parked.empty());
    EXPECT_TRUE(record->refusal_detail.empty());
}

// A start's refusal detail quoting the engine, as the pages are sent it: a
// value known when it was noted and one a session fetched afterwards are
// both hidden.
TEST_F(SupervisorStateTest, ARefusalDetailShowsNoKnownValue) {
    const std::string hidden = "ghp_R7tWq2ZyX9mKd4LpV8sN";
    const std::string fetched = "sk-live-42-Qm7Zt";
    local_secrets::hide(hidden);
    // The temporary lock ends with this statement, before note_refusal_detail needs the record.
    state->lock()->rows = {PolicyRow{.agent = 7, .policy = Policy::on_demand}};
    note_refusal_detail(*app, 7, "set option: " + hidden + " and " + fetched + " refused (-32603)");
    // The payload is built anew on each call, so the two checks can differ although the detail is
    // noted only once. The plain auto return copies the text out of the temporary payload.
    const auto shown = [&] { return policy_payload(*state->lock(), {}, clock.monotonic_now())["agents"][0]["refusal_detail"]; };
    EXPECT_EQ(shown(), "set option: [secret hidden] and " + fetched + " refused (-32603)");
    // Nothing is noted again here: the value is hidden because the payload is scrubbed when built,
    // not only when the detail is stored.
    local_secrets::released::add("s-1", fetched);
    EXPECT_EQ(shown(), "set option: [secret hidden] and [secret hidden] refused (-32603)");
    // The released values outlive the app, so they are dropped here to keep them from later tests
    // in the process.
    local_secrets::released::end_all();
}

// Each declaration brings the supervisor's parks in line with the resource
// runner's: a park the runner dropped is lifted, one it holds parks the agent,
// and a runner that does not answer changes nothing.
TEST_F(SupervisorStateTest, TheDeclarationFollowsTheRunnersParks) {
    constexpr std::string_view api = "https://api.test";
    manage_states(*app, Stores{.data_dir = data.path()},
                  StateDeps{.runtime = &app->state<rt::Runtime>(), .clock = &clock});
    app->manage<auth::AuthState>(std::string{api});
    auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", 7}}});
    app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
        for (Agent agent : {1, 2})
            registry.agent_bindings.push_back(profiles::AgentBinding{
                .origin = std::string{api}, .owner = 7, .group = 3, .agent = agent, .engine = "codex",
                .profile = "default"});
    });
    std::optional<std::vector<resources::runner::ParkSnapshot>> runner;
    // The lambda captures runner by reference, so each later assignment changes what the next
    // declaration hears: a list of parks, no answer (nullopt) or an empty list.
    state->actions.runner_parks = [&](framework::App&) { return runner; };
    {
        auto record = state->lock();
        record->rows = {PolicyRow{.agent = 1, .group = 3}, PolicyRow{.agent = 2, .group = 3}};
        // Parked at start-up from the runner's saved state.
        record->resource_parked = {1};
    }
    const auto declared = [&] {
        std::map<Agent, nlohmann::ordered_json> out;
        // Objects are keyed by agent, so the checks do not depend on the order of the declaration.
        for (const auto& object : declaration(*app)) out[object["agent"].get<Agent>()] = object;
        return out;
    };
    const auto parked_as_runner_said = [](const nlohmann::ordered_json& object) {
        return object.value("reason", "") == "resource_limit" && object.contains("park");
    };

    // Agent 1 is absent, so its start-up park must be lifted. Agent 2 appears twice, since 40 for
    // memory and since 55 for cpu, and ends with a single park.
    runner = std::vector<resources::runner::ParkSnapshot>{
        {.agent = 2, .since = 40, .control = resources::Control::memory, .measured = 9, .limit = 8},
        {.agent = 2, .since = 55, .control = resources::Control::cpu, .measured = 5, .limit = 4, .condition = "hot"}};
    auto objects = declared();
    ASSERT_EQ(objects.size(), 2U);
    EXPECT_NE(objects[1].value("reason", ""), "resource_limit");
    EXPECT_FALSE(objects[1].contains("park"));
    EXPECT_TRUE(parked_as_runner_said(objects[2]));
    // The later snapshot of one agent wins.
    EXPECT_EQ(objects[2]["park"].dump(), R"({"at":55,"control":"cpu","measured":5,"limit":4,"condition":"hot"})");
    {
        auto record = state->lock();
        EXPECT_EQ(record->resource_parked, (std::set<Agent>{2}));
        ASSERT_EQ(record->resource_parks.size(), 1U);
        EXPECT_EQ(record->resource_parks.at(2).since, 55U);
    }

    // No answer is not an empty answer: agent 2 stays parked on what the last declaration stored.
    runner.reset();
    objects = declared();
    EXPECT_TRUE(parked_as_runner_said(objects[2]));
    EXPECT_EQ(state->lock()->resource_parked, (std::set<Agent>{2}));

    // Now the runner answers with no parks at all, which lifts agent 2's.
    runner.emplace();
    objects = declared();
    for (const auto& [agent, object] : objects) {
        SCOPED_TRACE(agent);
        EXPECT_NE(object.value("reason", ""), "resource_limit");
        EXPECT_FALSE(object.contains("park"));
    }
    auto record = state->lock();
    EXPECT_TRUE(record->resource_parked.empty());
    EXPECT_TRUE(record->resource_parks.empty());
}

// This app manages neither a supervisor state nor a runtime. lock must answer with an empty
// optional, and both replan calls must return without asking for either; the test passes if they
// do not fail.
TEST(Supervisor, WithoutStateNothingIsLockedOrScheduled) {
    auto made = framework::App::create({});
    ASSERT_TRUE(made);
    EXPECT_FALSE(lock(**made).has_value());
    schedule_replan(**made);
    replan(**made);
}

}  // namespace
}  // namespace corvane::agents::supervisor
