// Session reports against the fake platform: the per-session debounce, the
// retries of final reports, what each answer means for a waiting caller,
// the answer's intervals, the body, and the platform's report requests.
// Time moves only on the manual clock, which also times the 429 back-off.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/inbox/report/report.h"
#include "agents/runtime/inventory/collect/collect.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/runtime/inventory/report_claims.h"
#include "agents/runtime/tasks/wake_fixture.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents {
namespace {

using namespace std::chrono_literals;
using report::ReportOutcome;
using Json = nlohmann::ordered_json;

// The code under test runs on the runtime while the test's own thread moves the clock. Each test
// therefore waits for a known state before it advances the time, and again before it counts posts,
// or its numbers would depend on thread timing.
class ReportTest : public WakeFixture {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so the manual clock is already in
    // place for whatever is set up there.
    ReportTest() { machine_clock = &clock; }

    // Blocks until the caller's own outcome is known. For a final report that is the first answer;
    // retries go on behind it and have to be followed by the clock.
    ReportOutcome post(session::SessionSummary s) { return support::run_task(runtime(), report::post(*app, std::move(s))); }
    report::ReportState& reports_state() { return app->state<report::ReportState>(); }

    // Bodies of the posts to the report path, oldest first, so back() is the latest. A body that
    // is not valid JSON makes parse throw and fails the test.
    std::vector<Json> bodies() const {
        std::vector<Json> out;
        for (const auto& request : platform->requests())
            if (request.path() == report_path) out.push_back(Json::parse(request.body));
        return out;
    }
    // Until every drain has ended or waits on the clock (retries of final
    // reports may sleep beside them).
    [[nodiscard]] bool settled() {
        // The queue is read first, under its own access function, and the clock after it. No
        // drains means settled at once, even if a retry is still asleep.
        return support::wait_until([&] {
            const auto drains = reports_state().with_queue([](const report::ReportQueue& q) { return q.draining.size(); });
            if (drains == 0) return true;
            const auto wake = clock.next_wake();
            // The clock counts every sleeper, retries too, hence >= and not ==. The wake must also
            // lie in the future: just after an advance, a sleeper that is due but has not run yet
            // still counts as asleep, and taking it for a waiting drain would let the test go on
            // too early.
            return clock.sleepers() >= drains && wake && *wake > clock.monotonic_now();
        });
    }
    void reply(int status, std::string body) { platform->reply("POST", std::string{report_path}, status, std::move(body)); }
};

// A post leaves one second after the last change, but no later than three seconds after the first.
// Five changes at 0 to 400 ms go out at 1400 ms with the fifth model. Changes every 500 ms never
// leave a quiet second, so the limit posts at 3000 ms.
TEST_F(ReportTest, ChangesGoOutOnceTheSummaryIsQuietOrAfterThreeSeconds) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;
        int changes;
        std::chrono::milliseconds posted_at;  // after the first change
        std::string model;                    // of the summary posted
    };
    const Case cases[] = {
        {"five changes within half a second", 100ms, 5, 1400ms, "m5"},
        {"a change every half second", 500ms, 8, 3000ms, "m6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A session of its own for each case, so that the first case's summary and debounce have
        // no part in the second.
        const auto sid = std::string{"s-"} + c.name;
        const auto first = clock.monotonic_now();
        // The fixture lives through both cases, so posts are counted from here and not from zero.
        const auto before = reports();
        std::optional<std::chrono::nanoseconds> posted;
        for (auto at = 0ms; at <= 4s && !posted; at += 100ms) {
            // This wait decides which model is posted at 3000 ms. The drain woken by the last
            // advance sends the sixth change, made at 2500 ms, before the seventh is queued below;
            // without the wait the seventh could slip into that post.
            ASSERT_TRUE(settled());
            // True on multiples of the gap until the changes run out. With a gap of 100 ms and
            // five changes, 400 ms gives 4 and queues change 5, while 500 ms gives 5 and queues
            // nothing.
            if (at.count() % c.gap.count() == 0 && at / c.gap < c.changes) {
                const auto n = at / c.gap + 1;
                auto s = summary(sid);
                // The revision rises with each change, and the model names the change, so the body
                // shows which summary was sent.
                s.revision = static_cast<std::uint64_t>(n);
                s.model = "m" + std::to_string(n);
                report::queue(*app, s);
                ASSERT_TRUE(settled());
            }
            // The clock stands still once a post is seen, so the time taken is exact to the 100 ms
            // step.
            if (reports() > before) posted = clock.monotonic_now() - first;
            else clock.advance(100ms);
        }
        ASSERT_TRUE(posted);
        EXPECT_EQ(*posted, c.posted_at);
        EXPECT_EQ(reports(), before + 1);
        EXPECT_EQ(bodies().back().at("model"), c.model);
    }
}

