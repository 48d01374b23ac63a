// The engine step's door against the fake platform: the claim and parts
// with their one retry and one refresh, tool calls with their polls, waits
// and back-off notes, and a door that sends nothing once the sign-in moved.

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/door.h"
#include "auth/refresh.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/tasks.h"

namespace corvane::agents::engine_step {
namespace {

using std::chrono::seconds;

// Drives the HTTP door of an engine step against a fake platform that hands out queued replies and
// records what it receives. The fixture signs in user 7, stores a refresh token and builds the
// door for that same user and origin. Claims and parts are run to completion directly, while tool
// calls go through a helper that moves a manual clock over their waits. The tests then compare the
// outcome, the number of requests, the waits and the exact request bodies.
const std::string step = "0123456789abcdef0123456789abcdef";
const std::string claim_route = "/api/corvane/desktop/engine/step";
const std::string part_route = "/api/corvane/desktop/engine/step/part";
const std::string call_route = "/api/corvane/desktop/engine/step/call";
const std::string refresh_route = "/api/refresh_token";
const std::string refreshed = R"({"status":true,"data":{"access_token":"tok2"}})";

// The argument is raw JSON text placed unquoted in the envelope, so ok("1") answers with the
// number 1 and a string would need its own quotes.
support::FakeReply ok(std::string data) { return {.status = 200, .body = R"({"status":true,"data":)" + data + "}"}; }
support::FakeReply status(int code) { return {.status = code, .body = "{}"}; }
// The value is text and not a number, so a case can also send a date in the header.
support::FakeReply throttled(std::string value) {
    return {.status = 429, .body = "{}", .headers = {{"Retry-After", std::move(value)}}};
}

class Door : public ::testing::Test {
protected:
    // The config folder is pointed at a temporary directory before the sign-in state is built or
    // anything is stored, which keeps the test away from the user's own configuration. The
    // session's user id and the door's made_under must agree, since the door refuses to send once
    // they differ.
    Door() {
        ::setenv("XDG_CONFIG_HOME", config_home_.path().c_str(), 1);
        auto client = auth::sign_in_client(runtime_);
        if (!client) throw std::runtime_error("no client");
        auth_ = std::make_unique<auth::AuthState>(
            platform_.origin(), auth::AuthDeps{.runtime = &runtime_,
                                               .client = std::move(*client),
                                               .store = [] { return auth::CredsStore::file; }});
        auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 7}}});
        if (!auth::write_stored(auth_->creds(), auth::StoredCreds{.refresh_token = "r1",
                                                                  .api_base = platform_.origin(), .email = {}}))
            throw std::runtime_error("no stored sign-in");
        door_ = std::make_unique<HttpDoor>(DoorDeps{
            .auth = *auth_,
            .made_under = DoorAuth{.user = 7, .api_base = platform_.origin()},
            .machine_uid = "m-1",
            .step = step,
            .client = auth_->client(),
            .clock = &clock_,
            .note_status = [this](int code, const net::ResponseHeaders&) { noted_.push_back(code); },
        });
    }
    // The sign-in's background refresh runs on the runtime and reads the
    // state: the runtime stops before the members it reads are destroyed.
    ~Door() override { runtime_.shutdown(); }

    // Gives copies in the order the requests were recorded, so the result stays valid while later
    // requests arrive.
    [[nodiscard]] std::vector<support::RecordedRequest> sent(const std::string& route) const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == route) out.push_back(request);
        return out;
    }

    // Runs one tool call, moving the manual clock over each wait it takes;
    // gives the answer and the waits in whole seconds.
    std::pair<CallAnswer, std::vector<long>> call(seconds until_deadline = seconds{60}) {
        // The deadline lies on the manual clock, so a 60 s limit costs no real time.
        const auto deadline = clock_.monotonic_now() + until_deadline;
        const Call asked{"c1", "lookup", Json{{"q", 1}}};
        auto answer = support::start(runtime_, door_->call(asked, deadline));
        std::vector<long> waits;
        for (;;) {
            // A wake at the deadline or later does not count as a wait between polls. If one were
            // counted, the loop would step the clock to the deadline and report a wait the call
            // did not take.
            const auto waiting = [&] {
                const auto wake = clock_.next_wake();
                return wake && *wake < deadline;
            };
            // The call runs on the runtime's worker thread, so this thread has to watch in real
            // time until the call has either finished or gone to sleep on the manual clock.
            const bool moved = support::wait_until([&] {
                return answer.wait_for(std::chrono::seconds{0}) == std::future_status::ready || waiting();
            });
            if (!moved) throw std::runtime_error("the call neither ended nor waited");
            // The answer is looked at first, because a finished call leaves nothing to advance
            // over.
            if (answer.wait_for(std::chrono::seconds{0}) == std::future_status::ready) break;
            // The recorded value is cut to whole seconds, but the clock moves by the full wait, so
            // the sleeper really wakes.
            const auto wait = *clock_.next_wake() - clock_.monotonic_now();
            waits.push_back(static_cast<long>(std::chrono::duration_cast<seconds>(wait).count()));
            clock_.advance(wait);
        }
        return {answer.get(), waits};
    }

    support::TempDir config_home_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"}};
    rt::ManualClock clock_;
    support::FakePlatform platform_;
    std::unique_ptr<auth::AuthState> auth_;
    std::unique_ptr<HttpDoor> door_;
    std::vector<int> noted_;
};

