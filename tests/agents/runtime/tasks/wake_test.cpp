// Live-session reports and wake bursts against the fake platform: posts are
// counted, time moves only on the manual clock.

#include <chrono>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include "agents/runtime/tasks/wake.h"
#include "framework/app.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"
#include "wake_fixture.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A refusal that passes: the report counts it as failed, unlike the 400 further down. The one
// second is spent in real time, since `machine_clock` stays null in these tests.
const support::FakeReply throttled{.status = 429, .body = R"({"status":false})", .headers = {{"Retry-After", "1"}}};

class WakeTest : public WakeFixture {
protected:
    // Blocks until the report is done. The limit runs on the manual clock, which nobody advances
    // meanwhile, so it cannot expire here; a test of the limit has to start the report without
    // waiting for it.
    ReportResult report(std::chrono::nanoseconds limit = 10s) {
        return support::run_task(runtime(), report_live_sessions(*app, limit));
    }
    ReportResult burst() { return support::run_task(runtime(), wake_burst(*app)); }
};

TEST_F(WakeTest, ReportsEveryLiveSessionOfBothMapsOnce) {
    // The first number counts settled posts, the second failed ones. Without live sessions both
    // are 0.
    EXPECT_EQ(report(), (ReportResult{0, 0}));
    EXPECT_EQ(reports(), 0u);

    add(summary("s-run"));
    add(summary("s-done", session::State::exited));
    // Failed in this map but waiting as a successor: were this summary to win, the session would
    // not be live and its post would be missing.
    add(summary("s-both", session::State::failed));
    // The successor's summary wins for a session in both maps.
    auto& refresh = app->state<context_refresh::RefreshState>();
    refresh.add_successor("s-both", support::live_session(summary("s-both", session::State::waiting)));
    refresh.add_successor("s-next", support::live_session(summary("s-next", session::State::starting)));
    refresh.add_successor("s-gone", support::live_session(summary("s-gone", session::State::exited)));

    // Three of the five sids are live: the exited "s-done" and "s-gone" are left out, and "s-both"
    // counts once.
    EXPECT_EQ(report(), (ReportResult{3, 0}));
    std::set<std::string> sids;
    for (const auto& request : platform->requests()) {
        ASSERT_EQ(request.path(), report_path);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Authorization"), "Bearer t-1");
        const auto body = nlohmann::json::parse(request.body);
        sids.insert(body.at("sid").get<std::string>());
    }
    EXPECT_EQ(sids, (std::set<std::string>{"s-run", "s-both", "s-next"}));

    // Only a passing failure counts as failed; a refusal is settled.
    // The shortest back-off, on the computer's clock: the drains wait it out.
    platform->reply("POST", std::string{report_path}, throttled);
    platform->reply("POST", std::string{report_path}, 400, R"({"status":false,"error":"no"})");
    platform->reply("POST", std::string{report_path}, 200, R"({"status":true})");
    // The three scripted replies go to the three live sessions, whichever posts first, so only the
    // totals are checked: 400 and 200 are settled, 429 is failed.
    EXPECT_EQ(report(), (ReportResult{2, 1}));
}

TEST_F(WakeTest, PostsStillOutAtTheLimitCountAsFailed) {
    add(summary("s-1"));
    add(summary("s-2"));
    platform->set_default_reply(support::FakeReply{.hang = true});
    // Started without blocking, because this thread has to advance the clock while the posts hang.
    auto answer = support::start(runtime(), report_live_sessions(*app, 10s));
    ASSERT_TRUE(support::wait_until([&] { return reports() == 2; }));
    // Both posts are out and the limit's sleep is registered before time moves; an earlier advance
    // could pass before the sleep began and leave the report waiting.
    ASSERT_TRUE(asleep_for(10s));
    clock.advance(10s);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), (ReportResult{0, 2}));
}

TEST_F(WakeTest, ACleanBurstStandsForThirtySeconds) {
    add(summary("s-1"));
    const auto start = clock.wall_now();
    EXPECT_EQ(burst(), (ReportResult{1, 0}));
    EXPECT_EQ(reports(), 1u);

    clock.set_wall(start + 10s);
    // Within the window the burst hands back the earlier result without posting, which is why
    // `reports()` has to be checked beside it.
    EXPECT_EQ(burst(), (ReportResult{1, 0}));
    clock.set_wall(start + 29s + 999ms);
    EXPECT_EQ(burst(), (ReportResult{1, 0}));
    EXPECT_EQ(reports(), 1u);

    // The window is open at its end: 29.999 s after the burst still stands on it, exactly 30 s
    // posts again.
    clock.set_wall(start + 30s);
    EXPECT_EQ(burst(), (ReportResult{1, 0}));
    EXPECT_EQ(reports(), 2u);

    // A clock set back since the last burst does not count as recent.
    clock.set_wall(start + 25s);
    // The last burst was at 30 s, so its age is now -5 s. Taken as "less than 30 s" that would
    // suppress the post.
    EXPECT_EQ(burst(), (ReportResult{1, 0}));
    EXPECT_EQ(reports(), 3u);
}

TEST_F(WakeTest, ABurstWithAFailureIsRepeated) {
    add(summary("s-1"));
    const auto start = clock.wall_now();
    platform->reply("POST", std::string{report_path}, throttled);
    EXPECT_EQ(burst(), (ReportResult{0, 1}));
    clock.set_wall(start + 10s);
    // Ten seconds would be well inside the window, but a result with a failure is not kept, so the
    // second post goes out.
    EXPECT_EQ(burst(), (ReportResult{1, 0}));
    EXPECT_EQ(reports(), 2u);
}

TEST_F(WakeTest, BurstsWithoutSessionsPostNothingAndStandToo) {
    EXPECT_EQ(burst(), (ReportResult{0, 0}));
    add(summary("s-1"));
    clock.set_wall(clock.wall_now() + 10s);
    // The empty result stands like any clean one: the session added since then waits until the
    // window has passed.
    EXPECT_EQ(burst(), (ReportResult{0, 0}));
    EXPECT_EQ(reports(), 0u);
}

TEST_F(WakeTest, ANoticedSuspendIsLoggedOncePerLiveSession) {
    add(summary("s-1"));
    add(summary("s-2"));
    // The extra 400 ms shows that the log gives whole seconds, cut down to 3610.
    note_wake(*app, 3610s + 400ms);
    std::vector<std::string> lines;
    for (const auto& line : logs->take()) lines.push_back(line.target + " " + line.message);
    // The order is part of the check: the general line first, then one line for each session by
    // sid.
    EXPECT_THAT(lines,
                ElementsAre("corvane::agents agents: clock advanced 3610s across a tick (system slept?) — re-reporting "
                            "live sessions",
                            "corvane::agents::session agents: s-1 clock advanced 3610s; preserving the active turn and "
                            "awake watchdog",
                            "corvane::agents::session agents: s-2 clock advanced 3610s; preserving the active turn and "
                            "awake watchdog"));
    // Noting the wake only logs; the posts belong to the burst, which is run separately.
    EXPECT_EQ(reports(), 0u);
}

}  // namespace
}  // namespace corvane::agents