// Callers who wait cut the debounce short, and those waiting on the same session get their outcome
// from a single post.
TEST_F(ReportTest, CallersWaitingDuringTheDebounceShareOnePost) {
    report::queue(*app, summary("s-1"));
    ASSERT_TRUE(settled());
    auto first = support::start(runtime(), report::post(*app, summary("s-1")));
    auto second = support::start(runtime(), report::post(*app, summary("s-1")));
    // Both callers must be registered before the clock moves. One that arrived after the post
    // would be handled apart from it, and the test would no longer show sharing.
    ASSERT_TRUE(support::wait_until([&] {
        return reports_state().with_queue([](const report::ReportQueue& q) {
            const auto found = q.pending.find("s-1");
            return found != q.pending.end() && found->second.waiters.size() == 2;
        });
    }));
    // The waiting drain sees them at its next look, well before the quiet second.
    clock.advance(report::drain_recheck);
    EXPECT_EQ(first.get(), ReportOutcome::delivered);
    EXPECT_EQ(second.get(), ReportOutcome::delivered);
    ASSERT_TRUE(settled());
    EXPECT_EQ(reports(), 1u);
    // Nobody waiting: the same body under the same sign-in is not posted again.
    report::queue(*app, summary("s-1"));
    ASSERT_TRUE(settled());
    // Lets the quiet second pass, so that the drain really decides against posting. Without it the
    // count would stay at 1 merely because nothing was due yet.
    clock.advance(1s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(reports(), 1u);
}

TEST_F(ReportTest, AFailingFinalReportIsPostedAgainUntilThePlatformHasIt) {
    // The default reply answers every post for which no reply has been queued, so the refusals go
    // on until the 200 below is queued.
    platform->set_default_reply(support::FakeReply{.status = 503, .body = R"({"status":false})"});
    const auto ended = summary("s-end", session::State::exited);
    EXPECT_EQ(post(ended), ReportOutcome::refused);
    // The pause grows from 10 to 30 to 60 seconds and then stays at 60. With the first post these
    // four rounds make five refused posts.
    for (const auto wait : {10s, 30s, 60s, 60s}) {
        SCOPED_TRACE(wait.count());
        // The retry must already be asleep when the clock moves. A sleep begun after the advance
        // would count from the later time and not wake in this round.
        ASSERT_TRUE(asleep_for(wait));
        const auto before = reports();
        clock.advance(wait);
        ASSERT_TRUE(support::wait_until([&] { return reports() == before + 1; }));
    }
    reply(200, R"({"status":true,"data":{}})");
    ASSERT_TRUE(asleep_for(60s));
    clock.advance(60s);
    // One first post, four refused retries and the accepted one make six.
    ASSERT_TRUE(support::wait_until([&] { return reports() == 6; }));
    ASSERT_TRUE(settled());
    EXPECT_EQ(clock.sleepers(), 0u);

    std::vector<std::string> lines;
    for (auto& line : logs->take_messages())
        if (line.find("s-end") != std::string::npos) lines.push_back(line);
    // The refusal is logged for the first post only; later refusals show just as the next retry
    // line. There are five retry lines for five retries, and the recovery closes the series.
    EXPECT_THAT(lines, ::testing::ElementsAre(
                           "agents: report for s-end failed: report refused (HTTP 503 Service Unavailable)",
                           "agents: terminal report for s-end retrying in 10s",
                           "agents: terminal report for s-end retrying in 30s",
                           "agents: terminal report for s-end retrying in 60s",
                           "agents: terminal report for s-end retrying in 60s",
                           "agents: terminal report for s-end retrying in 60s",
                           "agents: report for s-end recovered"));
    // The platform has this end: the same summary is settled without a post.
    EXPECT_EQ(post(ended), ReportOutcome::delivered);
    EXPECT_EQ(reports(), 6u);
}

// A plain 400, or a 200 whose body says false, is the platform's decision and ends the matter. A
// 503 and a 404 give the waiting caller the same outcome, refused, yet the final report is
// scheduled again.
TEST_F(ReportTest, AnAnswerDecidesTheOutcomeAndWhetherAFinalReportIsRetried) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        ReportOutcome outcome;
        bool retried;
    };
    const Case cases[] = {
        {"accepted", 200, R"({"status":true})", ReportOutcome::delivered, false},
        {"refused", 400, "", ReportOutcome::refused, false},
        {"refused in a 2xx", 200, R"({"status":false,"error":"no"})", ReportOutcome::refused, false},
        {"a server error", 503, "", ReportOutcome::refused, true},
        {"an unknown computer", 404, "", ReportOutcome::refused, true},
    };
    const support::FakeReply accepted{.status = 200, .body = R"({"status":true,"data":{}})"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform->set_default_reply(support::FakeReply{.status = c.status, .body = c.body});
        EXPECT_EQ(post(summary(std::string{"s-"} + c.name, session::State::failed)), c.outcome);
        ASSERT_TRUE(settled());
        if (!c.retried) {
            // No sleeper is left, so no retry is waiting behind the outcome.
            EXPECT_EQ(clock.sleepers(), 0u);
            continue;
        }
        ASSERT_TRUE(asleep_for(10s));
        // The retry meets an acceptance and ends the schedule.
        platform->set_default_reply(accepted);
        // Counted after the first refusal, so that the rise by one is the retry alone.
        const auto before = reports();
        clock.advance(10s);
        ASSERT_TRUE(support::wait_until([&] { return reports() == before + 1; }));
        ASSERT_TRUE(settled());
        EXPECT_EQ(clock.sleepers(), 0u);
    }
}

