// What the pages report to the platform or the supervisor about sessions:
// shared results and invocation answers against the fake platform with its
// token refresh, and start refusals against a recording supervisor.

#include <mutex>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/session/frame.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/commands/invocations/invocations.h"
#include "agents/engines/state.h"
#include "agents/inbox/inbox_fixture.h"
#include "framework/app.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::commands {
namespace {

using testing::envelope;
using testing::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* share_path = "/api/corvane/chat/result";
constexpr const char* accept_path = "/api/corvane/agent/invocation/accept";
constexpr const char* decline_path = "/api/corvane/agent/invocation/decline";

// Gives the share tests two sessions: one that carries an invocation and so has something to
// share, and one that has none.
class ShareCommandTest : public testing::InboxTest {
protected:
    void SetUp() override {
        InboxTest::SetUp();
        // The 4 comes back as "invocation":4 in the posted body. The session "plain" gets no such
        // number, which is why sharing for it succeeds without a request.
        known_session("s-1", std::nullopt, 4);
        known_session("plain", std::nullopt);
    }
    std::expected<void, std::string> share(std::string sid, std::string kind) {
        return run(agent_session_share_result(*app_, std::move(sid), std::move(kind)));
    }
};

TEST_F(ShareCommandTest, RefusalsAndNothingToShareSendNothing) {
    // "tests" has a refusal text of its own, while "Stage" falls through to the unknown kinds
    // because the match is case-sensitive.
    EXPECT_EQ(share("s-1", "tests").error(), "this computer never reports a test result it did not witness");
    EXPECT_EQ(share("s-1", "Stage").error(), "unknown result kind Stage");
    EXPECT_EQ(share("nobody", "stage").error(), unknown_session);
    // Nothing to share answers null, signed in or not.
    EXPECT_TRUE(share("plain", "stage"));
    EXPECT_TRUE(share("s-1", "commit"));  // not running: no commits recorded
    // Something to share while signed out is not reported as shared.
    EXPECT_EQ(share("s-1", "stage").error(), std::string{share_signed_out});
    // No reply was scripted up to here; this one check covers the six calls above, the successful
    // ones as well as the refused.
    EXPECT_THAT(sent(share_path), IsEmpty());
}

TEST_F(ShareCommandTest, AStageIsPostedAndARunOfFailuresIsLoggedOnce) {
    sign_in();
    auto& log = support::LogCapture::install();
    // Messages captured before this point must not count, since the end of the test compares the
    // complete list of sharing warnings.
    log.clear();
    platform_.reply("POST", share_path, 200, envelope(nullptr));
    EXPECT_TRUE(share("s-1", "stage"));
    auto posted = sent(share_path);
    ASSERT_EQ(posted.size(), 1u);
    // The session's invocation number from SetUp is sent along, and a stage without further data
    // still carries an empty object as its fact.
    EXPECT_EQ(posted[0].body, R"({"machine_uid":"m-1","sid":"s-1","invocation":4,"kind":"stage","fact":{}})");

    // With a refresh token stored, a 401 leads to a token refresh and a second post instead of an
    // immediate failure.
    store_refresh_token();
    for (int i = 0; i < 2; ++i) {
        refresh_to("t" + std::to_string(i + 2));
        // One share uses up both replies: the first 401 causes the refresh, the second answers the
        // retry with the new token. The rounds refresh to t2 and t3, so each one fails only after
        // a successful refresh.
        platform_.reply("POST", share_path, 401).reply("POST", share_path, 401);
        EXPECT_EQ(share("s-1", "stage").error(), "still unauthorized after refresh");
    }
    std::vector<std::string> warnings;
    for (const auto& message : log.take_messages())
        if (message.starts_with("agents: sharing")) warnings.push_back(message);
    // Two failed shares of the same kind and session leave a single warning, so a page that keeps
    // retrying does not fill the log.
    EXPECT_THAT(warnings, ElementsAre("agents: sharing stage results for s-1 failed: still unauthorized after refresh"));
}

class InvocationTest : public testing::InboxTest {
protected:
    std::expected<Json, std::string> accept(std::uint64_t id) { return run(agent_invocation_accept(*app_, id)); }
    std::expected<Json, std::string> decline(std::uint64_t id) { return run(agent_invocation_decline(*app_, id)); }
};

// Walks the platform's answers through accept, then checks how the accept and decline bodies
// differ.
TEST_F(InvocationTest, TheBodiesAndTheRepliesAsThePageGetsThem) {
    // Signed out, the command fails before it posts, so no reply has to be scripted for this call.
    EXPECT_EQ(accept(1).error(), "you are signed out");
    sign_in();
    const std::string long_error(300, 'e');
    // One scripted reply and what the page must receive for it, either the data or an error text.
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::expected<Json, std::string> want;
    };
    // A usable "error" word wins over the HTTP status: it is trimmed and cut to 200 characters, so
    // 300 become 200. A blank or absent one leaves the text to the status, with 403 and 404 worded
    // specially and others quoting the number. "status":false is a failure even with HTTP 200,
    // whereas a 200 whose body is not JSON counts as success with null.
    const Case cases[] = {
        {"data", 200, R"({"status":true,"data":{"session":5}})", Json{{"session", 5}}},
        {"no status", 200, R"({"data":[1]})", Json::array({1})},
        {"not JSON", 200, "<html>", Json(nullptr)},
        {"refused with a word", 200, R"({"status":false,"error":"  taken  "})", std::unexpected(std::string{"taken"})},
        {"refused bare", 200, R"({"status":false})", std::unexpected(std::string{"the request could not be updated (HTTP 200)"})},
        {"long error", 409, Json{{"error", long_error}}.dump(), std::unexpected(long_error.substr(0, 200))},
        {"blank error", 403, R"({"error":"  "})", std::unexpected(std::string{"that request is not yours to decide"})},
        {"not registered", 404, "", std::unexpected(std::string{"this computer is not registered yet"})},
        {"server", 500, "", std::unexpected(std::string{"the request could not be updated (HTTP 500)"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_.reply("POST", accept_path, c.status, c.body);
        // This is 2^64 - 1, the largest id the parameter can hold. Passing it through a signed
        // integer or a double on the way to the body would change its digits.
        EXPECT_EQ(accept(18446744073709551615ULL), c.want);
    }
    const auto posted = sent(accept_path);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().body, R"({"id":18446744073709551615,"machine_uid":"m-1"})");
    EXPECT_EQ(posted.back().header("Authorization"), "Bearer t1");

    platform_.reply("POST", decline_path, 200, envelope(nullptr));
    EXPECT_EQ(decline(7), Json(nullptr));
    // A decline sends the id alone; the machine_uid belongs to accept.
    EXPECT_EQ(sent(decline_path).back().body, R"({"id":7})");
}

TEST_F(InvocationTest, OneRefreshAfter401) {
    sign_in();
    store_refresh_token();
    refresh_to("t2");
    // The 401 is spent on the refresh, and the 403 that answers the retry is final and worded as
    // in the table above.
    platform_.reply("POST", decline_path, 401).reply("POST", decline_path, 403);
    EXPECT_EQ(decline(7).error(), "that request is not yours to decide");
    const auto posted = sent(decline_path);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].header("Authorization"), "Bearer t2");

