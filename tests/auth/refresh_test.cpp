/*
 * Runs refresh() and the background schedule started by set_session against replies queued in the
 * fake platform. A refresh posts the token stored for the state's origin; success yields a new
 * session and keeps any rotated token, a refusal signs out, and other failures leave session and
 * file as they were. Tests that act in the middle of a request delay the reply and start the
 * refresh as a task. Schedule tests move a manual clock, and must see the schedule asleep before
 * each step.
 */
#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/refresh.h"
#include "clock/clock.h"
#include "fixture.h"
#include "support/tasks.h"
#include "ua/ua.h"

namespace corvane::auth::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view refresh_path = "/api/refresh_token";

// Without `rotated` the refresh_token key is missing altogether, the case in which the stored
// token has to stay.
std::string success(std::string_view access, std::optional<std::string_view> rotated = std::nullopt) {
    Json data{{"access_token", access}};
    if (rotated) data["refresh_token"] = *rotated;
    return Json{{"status", true}, {"data", data}}.dump();
}

class RefreshTest : public AuthFixture {
protected:
    // Blocks until the refresh is done; tests that must act during the request use support::start
    // instead.
    std::expected<std::string, RefreshError> run_refresh() { return support::run_task(runtime, refresh(*state)); }
    // Gives the access token on success and the error text otherwise, so one column of a table can
    // hold either.
    std::string message_of(const std::expected<std::string, RefreshError>& result) {
        return result ? *result : to_message(result.error());
    }
};

TEST_F(RefreshTest, SendsTheStoredTokenAndKeepsTheRotatedOne) {
    store("r-old");
    set_session(*state, Session{.token = "a-old", .user = Json{{"id", 3}}});
    platform.reply("POST", std::string{refresh_path}, 200, success("a-new", "r-new"));
    // Drops the entries of the sign-in above, leaving those of the refresh.
    recorder.take();

    const auto result = run_refresh();
    ASSERT_TRUE(result) << to_message(result.error());
    EXPECT_EQ(*result, "a-new");

    const auto requests = refresh_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/refresh_token");
    EXPECT_EQ(requests[0].body, R"({"refresh_token":"r-old"})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), std::string{ua::ua()});
    // The stored token travels in the body alone; the old access token is not sent along.
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);

    // Only the token changes in the file: origin and e-mail are carried over from what was stored
    // before.
    EXPECT_EQ(on_disk(), (StoredCreds{.refresh_token = "r-new", .api_base = platform.origin(), .email = "ada@example.com"}));
    const auto session = state->current_session();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->token, "a-new");
    // The reply names no user, so the one from the running session is kept.
    EXPECT_EQ(session->user, (Json{{"id", 3}}));
    EXPECT_THAT(recorder.take(), Contains("auth:changed \"a-new\""));
}

TEST_F(RefreshTest, WithoutRotationTheStoredTokenStays) {
    store("r-kept");
    platform.reply("POST", std::string{refresh_path}, 200, success(token_with(Json{{"uid", 8}})));
    const auto result = run_refresh();
    ASSERT_TRUE(result) << to_message(result.error());
    EXPECT_EQ(on_disk()->refresh_token, "r-kept");
    // Signed out before: the user is rebuilt from the stored e-mail and the token.
    EXPECT_EQ(state->current_session()->user, (Json{{"email", "ada@example.com"}, {"id", 8}}));
}

TEST_F(RefreshTest, FiveCallersAfterOne401MakeOneRequest) {
    store("r");
    set_session(*state, Session{.token = "expired", .user = nullptr});
    // The answer waits long enough for every caller to queue on the lock.
    platform.reply("POST", std::string{refresh_path},
                   support::FakeReply{.status = 200, .body = success("a-new"), .delay = 500ms});
    std::vector<std::future<std::expected<std::string, RefreshError>>> callers;
    for (int i = 0; i < 5; ++i) callers.push_back(support::start(runtime, refresh(*state)));
    for (auto& caller : callers) {
        ASSERT_EQ(caller.wait_for(10s), std::future_status::ready);
        const auto result = caller.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, "a-new");
    }
    // The callers behind the first take the token it obtained instead of posting the stored one
    // again.
    EXPECT_EQ(refresh_requests().size(), 1u);
}

