// The periodic tasks on a manual clock: each is started by itself and
// observed through what it causes (posts, usage-probe asks, log lines,
// the index file), never timed.

#include <chrono>

#include <gtest/gtest.h>

#include "agents/engines/state.h"
#include "agents/inbox/report/report.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/tasks/periodic.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "machine/state.h"
#include "agents/queue/refresh_store/refresh_store_test_support.h"
#include "rt/spawn.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"
#include "wake_fixture.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
namespace t = refresh_store::testing;

TEST(ReportWait, ShortIntervalsAreRaisedToFiveSeconds) {
    const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {{0, 5s}, {3, 5s}, {5, 5s}, {6, 6s}, {60, 60s}};
    for (const auto& [interval, wait] : cases) {
        SCOPED_TRACE(interval);
        EXPECT_EQ(report_wait(interval), wait);
    }
}

class PeriodicTest : public WakeFixture {
protected:
    // Moves time on in steps of the loop's, letting it act after each.
    void advance_report_loop(std::chrono::seconds total, std::chrono::seconds step = 10s) {
        for (auto moved = 0s; moved < total; moved += step) {
            ASSERT_TRUE(asleep_for(step));
            clock.advance(step);
        }
    }
};

TEST_F(PeriodicTest, AnHoursSuspendGivesOneWakeAndOneBurst) {
    add(summary("s-1"));
    agents::task_group(runtime()).spawn("report loop", report_and_wake_loop(*app));

    // The first cycle reports after one interval (60 s at start).
    advance_report_loop(60s);
    ASSERT_TRUE(support::wait_until([&] { return reports() == 1; }));
    logs->clear();

    // Suspended for an hour in the middle of a step: noticed on waking, at once.
    ASSERT_TRUE(asleep_for(10s));
    clock.set_wall(clock.wall_now() + 1h);
    clock.advance(10s);
    ASSERT_TRUE(support::wait_until([&] { return reports() == 2; }));
    ASSERT_TRUE(asleep_for(10s));
    EXPECT_EQ(logged("agents: clock advanced 3610s across a tick"), 1u);
    EXPECT_EQ(reports(), 2u);

    // A registered computer leaves reporting to its heartbeat.
    auto& machine = app->state<machine::MachineState>();
    machine.running = true;
    machine.generation = 1;
    ASSERT_TRUE(machine.store_registration(1, 5));
    advance_report_loop(60s);
    clock.set_wall(clock.wall_now() + 1h);
    clock.advance(10s);
    ASSERT_TRUE(asleep_for(10s));
    EXPECT_EQ(logged("agents: clock advanced"), 1u);
    EXPECT_EQ(reports(), 2u);
}

TEST_F(PeriodicTest, TheReportLoopWaitsTheReportStatesInterval) {
    add(summary("s-1"));
    app->state<report::ReportState>().set_interval_secs(3);
    agents::task_group(runtime()).spawn("report loop", report_and_wake_loop(*app));
    ASSERT_TRUE(asleep_for(5s));
    // The answer sets it, and it is read at the start of each cycle: the
    // next one waits 6 s.
    platform->reply("POST", std::string{report_path}, 200, R"({"status":true,"data":{"report_interval":6}})");
    clock.advance(5s);
    ASSERT_TRUE(support::wait_until([&] { return reports() == 1; }));
    ASSERT_TRUE(asleep_for(6s));
    clock.advance(6s);
    ASSERT_TRUE(support::wait_until([&] { return reports() == 2; }));
}

TEST_F(PeriodicTest, TheFirstUsageProbeComesAfterFiveMinutes) {
    std::atomic<int> asks{0};
    app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [&asks](framework::App&) { ++asks; }});
    agents::task_group(runtime()).spawn("usage probe", usage_probe_task(*app));
    ASSERT_TRUE(asleep_for(300s));
    clock.advance(299s);
    ASSERT_TRUE(asleep_for(1s));
    EXPECT_EQ(asks.load(), 0);
    clock.advance(1s);
    ASSERT_TRUE(asleep_for(300s));
    EXPECT_EQ(asks.load(), 1);
}

TEST_F(PeriodicTest, TheStartUpPassStoresTheRowsAndCapturesTheShellOnce) {
    app->manage<RefreshSeams>(RefreshSeams{.probe_usage = probe_due_usage});
    support::run_task(runtime(), startup_pass(*app), 30s);
    EXPECT_EQ(app->state<engines::EnginesState>().engines.copy().size(), engines::engine_count);
    EXPECT_EQ(captures.load(), 1);
}

TEST_F(PeriodicTest, TheTicksRetryOutcomesALiveSessionCouldNotSave) {
    auto made = support::make_session();
    sessions().sessions.with([&](auto& sessions) { sessions.emplace(made.session->sid, made.session); });
    made.sink->script([](support::RecordingSink::Script& s) { s.input_result.push_back("no flush"); });
    session::TurnOrigin::Request request;
    request.request = 4;
    made.session->persist_result(session::TurnOrigin{std::move(request)}, std::nullopt);
    const auto unsaved = [&] {
        return made.session->inner.with([](session::Inner& in) { return in.unsaved_results.size(); });
    };
    ASSERT_EQ(unsaved(), 1u);

    agents::task_group(runtime()).spawn("ticks", tick_task(*app));
    ASSERT_TRUE(asleep_for(5s));
    clock.advance(5s);
    const auto held = [&] {
        return made.session->inner.with([](session::Inner& in) { return in.hold_requested || in.queue_hold; });
    };
    // The unsaved list empties before the retry's result reaches the sink
    // and before the hold goes: wait for all three.
    EXPECT_TRUE(support::wait_until(
        [&] { return unsaved() == 0 && made.sink->input_results().size() == 2 && !held(); }));
    EXPECT_EQ(unsaved(), 0u);
    EXPECT_EQ(made.sink->input_results().size(), 2u);
    EXPECT_FALSE(held());
    sessions().sessions.with([](auto& sessions) { sessions.clear(); });
}

TEST_F(PeriodicTest, TheTicksAndTheReportLoopWaitUntilTheQueueHoldsSomething) {
    auto& refresh = app->state<context_refresh::RefreshState>();
    refresh.with_store(
        [&](refresh_store::Store& store) { store = refresh_store::Store::load(dir / "context_refresh.json"); });
    agents::task_group(runtime()).spawn("ticks", tick_task(*app));
    agents::task_group(runtime()).spawn("report loop", report_and_wake_loop(*app));
    // No live session and an empty queue: neither sleeps on the clock.
    ASSERT_TRUE(support::wait_until([&] { return refresh.parked() == 2; }));
    EXPECT_EQ(clock.sleepers(), 0u);

    const auto accepted = refresh.with_store([](refresh_store::Store& store) {
        return store.accept("s-1", t::provenance(), t::text("hi"), t::request(7));
    });
    ASSERT_TRUE(accepted);
    // The tick's 5 s and the first 10 s step of the report loop.
    EXPECT_TRUE(support::wait_until([&] { return refresh.parked() == 0 && clock.sleepers() == 2; }));
}

TEST(CatchUp, ReleasesTheLaunchHoldWhenDone) {
    auto cleanup = marked::launch_cleanup();
    start_catch_up(marked::Known{}, cleanup->hold());
    EXPECT_TRUE(support::wait_until([&] { return cleanup->holds() == 0; }));
}

}  // namespace
}  // namespace corvane::agents