    refresh_to("t3");
    platform_.reply("POST", decline_path, 401).reply("POST", decline_path, 401);
    EXPECT_EQ(decline(7).error(), "your session expired — sign in again");
    // The count includes the two posts of the first decline: 2 + 2 = 4. A third try after the
    // second 401 would make it 5.
    EXPECT_EQ(sent(decline_path).size(), 4u);
}

// Puts a recording supervisor behind the page's refusal command. The mutex guards the list because
// the hook may run on a different thread from the test body.
class StartRefusedTest : public testing::InboxTest {
protected:
    // The 1 and 9 are the group and agent, the same as in the binding of the roster test. Epoch 3
    // is the default because the recording supervisor accepts no other.
    std::expected<void, std::string> refused(std::string reason, std::uint64_t epoch = 3) {
        return run(agent_start_refused(*app_, 1, 9, epoch, std::move(reason)));
    }
    void record_refusals() {
        session_neighbours(*app_).note_page_refusal = [this](framework::App&, const PageRefusal& refusal) {
            std::lock_guard lock{mutex_};
            // The refusal is stored before the epoch is judged, so one with a stale epoch is still
            // found in the list although the page is told the agent is not current.
            noted_.push_back(refusal);
            return refusal.ownership_epoch == 3;
        };
    }
    // Returns a copy, so the test can read it without holding the lock.
    std::vector<PageRefusal> noted() {
        std::lock_guard lock{mutex_};
        return noted_;
    }

