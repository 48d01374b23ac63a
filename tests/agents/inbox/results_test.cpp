// Result shares: the kind words, the repository name, the exact body, and
// the share against the fake platform with its refresh, its once-only log
// and its independence from the platform's 429 back-off.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/inbox/results/results.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "inbox_fixture.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::results {
namespace {

using testing::envelope;
using testing::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* share_path = "/api/corvane/chat/result";

// Builds a commit result from pairs of short sha and subject. The list is taken by value because
// the count is read from it before the loop goes through it.
ResultKind commits(std::vector<std::pair<std::string, std::string>> list) {
    ResultKind kind{.kind = ResultKind::Kind::commit, .commits = {}, .count = list.size()};
    // The full sha differs from the short one, "abc0" against "abc", so a body that carried the
    // wrong one would not match.
    for (auto& [short_sha, subject] : list)
        kind.commits.push_back(gitwatch::Commit{.sha = short_sha + "0", .short_sha = short_sha, .subject = local_secrets::scrubbed(subject), .at = ""});
    return kind;
}

// These pieces need neither a session nor the platform, so they are checked without the fixture.
TEST(ResultPieces, KindsNamesAndBodies) {
    EXPECT_EQ(parse_kind("commit"), ResultKind::Kind::commit);
    EXPECT_EQ(parse_kind("stage"), ResultKind::Kind::stage);
    // The word "tests" is known but refused with a message of its own, unlike the unknown words
    // below. Matching is exact: a capital letter or a trailing space is enough to miss.
    EXPECT_EQ(parse_kind("tests"), std::unexpected(std::string{tests_refused}));
    for (const char* other : {"Commit", "test", "stage ", ""})
        EXPECT_EQ(parse_kind(other), std::unexpected("unknown result kind " + std::string{other})) << other;

    // The name is the last part of the path, with a trailing slash ignored. The root and a path
    // ending in ".." have no usable name and give an empty string.
    EXPECT_EQ(repo_name("/work/repo"), "repo");
    EXPECT_EQ(repo_name("/work/repo/"), "repo");
    EXPECT_EQ(repo_name("/"), "");
    EXPECT_EQ(repo_name("/work/repo/.."), "");
    // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD. Left as it was, it
    // would make nlohmann's dump() throw when the body is written.
    EXPECT_EQ(repo_name("/work/r\xff"), "r\xEF\xBF\xBD");

    // A default kind is a stage, whose fact stays empty: the repository name passed in is not
    // sent.
    EXPECT_EQ(body("m-1", "s-1", 4, ResultKind{}, "repo").dump(),
              R"({"machine_uid":"m-1","sid":"s-1","invocation":4,"kind":"stage","fact":{}})");
    EXPECT_EQ(body("m-1", "s-1", 4, commits({{"abc", "one"}, {"def", "two"}}), "repo").dump(),
              R"({"machine_uid":"m-1","sid":"s-1","invocation":4,"kind":"commit","fact":{"count":2,"repo":"repo","commits":[{"short":"abc","subject":"one"},{"short":"def","subject":"two"}]}})");
}

class Share : public testing::InboxTest {
protected:
    // One session with invocation 4, the number the bodies carry, and one without any, for which
    // there is nothing to share.
    void SetUp() override {
        InboxTest::SetUp();
        sign_in();
        known_session("s-1", std::nullopt, 4);
        known_session("plain", std::nullopt);
    }
    std::expected<void, std::string> share_of(std::string sid, ResultKind kind) {
        return run(share(*app_, std::move(sid), std::move(kind)));
    }
};

// Having nothing to share counts as success and posts nothing: a session without an invocation, an
// empty commit list, nobody signed in. A session that is not known is an error instead.
TEST_F(Share, PostsTheBodyOrNothingWhenThereIsNothingToShare) {
    platform_.reply("POST", share_path, 200, envelope(nullptr));
    EXPECT_TRUE(share_of("s-1", commits({{"abc", "one"}})));
    auto requests = sent(share_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body,
              R"({"machine_uid":"m-1","sid":"s-1","invocation":4,"kind":"commit","fact":{"count":1,"repo":"repo","commits":[{"short":"abc","subject":"one"}]}})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");

    EXPECT_TRUE(share_of("plain", ResultKind{}));
    EXPECT_TRUE(share_of("s-1", commits({})));
    EXPECT_EQ(share_of("nobody", ResultKind{}), std::unexpected(std::string{"unknown session"}));
    // Signing out comes last, since afterwards no share could post and the cases above would prove
    // nothing.
    auth::set_session(auth(), std::nullopt);
    EXPECT_TRUE(share_of("s-1", ResultKind{}));
    EXPECT_EQ(sent(share_path).size(), 1u);
}

// Stage fails twice and logs once, commit fails and logs for itself, and the later stage success
// logs the recovery of stage only.
TEST_F(Share, FailuresLogOncePerKindAndSession) {
    auto& log = support::LogCapture::install();
    log.clear();
    // The replies are used in this order, one for each share below.
    platform_.reply("POST", share_path, 200, R"({"status":false})")
        .reply("POST", share_path, 403, R"({"error":"x"})")
        .reply("POST", share_path, 500)
        .reply("POST", share_path, 200, envelope(nullptr));
    EXPECT_EQ(share_of("s-1", ResultKind{}), std::unexpected(std::string{"refused (HTTP 200 OK)"}));
    // The platform's own error text takes the place of "refused" when the body has one.
    EXPECT_EQ(share_of("s-1", ResultKind{}), std::unexpected(std::string{"x (HTTP 403 Forbidden)"}));
    EXPECT_FALSE(share_of("s-1", commits({{"abc", "one"}})));
    EXPECT_TRUE(share_of("s-1", ResultKind{}));
    std::vector<std::string> shares;
    for (auto& message : log.take_messages())
        if (message.starts_with("agents: sharing")) shares.push_back(std::move(message));
    EXPECT_THAT(shares,
                ElementsAre("agents: sharing stage results for s-1 failed: refused (HTTP 200 OK)",
                            "agents: sharing commit results for s-1 failed: refused (HTTP 500 Internal Server Error)",
                            "agents: sharing stage results for s-1 recovered"));
}

// Each share may refresh the sign-in once. The first gets a 401 under t1 and succeeds under t2;
// the second gets a 401 under both t2 and t3 and gives up. Two posts each make four.
TEST_F(Share, OneRefreshAfter401) {
    store_refresh_token();
    refresh_to("t2");
    platform_.reply("POST", share_path, 401).reply("POST", share_path, 200, envelope(nullptr));
    EXPECT_TRUE(share_of("s-1", ResultKind{}));
    auto requests = sent(share_path);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer t2");

    refresh_to("t3");
    platform_.reply("POST", share_path, 401).reply("POST", share_path, 401);
    EXPECT_EQ(share_of("s-1", ResultKind{}), std::unexpected(std::string{"still unauthorized after refresh"}));
    EXPECT_EQ(sent(share_path).size(), 4u);
}

TEST_F(Share, NeitherWaitsForNorSetsTheBackOff) {
    auto& machine = app_->state<machine::MachineState>();
    platform_.reply("POST", share_path, 429, "");
    EXPECT_EQ(share_of("s-1", ResultKind{}), std::unexpected(std::string{"refused (HTTP 429 Too Many Requests)"}));
    // The 429 has not started a back-off for the machine's other calls.
    EXPECT_FALSE(machine.throttled_for());

    // Now the back-off is set by hand for 60 seconds, and the share must still go out at once.
    static_cast<void>(machine.note_status(429, {{"Retry-After", "60"}}));
    platform_.reply("POST", share_path, 200, envelope(nullptr));
    EXPECT_TRUE(share_of("s-1", ResultKind{}));
    EXPECT_EQ(sent(share_path).size(), 2u);
}

TEST_F(Share, APostUnderAnotherPersonSendsNothing) {
    // The context of the first sign-in is kept while another person signs in, as can happen
    // between the start of a share and its post.
    const auto before = auth().context();
    ASSERT_TRUE(before);
    sign_in(testing::owner + 1, "t9");
    const auto outcome = run(post_once(*app_, Json::object(), *before));
    // The failure comes back as text and not as Unauthorized, and it is found before any request
    // is made.
    EXPECT_EQ(outcome, std::unexpected(std::variant<Unauthorized, std::string>{"original sign-in is not active"}));
    EXPECT_THAT(sent(share_path), IsEmpty());
}

}  // namespace
}  // namespace corvane::agents::results