TEST_F(Door, ClaimAndPartsRetryOnceAndRefreshOnce) {
    struct Case {
        const char* what;
        std::vector<support::FakeReply> replies;
        bool refresh_ok;
        std::optional<std::string> data;  // dumped
        std::size_t requests;
    };
    // A 503 earns one more try and a 401 earns one refresh followed by one more try, so no row
    // goes past two requests. With 503 then 502 the second failure is final. A 409, a 429, a false
    // status and an unreadable body fail on the first request.
    const Case cases[] = {
        {"status true without data", {{.status = 200, .body = R"({"status":true})"}}, true, "null", 1},
        {"data kept as given", {ok("1")}, true, "1", 1},
        {"status false", {{.status = 200, .body = R"({"status":false})"}}, true, std::nullopt, 1},
        {"503 then good", {status(503), ok("{}")}, true, "{}", 2},
        {"503 twice", {status(503), status(502)}, true, std::nullopt, 2},
        {"409", {status(409)}, true, std::nullopt, 1},
        {"429 is a plain failure", {throttled("1")}, true, std::nullopt, 1},
        {"401, refresh, good", {status(401), ok("2")}, true, "2", 2},
        {"401 twice", {status(401), status(401)}, true, std::nullopt, 2},
        {"unreadable body", {{.status = 200, .body = "not json"}}, true, std::nullopt, 1},
        // Last: a refused refresh ends the sign-in.
        {"401, refresh refused", {status(401)}, false, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier row may have swapped the token for tok2, so each row starts again from tok.
        auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 7}}});
        for (const auto& reply : c.replies) platform_.reply("POST", claim_route, reply);
        // A refresh reply is queued just for the rows that start with a 401, so none is left over
        // to answer a later row.
        if (c.replies.front().status == 401) {
            if (c.refresh_ok) {
                platform_.reply("POST", refresh_route, 200, refreshed);
            } else {
                platform_.reply("POST", refresh_route, 400, R"({"status":false})");
            }
        }
        // The platform's record grows over all the rows, so a row's own requests are found by
        // subtracting the earlier count.
        const auto before = sent(claim_route).size();
        auto data = support::run_task(runtime_, door_->post("step", Json::object()));
        // Dumping the data keeps two outcomes apart: a true status without data gives the text
        // "null", while a failure gives no value.
        EXPECT_EQ(data ? std::optional<std::string>{data->dump()} : std::nullopt, c.data);
        const auto requests = sent(claim_route);
        ASSERT_EQ(requests.size() - before, c.requests);
        EXPECT_EQ(requests.back().body, R"({"machine_uid":"m-1","step":")" + step + R"("})");
        // Two requests after a 401 mean that a refresh came between them, so the last one must
        // carry the new token and not the old one.
        if (c.requests == 2 && c.replies.front().status == 401) {
            EXPECT_EQ(requests.back().header("authorization"), "Bearer tok2");
        }
    }
    EXPECT_TRUE(noted_.empty()) << "only tool calls report 429";
}

TEST_F(Door, PartGoesOnOnlyWhenAskedTo) {
    // The second reply is a success without a "go" field, and that is enough to stop: a missing
    // field counts as false.
    platform_.reply("POST", part_route, ok(R"({"go":true})")).reply("POST", part_route, ok("{}"));
    EXPECT_TRUE(support::run_task(runtime_, door_->part(part(1, "hi"))));
    EXPECT_FALSE(support::run_task(runtime_, door_->part(part(2, ""))));
    const auto requests = sent(part_route);
    ASSERT_EQ(requests.size(), 2U);
    // The door adds machine_uid and step after the part's own fields. The comparison is on the
    // text, so field order matters too.
    EXPECT_EQ(requests[0].body, R"({"seq":1,"text":"hi","machine_uid":"m-1","step":")" + step + R"("})");
}