TEST_F(RefreshTest, RefusalsAndFailures) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::string message;
        // True for a refusal, which removes both session and file: 401, 403, or a 2xx whose status
        // is the JSON value false.
        bool signs_out;
    };
    // The body's error is used only in a refusal and only if it is text: "gone" and "Nope" come
    // through, while 5 and "<html>" give the fixed wording. The 502 row ignores its "x" and
    // reports the status instead. The last row succeeds, since the text "false" is not the
    // boolean, and its "ok" is the access token.
    const Case cases[] = {
        {"401 not json", 401, "<html>", "refresh token rejected", true},
        {"403 with error", 403, R"({"error":"gone"})", "gone", true},
        {"2xx status false", 200, R"({"status":false,"error":"Nope"})", "Nope", true},
        {"2xx status false, error not text", 200, R"({"status":false,"error":5})", "refresh token rejected", true},
        {"502", 502, R"({"error":"x"})", "refresh failed (HTTP 502 Bad Gateway)", false},
        {"unknown status", 599, "", "refresh failed (HTTP 599 <unknown status code>)", false},
        {"no access token", 200, R"({"data":{"refresh_token":"r2"}})", "refresh response missing access_token", false},
        {"no data", 200, "not json", "refresh response missing access_token", false},
        {"status as text is no refusal", 200, R"({"status":"false","data":{"access_token":"ok"}})", "ok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refusal in the round before has removed the file and the session, so each round puts
        // both back.
        store("r");
        set_session(*state, Session{.token = "before", .user = nullptr});
        logs.clear();
        // Must follow set_session, whose own entries would otherwise make the check for an empty
        // record fail.
        recorder.take();
        platform.reply("POST", std::string{refresh_path}, c.status, c.body);
        EXPECT_EQ(message_of(run_refresh()), c.message);
        const auto entries = recorder.take();
        if (c.signs_out) {
            EXPECT_EQ(state->current_token(), std::nullopt);
            EXPECT_EQ(on_disk(), std::nullopt);
            EXPECT_THAT(entries, Contains("auth:changed null"));
            EXPECT_THAT(entries, Contains("headless_sign_in"));
            EXPECT_THAT(logs.take_messages(), Contains("auth: signed out — the saved sign-in was refused"));
        } else if (c.message != "ok") {
            // The successful row is kept out of this branch, because there the token has become
            // "ok".
            EXPECT_EQ(state->current_token(), "before");
            EXPECT_EQ(on_disk()->refresh_token, "r");
            EXPECT_TRUE(entries.empty());
        }
    }
}

TEST_F(RefreshTest, NothingStoredForThisOriginSendsNothing) {
    EXPECT_EQ(message_of(run_refresh()), "no stored credentials");
    // Credentials of another origin count as none, so a token is not sent to a host it was not
    // stored for.
    store("r", "https://elsewhere.example");
    EXPECT_EQ(message_of(run_refresh()), "no stored credentials");
    EXPECT_TRUE(refresh_requests().empty());
}

TEST_F(RefreshTest, TransportFailureChangesNothing) {
    // The fake platform lives only as long as the lambda, which leaves an origin that no longer
    // answers.
    const std::string closed = [] {
        support::FakePlatform gone;
        return gone.origin();
    }();
    // Has to come before store(), which takes the origin from the state. The other way round the
    // credentials would belong to the old origin and the refresh would end with "no stored
    // credentials" before trying to connect.
    make_state(closed);
    store("r");
    const auto result = run_refresh();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RefreshError::Kind::request_failed);
    EXPECT_THAT(to_message(result.error()), HasSubstr("refresh request failed: "));
    EXPECT_EQ(on_disk()->refresh_token, "r");
}

