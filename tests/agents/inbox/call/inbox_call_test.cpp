// The desktop-API call helpers against the fake platform: the reading of
// answers, the owner check, the one refresh after 401, and the once-only log.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/inbox/call/call.h"
#include "agents/inbox/inbox_fixture.h"
#include "auth/state.h"
#include "net/http_client.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::inbox {
namespace {

using testing::envelope;
using testing::Json;
using testing::owner;
using Kind = PostErrorKind;

constexpr const char* reply_path = "/api/corvane/desktop/agent/reply";

// The body's error_status counts only when the body also says status false, and of the values
// tried only 409 and 410 change the kind; the PostError still records the HTTP status, 200. A 401
// is decided before the body is looked at. An `error` that is no string, such as 3, is replaced by
// "refused".
TEST(ResponseError, ReadsStatusAndEnvelope) {
    struct Case {
        const char* name;
        int status;
        Json body;
        // None means that the answer is no error.
        std::optional<PostError> want;
    };
    const Case cases[] = {
        {"2xx without status", 204, nullptr, std::nullopt},
        {"status true", 200, Json{{"status", true}}, std::nullopt},
        {"status not a boolean", 200, Json{{"status", "no"}}, std::nullopt},
        {"refused under 200", 200, Json{{"status", false}}, PostError{Kind::other, "refused (HTTP 200 OK)", 200}},
        {"409 in the body", 200, Json{{"status", false}, {"error", "x"}, {"error_status", 409}},
         PostError{Kind::conflict, "x (HTTP 409)", 200}},
        {"410 in the body", 200, Json{{"status", false}, {"error", "x"}, {"error_status", 410}},
         PostError{Kind::gone, "x (HTTP 410)", 200}},
        {"403 in the body is not looked at", 200, Json{{"status", false}, {"error_status", 403}},
         PostError{Kind::other, "refused (HTTP 200 OK)", 200}},
        {"410 in the body without status false", 200, Json{{"error_status", 410}}, std::nullopt},
        {"401 whatever the body", 401, Json{{"status", true}}, PostError{Kind::unauthorized, "", 401}},
        {"403", 403, Json{{"error", "x"}}, PostError{Kind::not_here, "x (HTTP 403)", 403}},
        {"410", 410, nullptr, PostError{Kind::gone, "refused (HTTP 410)", 410}},
        {"409", 409, Json{{"error", "busy"}}, PostError{Kind::conflict, "busy (HTTP 409)", 409}},
        {"404", 404, Json{{"error", "nope"}}, PostError{Kind::other, "nope (HTTP 404 Not Found)", 404}},
        {"500 without body", 500, nullptr, PostError{Kind::other, "refused (HTTP 500 Internal Server Error)", 500}},
        {"429", 429, nullptr, PostError{Kind::other, "refused (HTTP 429 Too Many Requests)", 429}},
        {"unknown code", 599, Json{{"error", 3}}, PostError{Kind::other, "refused (HTTP 599 <unknown status code>)", 599}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(response_error(c.status, c.body), c.want);
    }
}

// Under a 2xx status, a body that is empty, is no JSON or is no object still counts as success,
// with null as its data. A caller must therefore be ready for null.
TEST(ResponseError, ReadGivesDataOrNull) {
    struct Case {
        int status;
        std::string body;
        Json data;
    };
    const Case cases[] = {
        {200, "", nullptr},
        {200, "not json", nullptr},
        {201, R"({"status":true})", nullptr},
        {200, R"({"status":true,"data":{"a":1}})", Json{{"a", 1}}},
        {200, R"([1,2])", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto outcome = read(net::HttpResponse{.status = c.status, .headers = {}, .body = c.body});
        ASSERT_TRUE(outcome);
        EXPECT_EQ(*outcome, c.data);
    }
}

// The code in brackets is kept while the words before it are replaced. The three kinds in the loop
// stay queued for another attempt, because a new sign-in or a later try may still get them
// through.
TEST(Classify, DropsOnlyWhatCanNeverBeTaken) {
    using outbox::AttemptOutcome;
    EXPECT_EQ(classify({Kind::not_here, "x (HTTP 403)"}), AttemptOutcome::dropped("no longer on this computer (HTTP 403)"));
    EXPECT_EQ(classify({Kind::gone, "x (HTTP 410)"}),
              AttemptOutcome::dropped("the server no longer accepts it (HTTP 410)"));
    for (auto kind : {Kind::unauthorized, Kind::conflict, Kind::other})
        EXPECT_EQ(classify({kind, "x"}), AttemptOutcome::retry());
}

class Calls : public testing::InboxTest {
protected:
    // An `owner` of nullopt stands for work whose sign-in is not known. The parameter hides the
    // constant of the same name.
    CallOutcome post(std::optional<session::AgentProvenance> owner, Json body = Json{{"a", 1}}) {
        auto& app = *app_;
        // with_refresh is given a function and not a started call, since it may have to post a
        // second time after the refresh. The body and the owner are captured by value, so both
        // attempts send the same.
        return run(with_refresh(app, [&app, owner, body] {
            return post_once(post_limit, app, "desktop/agent/reply", body, owner);
        }));
    }
};

TEST_F(Calls, PostsTheBodyUnchangedForItsOwner) {
    sign_in();
    platform_.reply("POST", reply_path, 200, envelope(Json{{"ok", 1}}));
    // "z" ahead of "a" and the unescaped é would show any sorting or escaping on the way out.
    const auto outcome = post(source(), Json{{"z", 1}, {"a", "é"}});
    ASSERT_TRUE(outcome) << to_message(outcome.error());
    EXPECT_EQ(*outcome, (Json{{"ok", 1}}));
    const auto requests = sent(reply_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"z":1,"a":"é"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(Calls, WorkOfNobodyOrSomebodyElseIsNotSent) {
    struct Case {
        const char* name;
        std::optional<session::AgentProvenance> owner;
        PostError want;
    };
    auto elsewhere = source();
    elsewhere.origin = "https://elsewhere.test";
    // The kinds differ because of what classify makes of them: work without a known sign-in is
    // not_here and gets dropped, while work of another user or origin is `other` and is retried,
    // as that person may sign in again.
    const Case cases[] = {
        {"no provenance", std::nullopt, {Kind::not_here, "original sign-in is unknown"}},
        {"another user", source(3, owner + 1), {Kind::other, "original sign-in is not active"}},
        {"another origin", elsewhere, {Kind::other, "original sign-in is not active"}},
    };
    sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = post(c.owner);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.want);
    }
    auth::set_session(auth(), std::nullopt);
    EXPECT_EQ(post(source()).error(), (PostError{Kind::other, "sign in to choose or start an agent account"}));
    // Holds for the signed-out call and the three cases before it: each was refused before
    // anything went out, with no refresh tried either.
    EXPECT_THAT(platform_.requests(), ::testing::IsEmpty());
}

TEST_F(Calls, OneRefreshAfter401ThenOneMoreAttempt) {
    // The refresh needs a stored token; sign_in alone gives the session just the access token
    // "old".
    store_refresh_token();
    sign_in(owner, "old");
    // The replies are used in the order given, the 401 for the old token and the 200 for the
    // attempt after the refresh.
    platform_.reply("POST", reply_path, 401, "").reply("POST", reply_path, 200, envelope(nullptr));
    refresh_to("new");
    const auto outcome = post(source());
    ASSERT_TRUE(outcome) << to_message(outcome.error());
    const auto requests = sent(reply_path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer old");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer new");

    // A second 401 stays unauthorized; a failed refresh says why.
    platform_.reply("POST", reply_path, 401, "").reply("POST", reply_path, 401, "");
    refresh_to("newer");
    EXPECT_EQ(post(source()).error(), (PostError{Kind::unauthorized, "", 401}));
    platform_.reply("POST", reply_path, 401, "");
    platform_.reply("POST", "/api/refresh_token", 500, "");
    EXPECT_EQ(post(source()).error().message, "token refresh failed: refresh failed (HTTP 500 Internal Server Error)");
}

TEST_F(Calls, NoAnswerIsUnreachable) {
    sign_in();
    platform_.reply("POST", reply_path, support::FakeReply{.status = 200, .body = {}, .hang = true});
    auto& app = *app_;
    // Calls post_once directly to give it a limit of 200 ms; the reply hangs, so that limit is
    // what ends the call.
    const auto outcome = run(post_once(std::chrono::milliseconds{200}, app, "desktop/agent/reply", Json::object(), source()));
    EXPECT_EQ(outcome.error(), (PostError{Kind::unreachable, "could not reach Corvane"}));
}

// Both wire and post_wire ask for the session at the time of the call and fail with the same error
// while nobody is signed in.
TEST_F(Calls, WiresAndGetsTakeTheCurrentSignIn) {
    auto& app = *app_;
    EXPECT_EQ(wire(app).error(), (PostError{Kind::other, "signed out"}));
    EXPECT_EQ(run(post_wire(app, "x", Json::object(), post_limit)).error(), (PostError{Kind::other, "signed out"}));
    sign_in();
    const auto got = wire(app);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->token, "t1");
    EXPECT_EQ(got->api_origin, platform_.origin());
    EXPECT_EQ(got->machine_uid, testing::machine_uid);
    platform_.reply("GET", "/api/corvane/desktop/agent/inbox", 200, envelope(Json{{"n", 2}}));
    const auto outcome =
        run(get_once(app, platform_.origin() + "/api/corvane/desktop/agent/inbox?machine_uid=m-1", post_limit));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (Json{{"n", 2}}));
}

TEST_F(Calls, ARunOfFailuresLogsOnceAndItsEndOnce) {
    auto& log = support::LogCapture::install();
    log.clear();
    // The message is empty, as it is for a real 401, so the words in the log come from the kind.
    const CallOutcome failed = std::unexpected(PostError{Kind::unauthorized, ""});
    // A success with no failure before it logs nothing. After it, three failures give one line,
    // and the first success after those gives "recovered"; the second success is silent again.
    // Each label keeps its own run, so the turn ack logs its failure although the reply post is
    // already failing, and it gets no second line because it does not succeed here.
    note(*app_, "reply post", Json(nullptr));
    for (int i = 0; i < 3; ++i) note(*app_, "reply post", failed);
    note(*app_, "turn ack", failed);
    note(*app_, "reply post", Json(nullptr));
    note(*app_, "reply post", Json(nullptr));
    EXPECT_THAT(log.take_messages(), ::testing::ElementsAre("agents: reply post failed: still unauthorized after refresh",
                                                            "agents: turn ack failed: still unauthorized after refresh",
                                                            "agents: reply post recovered"));
}

}  // namespace
}  // namespace corvane::agents::inbox