// A 429 gives the caller unsent, not refused, and the report stays due. Retry-After is 5: after
// four seconds there is still one post, and the fifth second brings the second.
TEST_F(ReportTest, AThrottledLiveReportWaitsOutTheBackOff) {
    platform->reply("POST", std::string{report_path},
                    support::FakeReply{.status = 429, .body = "", .headers = {{"Retry-After", "5"}}});
    EXPECT_EQ(post(summary("s-1")), ReportOutcome::unsent);
    ASSERT_TRUE(asleep_for(5s));
    clock.advance(4s);
    ASSERT_TRUE(settled());
    EXPECT_EQ(reports(), 1u);
    clock.advance(1s);
    ASSERT_TRUE(support::wait_until([&] { return reports() == 2; }));
}

// The cases share one state and depend on their order. A report interval of 2 is raised to 5, and
// a missing one goes back to 60. A missing heartbeat interval keeps the value before it: 60 at
// first, then the 20 set by the second case.
TEST_F(ReportTest, TheAnswerSetsTheIntervalsAndTheSocketContract) {
    struct Case {
        const char* data;
        std::uint64_t report_interval;
        std::uint64_t heartbeat_interval;
        std::uint64_t socket;
    };
    const Case cases[] = {
        {R"({"report_interval":2})", 5, 60, 0},
        {R"({"report_interval":90,"heartbeat_interval":20})", 90, 20, 0},
        {R"({})", 60, 20, 0},
        // Under a socket contract the beat interval is the contract's.
        {R"({"heartbeat_interval":45,"contract":{"socket":1}})", 60, 20, 1},
    };
    auto& machine = app->state<machine::MachineState>();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        // The case's data is spliced into a complete answer, and the reply is used up by the one
        // post that follows.
        reply(200, std::string{R"({"status":true,"data":)"} + c.data + "}");
        EXPECT_EQ(post(summary("s-" + std::to_string(++n))), ReportOutcome::delivered);
        EXPECT_EQ(reports_state().interval_secs(), c.report_interval);
        EXPECT_EQ(machine.interval_secs(), c.heartbeat_interval);
        EXPECT_EQ(machine.socket_contract(), c.socket);
    }
}