// A sign-out while the request is out wins: the late answer is dropped.
TEST_F(RefreshTest, SignOutDuringTheRequestKeepsNothingOfIt) {
    store("r-old");
    set_session(*state, Session{.token = "a-old", .user = nullptr});
    platform.reply("POST", std::string{refresh_path},
                   support::FakeReply{.status = 200, .body = success("a-late", "r-late"), .delay = 300ms});
    auto refreshing = support::start(runtime, refresh(*state));
    // The request must have arrived before the sign-out; otherwise the refresh might find nothing
    // stored and never send it. The 300 ms delay then leaves time to sign out ahead of the answer.
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 1; }));
    recorder.take();

    const auto signed_out = support::run_task(runtime, sign_out(*state));
    ASSERT_TRUE(signed_out);
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);
    const auto result = refreshing.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RefreshError::Kind::signed_out);

    EXPECT_EQ(state->current_token(), std::nullopt);
    // The late "r-late" must not bring back the file that the sign-out removed.
    EXPECT_EQ(on_disk(), std::nullopt);
    EXPECT_THAT(recorder.take(), Not(Contains("auth:changed \"a-late\"")));
}

TEST_F(RefreshTest, SignOutWithoutTheCommandAlsoDropsTheLateAnswer) {
    store("r-old");
    set_session(*state, Session{.token = "a-old", .user = nullptr});
    platform.reply("POST", std::string{refresh_path},
                   support::FakeReply{.status = 200, .body = success("a-late"), .delay = 300ms});
    auto refreshing = support::start(runtime, refresh(*state));
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 1; }));
    // Clears the session without going through sign_out(); that alone has to make the refresh
    // discard its answer.
    set_session(*state, std::nullopt);
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(refreshing.get().error().kind, RefreshError::Kind::signed_out);
    EXPECT_EQ(state->current_token(), std::nullopt);
}

TEST(RefreshDeadline, HalfTheRemainingLifeButAtLeastThirtySeconds) {
    const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}};
    const std::int64_t at = 1'700'000'000;
    const auto exp = [](Json value) { return token_with(Json{{"exp", std::move(value)}}); };
    struct Case {
        std::string name;
        std::string token;
        std::chrono::seconds delay;
    };
    // The delay is half of what is left, at least 30 s: 62 s give 31, 3600 give 1800, and a token
    // expired 100 s ago gives 30. An exp that is missing, negative or fractional, or a payload
    // that cannot be read, gives three hours. The '=' in the last row makes the payload
    // unreadable, as padding is not accepted.
    const Case cases[] = {
        {"61 s left", exp(at + 61), 30s},
        {"62 s left", exp(at + 62), 31s},
        {"an hour left", exp(at + 3600), 1800s},
        {"expired", exp(at - 100), 30s},
        {"no exp", token_with(Json{{"uid", 1}}), 10'800s},
        {"negative exp", exp(-5), 10'800s},
        {"fractional exp", exp(at + 3600.5), 10'800s},
        {"no payload", "opaque", 10'800s},
        {"padded payload", "a.eyJ9=.b", 10'800s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refresh_deadline(c.token, now) - now, c.delay);
    }
}

class ScheduleTest : public RefreshTest {
protected:
    // Lets the sleeping schedule take its next step of at most `step`.
    void step(std::chrono::seconds by) {
        // Advancing while the schedule is still at work would move the clock before its sleep
        // begins, and that sleep would then end later than the test expects.
        ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
        clock->advance(by);
    }
    // Reads the wall clock because exp is a wall-clock time, while sleeps follow the monotonic
    // one.
    std::int64_t now_seconds() const {
        return std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count();
    }
};

TEST_F(ScheduleTest, RefreshesAtTheDeadlineAndRetriesEveryMinute) {
    store("r");
    platform.reply("POST", std::string{refresh_path}, 502, "");
    platform.reply("POST", std::string{refresh_path}, 502, "");
    platform.reply("POST", std::string{refresh_path}, 500, "");
    // Replies are used in the order they were queued, so this one answers the fourth request. Its
    // token puts the next deadline 500,000 s away, and the new schedule asks for nothing more
    // during the test.
    platform.reply("POST", std::string{refresh_path}, 200, success(token_with(Json{{"exp", now_seconds() + 1000000}})));
    // With 100 s left the deadline is 50 s away, five steps of 10 s.
    set_session(*state, Session{.token = token_with(Json{{"exp", now_seconds() + 100}}), .user = nullptr});

    for (int i = 0; i < 4; ++i) step(10s);  // 40 s of the 50
    EXPECT_TRUE(refresh_requests().empty());
    step(10s);
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 1; }));

    // Failed: the retry sleeps a plain minute.
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
    EXPECT_EQ(*clock->next_wake() - clock->monotonic_now(), refresh_retry_interval);
    step(60s);
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 2; }));
    step(60s);
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 3; }));
    step(60s);
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 4; }));
    // The test's own sign-in started the first schedule and the refreshed session the second.
    ASSERT_TRUE(support::wait_until([&] { return state->schedule_epoch() == 2; }));

    // The 500 comes after both 502s, so once its line is there the count below is final. That
    // count is 1 because a failure with the same text as the one before is not logged again.
    EXPECT_TRUE(wait_logged("auth: background refresh failed: refresh failed (HTTP 500 Internal Server Error)"));
    EXPECT_EQ(std::count(seen_logs.begin(), seen_logs.end(),
                         "auth: background refresh failed: refresh failed (HTTP 502 Bad Gateway)"),
              1);
}