    std::mutex mutex_;
    std::vector<PageRefusal> noted_;
};

TEST_F(StartRefusedTest, OnlyThePagesFiveWordsAreRecorded) {
    EXPECT_EQ(refused("folder").error(), std::string{agent_not_current});  // no supervisor runs
    record_refusals();
    // The words must match exactly: a capital, a trailing space, a word that is not the page's to
    // use and an empty one are each turned away before the supervisor hears of them.
    for (const char* word : {"Signed_out", "signed_out ", "quota", ""}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(refused(word).error(), std::string{not_a_page_refusal});
    }
    EXPECT_THAT(noted(), IsEmpty());

    sign_in();
    EXPECT_TRUE(refused("folder"));
    EXPECT_TRUE(refused("signed_out"));  // no binding: no roster
    EXPECT_EQ(refused("adapter", 4).error(), std::string{agent_not_current});
    const auto seen = noted();
    // Three, not two: the "adapter" refusal with epoch 4 reached the supervisor, which answered
    // false.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].reason, supervisor::Reason::folder);
    EXPECT_EQ(seen[1].reason, supervisor::Reason::signed_out);
    EXPECT_EQ(seen[1].roster, std::nullopt);
    EXPECT_EQ(seen[2].ownership_epoch, 4u);
}

TEST_F(StartRefusedTest, ASignedOutAccountComesWithTheAccountsOfOnePayer) {
    record_refusals();
    sign_in();
    profiles::AgentBinding binding;
    // Epoch, group and agent have to equal what refused() sends, otherwise no roster could be
    // found for the refusal.
    binding.ownership_epoch = 3;
    binding.origin = platform_.origin();
    binding.owner = testing::owner;
    binding.group = 1;
    binding.agent = 9;
    binding.engine = "claude-agent";
    binding.profile = "main";
    for (const char* backup : {"direct", "gateway"})
        binding.fallbacks.push_back({.follow = std::nullopt, .engine = "claude-agent", .profile = backup});
    app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) { registry.agent_bindings.push_back(binding); });
    engines::Provider gateway;
    gateway.kind = engines::ProviderKind::third_party;
    gateway.host = "llm.example.net";
    engines::EngineReadiness claude;
    claude.id = engines::EngineId::claude;
    // "main" and "gateway" share a third-party provider and "direct" has none, so two of the three
    // accounts have the same payer.
    for (const auto& [id, word, third] : {std::tuple{"main", "yes", true}, {"direct", "yes", false}, {"gateway", "no", true}}) {
        engines::ProfileReadiness row;
        row.id = id;
        // value() throws on an unknown word, so a typing error here fails the test at once.
        row.signed_in.state = engines::signed_in_state_words.from_word(word).value();
        row.ready = true;
        if (third) row.provider = gateway;
        claude.profiles.push_back(std::move(row));
    }
    app_->state<engines::EnginesState>().engines.with([&](auto& rows) { rows.push_back(std::move(claude)); });

    ASSERT_TRUE(refused("signed_out"));
    ASSERT_TRUE(refused("binding"));
    const auto seen = noted();
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].roster);
    // The primary comes first and "direct" is left out because its payer differs from that of
    // "main". "gateway" stays in although it is signed out, as the roster reports the state and
    // does not filter by it.
    EXPECT_THAT(*seen[0].roster, ElementsAre(RosterEntry{"claude-agent", "main", "yes"}, RosterEntry{"claude-agent", "gateway", "no"}));
    // A refusal for another reason than a signed-out account carries no roster, even though the
    // binding has one.
    EXPECT_EQ(seen[1].roster, std::nullopt);
}

}  // namespace
}  // namespace corvane::agents::commands
