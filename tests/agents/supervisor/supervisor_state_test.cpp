// The registered supervisor: replans as asked, the deferred replan that
// spaces wakes, and what a beat reply keeps or drops. A manual clock moves
// the supervisor's time; replans run on a real runtime.

#include <algorithm>

#include <gtest/gtest.h>

#include "agents/runtime/state/state.h"
#include "agents/runtime/init/init.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/beat.h"
#include "agents/supervisor/state.h"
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

class SupervisorStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = framework::App::create({});
        ASSERT_TRUE(made);
        app = std::move(*made);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 1});
        auto record = Supervisor::initial(false, 2);
        record.choice.chosen.emplace(std::set<Agent>{1, 2, 3});
        app->manage<SupervisorState>(std::move(record), &clock);
        app->state<SupervisorState>().actions = supervisor_actions();
        state = &app->state<SupervisorState>();
    }
    // The clock goes before the runtime its sleepers would resume on.
    void TearDown() override {
        app->state<rt::Runtime>().shutdown();
        owned_clock.reset();
    }

    support::TempDir data{"corvane-supervisor"};
    std::unique_ptr<rt::ManualClock> owned_clock = std::make_unique<rt::ManualClock>();
    rt::ManualClock& clock = *owned_clock;
    std::unique_ptr<framework::App> app;
    SupervisorState* state = nullptr;
};

TEST_F(SupervisorStateTest, EveryRequestIsOneReplan) {
    for (int i = 0; i < 10; ++i) schedule_replan(*app);
    ASSERT_TRUE(support::wait_until([&] { return state->replans.load() == 10; }));
}

TEST_F(SupervisorStateTest, WakesAreSpacedByADeferredReplan) {
    {
        auto record = state->lock();
        for (Agent agent : {1, 2, 3})
            record->rows.push_back(PolicyRow{.agent = agent, .wake = {agent * 10}, .policy = Policy::on_demand});
    }
    replan(*app);
    {
        auto record = state->lock();
        EXPECT_EQ(record->wakes.size(), 1U);
        EXPECT_TRUE(record->wakes.contains(1));
        EXPECT_TRUE(record->replan_pending);
    }
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(clock.next_wake(), clock.monotonic_now() + 10s);
    // A second replan asks for no second deferred one.
    replan(*app);
    EXPECT_EQ(clock.sleepers(), 1U);
    clock.advance(10s);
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
    app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m1", .clock = &clock});
    ASSERT_TRUE(app->state<machine::MachineState>().note_status(429, {{"Retry-After", "40"}}));
    // Agent 3's idle session is due to stop: its row says the agent sleeps.
    app->manage<AgentsState>(Stores{.data_dir = data.path()},
                             StateDeps{.runtime = &app->state<rt::Runtime>(), .clock = &clock});
    session::SessionSummary idle;
    idle.sid = "s-3";
    idle.engine = "codex";
    idle.anchor = session::SessionAnchor{session::SessionAnchor::Agent{.group = 4, .agent = 3}};
    idle.state = session::State::waiting;
    auto sleeper = support::live_session(idle);
    app->state<AgentsState>().sessions.with([&](auto& map) { map["s-3"] = sleeper; });
    PolicyRow asleep;
    asleep.agent = 3;
    asleep.sleeping = true;
    asleep.policy = Policy::on_demand;
    {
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
    EXPECT_NE(std::find(lines.begin(), lines.end(), "supervisor: stopping s-3: sleeping"), lines.end());
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() >= 1; }));
    EXPECT_EQ(clock.next_wake(), clock.monotonic_now() + 40s);
}

TEST_F(SupervisorStateTest, ABeatWithoutAgentsKeepsWhatAnEmptyListDrops) {
    {
        auto record = state->lock();
        record->rows = {PolicyRow{.agent = 7, .policy = Policy::manual}};
        record->parked[7] = {inbox::Deliverable{.sid = "gone", .id = 4}};
        record->refusal_detail[7] = "no folder";
    }
    support::run_task(app->state<rt::Runtime>(), on_beat(*app, std::nullopt, {}, {}));
    {
        auto record = state->lock();
        EXPECT_EQ(record->rows.size(), 1U);
        EXPECT_EQ(record->parked.size(), 1U);
        EXPECT_EQ(record->refusal_detail.size(), 1U);
    }
    support::run_task(app->state<rt::Runtime>(), on_beat(*app, std::vector<PolicyRow>{}, {}, {}));
    auto record = state->lock();
    EXPECT_TRUE(record->rows.empty());
    EXPECT_TRUE(record->parked.empty());
    EXPECT_TRUE(record->refusal_detail.empty());
}

TEST(Supervisor, WithoutStateNothingIsLockedOrScheduled) {
    auto made = framework::App::create({});
    ASSERT_TRUE(made);
    EXPECT_FALSE(lock(**made).has_value());
    schedule_replan(**made);
    replan(**made);
}

}  // namespace
}  // namespace corvane::agents::supervisor