TEST_F(ScheduleTest, SignOutEndsASleepingScheduleWithoutARequest) {
    store("r");
    set_session(*state, Session{.token = token_with(Json{{"exp", now_seconds() + 60}}), .user = nullptr});
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
    set_session(*state, std::nullopt);
    // One step of 10 s is enough for the schedule to end, and it must not go back to sleep.
    clock->advance(10s);
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() == 0; }));
    clock->advance(60s);  // past the 30 s deadline
    EXPECT_TRUE(refresh_requests().empty());
}

TEST_F(ScheduleTest, AWallClockJumpPastTheDeadlineRefreshesAtTheNextCheck) {
    store("r");
    platform.reply("POST", std::string{refresh_path}, 200, success("a-new"));
    // Two hours left put the deadline an hour away, far beyond the single step taken below.
    set_session(*state, Session{.token = token_with(Json{{"exp", now_seconds() + 7200}}), .user = nullptr});
    ASSERT_TRUE(support::wait_until([&] { return clock->sleepers() > 0; }));
    // Moves the wall clock only. The sleeper follows monotonic time and stays asleep until the
    // step, as it would across a real suspend.
    clock->set_wall(clock->wall_now() + 2h);  // a suspend
    step(10s);
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 1; }));
    ASSERT_TRUE(support::wait_until([&] { return state->current_token() == "a-new"; }));
    // The jump of 7200 s and the step of 10 s add up to the 7210 s in the message.
    EXPECT_TRUE(
        wait_logged("auth: clock advanced 7210s across a 10s sleep (system slept?) — re-checking the refresh deadline"));
}

TEST_F(ScheduleTest, StopsWhenTheStoredSignInIsGone) {
    store("r");
    platform.reply("POST", std::string{refresh_path}, 502, "");
    // No life is left, so the minimum of 30 s applies and the request follows the third step.
    set_session(*state, Session{.token = token_with(Json{{"exp", now_seconds()}}), .user = nullptr});
    step(10s);
    step(10s);
    step(10s);
    ASSERT_TRUE(support::wait_until([&] { return refresh_requests().size() == 1; }));
    ASSERT_TRUE(delete_stored(state->creds()));
    // Waits for the schedule to sleep again, so the failed attempt is over before the minute
    // passes.
    step(60s);
    EXPECT_TRUE(wait_logged("auth: background refresh stopped: no usable stored credentials"));
    // No sleeper means the schedule has ended rather than settled in for another retry.
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(refresh_requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::auth::test