// The stop in an answer works only if its ownership epoch is the session's own, here 3. The first
// answer names epoch 2 and must leave the session running; the second names 3 and closes it.
TEST_F(ReportTest, AContextStopClosesTheSessionItNamesUnderItsEpoch) {
    auto s = summary("s-agent");
    s.anchor = session::SessionAnchor{session::SessionAnchor::Agent{1, 9}};
    s.agent_provenance = session::AgentProvenance{.ownership_epoch = 3, .origin = platform->origin(), .owner = 7};
    auto live = add(s);
    // In a fmt format string doubled braces stand for single ones; the lone {} takes the epoch.
    const auto stop = [](std::uint64_t epoch) {
        return fmt::format(R"({{"status":true,"data":{{"stop":[{{"reason":"context","sid":"s-agent","agent":9,"ownership_epoch":{}}}]}}}})",
                           epoch);
    };
    reply(200, stop(2));
    s.revision = 1;
    EXPECT_EQ(post(s), ReportOutcome::delivered);
    // That nothing was closed can be judged only after the drain has dealt with the answer.
    ASSERT_TRUE(settled());
    EXPECT_TRUE(session::is_live(live->state()));

    reply(200, stop(3));
    s.revision = 2;
    EXPECT_EQ(post(s), ReportOutcome::delivered);
    // The caller has its outcome before the session has finished closing, so the final state is
    // waited for.
    ASSERT_TRUE(support::wait_until([&] { return session::is_final(live->state()); }));
    // The answer gives only the reason; the value of 30 is added on this side.
    EXPECT_EQ(live->summary().stop, (session::StopFact{.reason = "context", .value = 30}));
}

// The text is compared whole, so the order of the keys counts too. The sid of 70 characters is cut
// to 64, the model reported in the options wins over the one in the summary, and a stop without a
// value has no value key.
TEST_F(ReportTest, ABodyNamesTheSessionAndWhatItRuns) {
    auto s = summary(std::string(70, 'a'));
    s.anchor = session::SessionAnchor{session::SessionAnchor::Agent{1, 9}};
    s.agent_provenance = session::AgentProvenance{.ownership_epoch = 3, .origin = "https://x", .owner = 7};
    s.model = "asked";
    s.recovery_version = 1;
    s.config_options = Json::parse(R"([{"id":"model","currentValue":"gpt-5"},
        {"id":"reasoning_effort","category":"thought_level","currentValue":"high"}])");
    s.stop = session::StopFact{.reason = "owner", .value = std::nullopt};
    s.state = session::State::exited;
    s.stopped_work = Json::parse(R"({"n":1})");
    EXPECT_EQ(report::payload_for("m-1", s, true).dump(),
              R"({"machine_uid":"m-1","sid":")" + std::string(64, 'a') +
                  R"(","state":"exited","engine":"codex","profile":"default","model":"gpt-5","model_reported":true,)"
                  R"("effort":"high","agent":9,"recovery_version":1,"runtime_selection":null,)"
                  R"("steering":{"version":1,"supported":false,"reason":""},"ownership_epoch":3,)"
                  R"("corvane_tools_ready":false,"stop":{"reason":"owner"},"stopped_work":{"n":1}})");

    struct Case {
        std::string engine;
        std::string profile;
        std::string sent;
    };
    // The profile goes out unchanged or as an empty string, never shortened. A space, either slash
    // or U+00A0, the no-break space, empties it, and so does an engine name of 65 characters, even
    // beside a good profile.
    const Case cases[] = {
        {"codex", "work", "work"},
        {std::string(65, 'e'), "work", ""},
        {"codex", "my work", ""},
        {"codex", "a/b", ""},
        {"codex", "a\\b", ""},
        {"codex", "tab\u00a0", ""},
        {"codex", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        auto plain = summary("s-1");
        plain.engine = c.engine;
        plain.profile = c.profile;
        const auto body = report::payload_for("m-1", plain, false);
        EXPECT_EQ(body.at("profile"), c.sent);
        // The plain summary belongs to an item, so its body has an item key where the one above
        // has agent.
        EXPECT_EQ(body.at("item"), 2);
        // The key is present with a null value; at() would throw if it were left out.
        EXPECT_EQ(body.at("stop"), nullptr);
    }
}

