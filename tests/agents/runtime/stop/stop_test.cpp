// The agent side's quit driven the way the program drives it: the landed
// quit (shutdown::request) with its hooks. Real sleeping children in their
// own groups stand for adapters and sign-in children; the scripted adapter
// behind a lingering shell is a session that never closes; phases are timed
// by a manual clock.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/connection/group_probe.h"
#include "agents/inbox/inbox_state.h"
#include "agents/session/records/session.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/runtime/stop/shutdown.h"
#include "agents/runtime/stop/stop_fixture.h"
#include "framework/app.h"
#include "machine/handout.h"
#include "shutdown/shutdown.h"
#include "support/core.h"
#include "support/tasks.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Not;
using session::TurnOrigin;

// With nothing live, the quit ends sign-ins, waits out the flush's budget
// (the flush is held up here) and stops: no close, no kill, no reports.
TEST_F(StopTest, AQuitWithoutSessionsRunsTheFlushPhaseOnly) {
    connect_quit();
    const pid_t login = add_login_child(engines::EngineId::codex);
    auto blocked_flush = support::run_task(*runtime, inbox_state->flush_lock.lock());
    request(shutdown::ExitPlan::exit_with(0));

    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    EXPECT_TRUE(group_gone(login));
    EXPECT_TRUE(state->stopping.load());
    clock.advance(shutdown_phase_budget);
    ASSERT_TRUE(wait_exit());
    ASSERT_TRUE(support::wait_until([&] { return said_goodbye.load(); }));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(app->state<StopFlags>().exit_reason(), (supervisor::StopReason{.kind = supervisor::StopKind::quit}));
    for (const auto& line : logged()) EXPECT_THAT(line, Not(::testing::StartsWith("agents: ")));
    EXPECT_TRUE(outbox_items().empty());

    // A second run records nothing new and does nothing.
    shutdown(*app, {.kind = supervisor::StopKind::app_update}, {.clock = &clock});
    EXPECT_EQ(app->state<StopFlags>().exit_reason()->kind, supervisor::StopKind::quit);
}

// An update exit with the platform's requeue flag: every platform request
// a live session holds unsent (queued, or dispatched without its
// pre-dispatch answer) comes back as one "app_update" failure; the person's
// own inputs and an ended session's give nothing.
TEST_F(StopTest, AnUpdateExitGivesBackExactlyTheNeverStartedAsks) {
    connect_quit();
    app->state<machine::AgentsHandout>().app_update_requeue.store(true);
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

    EXPECT_EQ(app->state<StopFlags>().exit_reason()->kind, supervisor::StopKind::app_update);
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

}  // namespace
}  // namespace corvane::agents::testing