TEST_F(Door, ToolCallsPollWaitAndGiveUp) {
    const std::string result = R"({"go":true,"result":{"text":"42"}})";
    const std::string pending = R"({"go":true,"pending":true})";
    struct Case {
        const char* what;
        std::vector<support::FakeReply> replies;
        std::vector<long> waits;
        const char* answer;
        std::size_t requests;
        seconds deadline = seconds{60};
    };
    // A pending reply or a 503 waits 1 s, and the fourth 503 ends the call. Retry-After 3 is
    // obeyed, 0 is raised to 1, a date becomes 5, and 30 fails at once although the deadline is 60
    // s away. With a 2 s deadline the first poll waits 1 s; another wait would end right at the
    // deadline, so the call times out after its second request without sleeping again.
    const Case cases[] = {
        {"pending three times", {ok(pending), ok(pending), ok(pending), ok(result)}, {1, 1, 1}, "42", 4},
        {"retry-after 3", {throttled("3"), ok(result)}, {3}, "42", 2},
        {"retry-after 30", {throttled("30")}, {}, "failed", 1},
        {"retry-after 0", {throttled("0"), ok(result)}, {1}, "42", 2},
        {"retry-after a date", {throttled("Wed, 21 Oct 2015 07:28:00 GMT"), ok(result)}, {5}, "42", 2},
        {"503 four times", {status(503), status(503), status(503), status(503)}, {1, 1, 1}, "failed", 4},
        {"pending two seconds before the deadline", {ok(pending), ok(pending)}, {1}, "timed out", 2, seconds{2}},
        {"no result text", {ok(R"({"go":true,"result":{"text":1}})")}, {}, "failed", 1},
        {"go false", {ok(R"({"go":false})")}, {}, "failed", 1},
        {"status false", {{.status = 200, .body = R"({"status":false})"}}, {}, "failed", 1},
        {"401, refresh, 401", {status(401), status(401)}, {}, "failed", 2},
    };
    std::size_t throttles = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& reply : c.replies) {
            platform_.reply("POST", call_route, reply);
            // Counted as the replies are queued, so the final check on noted_ follows the table
            // when rows are added.
            throttles += reply.status == 429 ? 1 : 0;
        }
        if (c.replies.front().status == 401) platform_.reply("POST", refresh_route, 200, refreshed);
        const auto before = sent(call_route).size();
        auto [answer, waits] = call(c.deadline);
        // The answer is reduced to one word so that the table can hold it; any alternative other
        // than an answer or a failure reads as "timed out".
        std::string word = std::visit(
            [](const auto& value) -> std::string {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, CallAnswer::Answer>) return value.text;
                if constexpr (std::is_same_v<T, CallAnswer::Failed>) return "failed";
                return "timed out";
            },
            answer.value);
        EXPECT_EQ(word, c.answer);
        EXPECT_EQ(waits, c.waits);
        const auto requests = sent(call_route);
        EXPECT_EQ(requests.size() - before, c.requests);
        EXPECT_EQ(requests.back().body, R"({"machine_uid":"m-1","step":")" + step +
                                            R"(","call":{"id":"c1","name":"lookup","input":{"q":1}}})");
    }
    // Each throttled reply was reported exactly once, four in this table, and the 503 and 401
    // replies were not reported.
    EXPECT_EQ(noted_, std::vector<int>(throttles, 429));
}

TEST_F(Door, SendsNothingOnceTheSignInMoved) {
    // The token is unchanged and just the user id differs from the 7 the door was made under, so
    // it is the identity that stops the door.
    auth::set_session(*auth_, auth::Session{.token = "tok", .user = {{"id", 8}}});
    EXPECT_FALSE(support::run_task(runtime_, door_->part(part(1, "x"))));
    auto [answer, waits] = call();
    EXPECT_TRUE(std::holds_alternative<CallAnswer::Failed>(answer.value));
    // Having no session at all must stop the door in the same way as another user's session.
    auth::set_session(*auth_, std::nullopt);
    EXPECT_FALSE(support::run_task(runtime_, door_->post("step", Json::object())));
    // This looks at every route, so it also shows that no refresh was tried.
    EXPECT_TRUE(platform_.requests().empty());
}

}  // namespace
}  // namespace corvane::agents::engine_step