// Entries that are no usable id are dropped one by one and the rest keep their order: a repeat,
// one with a space, a number and an empty string leave s-1 and s_2.
TEST(ReportRequests, AreReadAsDistinctUsableIds) {
    const auto ids = [](std::string_view data) { return inventory::parse_report(Json::parse(data)); };
    EXPECT_EQ(ids(R"({"report":["s-1","s-1","a b",7,"","s_2"]})"), (std::vector<std::string>{"s-1", "s_2"}));
    // An id of 65 characters is dropped, not cut to 64.
    EXPECT_EQ(ids(R"({"report":[")" + std::string(65, 'x') + R"("]})"), std::vector<std::string>{});
    EXPECT_EQ(ids(R"({"report":"s-1"})"), std::vector<std::string>{});
    Json many = Json::object();
    many["report"] = Json::array();
    // Of 200 good ids only the first 128 are taken, s0 to s127.
    for (int i = 0; i < 200; ++i) many["report"].push_back("s" + std::to_string(i));
    const auto first = inventory::parse_report(many);
    ASSERT_EQ(first.size(), 128u);
    EXPECT_EQ(first.back(), "s127");
}

TEST_F(ReportTest, ARequestRepeatedWithinItsClaimIsAnsweredOnce) {
    // The platform knows this session by the 64 characters a body carries, so the request uses
    // those and must still find the sid of 70.
    add(summary(std::string(70, 'r')));
    add(summary("s-done", session::State::exited));
    const std::vector<std::string> asked{std::string(64, 'r'), "s-done", "s-unknown"};
    inventory::answer(*app, asked);
    // Three ids are asked for, but s-unknown matches no session and adds neither a post nor a
    // number in the log line.
    ASSERT_TRUE(support::wait_until([&] { return reports() == 2; }));
    // Until the answers are read too: the ended session is then delivered.
    ASSERT_TRUE(settled());
    EXPECT_EQ(logged("agents: Corvane asked for 2 session report(s)"), 1u);

    // A claim lasts 30 seconds from the request that was answered. The repeats at 10 and 29
    // seconds do nothing and do not prolong it; the one at 30 seconds is answered.
    clock.advance(10s);
    inventory::answer(*app, asked);
    clock.advance(19s);
    inventory::answer(*app, asked);
    // Only lines since the last count matter here: the one counted above also contains "asked
    // for".
    EXPECT_EQ(logged("asked for"), 0u);
    clock.advance(1s);
    inventory::answer(*app, asked);
    // The ended session's report was delivered already: settled without a post.
    ASSERT_TRUE(support::wait_until([&] { return reports() == 3; }));
    // The line counts the sessions asked about, not the posts: it says 2 although only one post
    // was made.
    EXPECT_EQ(logged("agents: Corvane asked for 2 session report(s)"), 1u);
    ASSERT_TRUE(settled());

    // An unsent report frees its claim at once.
    platform->reply("POST", std::string{report_path},
                    support::FakeReply{.status = 429, .body = "", .headers = {{"Retry-After", "1"}}});
    // Carries the clock past the claim taken by the last request, so that this one is answered.
    clock.advance(30s);
    inventory::answer(*app, {std::string(64, 'r')});
    ASSERT_TRUE(support::wait_until([&] { return reports() == 4; }));
    // The claim is freed after the post has been counted, hence the wait. Claims are kept under
    // the full sid of 70 characters. The time given is the clock's zero, so the grant comes from
    // the freed claim and not from 30 seconds having passed. The first success takes the claim
    // itself and ends the wait.
    ASSERT_TRUE(support::wait_until([&] {
        return app->state<inventory::ReportClaims>().report_asks.with([](inventory::Asks& asks) {
            return asks.claim(std::string(70, 'r'), std::chrono::steady_clock::time_point{}).has_value();
        });
    }));
}

}  // namespace
}  // namespace corvane::agents
