// A fetched value in what a turn leaves behind: the engine's title, the
// agent's commit subjects, the private lane's answer and a failure's
// detail are kept hidden in the state every summary, result and lane record
// is made from; a reply taken after the grant ended still hides it.

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "agents/disk/gitwatch/gitwatch.h"
#include "agents/inbox/results/results.h"
#include "agents/personal_jobs/replies.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/tools.h"
#include "session_turn_end_fixture.h"
#include "support/git_repo.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view value = "sk-live-42-Qm7Zt";

Json update(Json body) { return Json{{"update", std::move(body)}}; }
Json message(std::string text) {
    return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}});
}

class TurnSecretsTest : public TurnEndTest {
protected:
    void SetUp() override { local_secrets::released::end_all(); }
    void TearDown() override {
        TurnEndTest::TearDown();
        local_secrets::released::end_all();
    }
    // As the tool server does once the platform released the value.
    void fetched(const std::string& sid) { local_secrets::SecretsState{"/nonexistent"}.remember(sid, value); }
};

TEST_F(TurnSecretsTest, EngineTextHoldingAValueIsKeptHidden) {
    const std::string v{value};
    support::GitRepo repo;
    const auto base = repo.commit("base");
    start({{"prompts",
            {{{"steps",
               {update({{"sessionUpdate", "session_info_update"}, {"title", "Rotate " + v}}),
                message("done: the key is " + v)}}}}}},
          [&](SessionSetup& setup) {
              setup.cwd = repo.path();
              setup.git = gitwatch::Git::resolve({{"PATH", "/usr/bin:/bin"}, {"HOME", repo.root().string()}});
              setup.start_head = base;
          });
    fetched(session->sid);
    repo.commit("deploy with " + v);
    run_taken(text("rotate it"), owner_input("u-1"));

    const auto summary = session->summary();
    EXPECT_EQ(summary.title, "Rotate [secret hidden]");
    ASSERT_EQ(summary.commits.size(), 1u);
    EXPECT_EQ(summary.commits[0].at("subject"), "deploy with [secret hidden]");
    // The summary every list, report and agents/index.json is written from.
    EXPECT_THAT(write_summary(summary).value(), Not(HasSubstr(v)));
    for (const auto& changed : sink->changes()) EXPECT_THAT(to_json(changed).dump(), Not(HasSubstr(v)));

    // The "chat/result" fact of the commits.
    ASSERT_EQ(sink->results().size(), 1u);
    const auto fact = results::fact(sink->results()[0], "repo").dump();
    EXPECT_THAT(fact, HasSubstr("deploy with [secret hidden]"));
    EXPECT_THAT(fact, Not(HasSubstr(v)));

    // The lane's answer, as its record file and "desktop/my-agent/result" take it.
    ASSERT_EQ(sink->owner_completions().size(), 1u);
    const auto final = personal_jobs::final_of(sink->owner_completions()[0], "codex", "job-1");
    EXPECT_EQ(final.text, "done: the key is [secret hidden]");

    // A failure's detail quoting the adapter.
    session->fail("session/new failed: bad key " + v + " (-32603)");
    EXPECT_EQ(session->summary().detail, "session/new failed: bad key [secret hidden] (-32603)");
}

constexpr std::string_view pin = "4242";

// A value under 8 bytes is hidden in its own session's text alone, so what
// the session keeps and says outside its stream is scrubbed as its text: the
// title, a commit subject, the lane's answer and a failure's detail.
TEST_F(TurnSecretsTest, TheSessionsOwnShortValueIsHiddenInAllItSays) {
    const std::string p{pin};
    support::GitRepo repo;
    const auto base = repo.commit("base");
    start({{"prompts",
            {{{"steps",
               {update({{"sessionUpdate", "session_info_update"}, {"title", "Pin " + p}}),
                message("the pin is " + p)}}}}}},
          [&](SessionSetup& setup) {
              setup.cwd = repo.path();
              setup.git = gitwatch::Git::resolve({{"PATH", "/usr/bin:/bin"}, {"HOME", repo.root().string()}});
              setup.start_head = base;
          });
    local_secrets::SecretsState{"/nonexistent"}.remember(session->sid, pin);
    repo.commit("set pin " + p);
    run_taken(text("the pin?"), owner_input("u-1"));

    const auto summary = session->summary();
    EXPECT_EQ(summary.title, "Pin [secret hidden]");
    ASSERT_EQ(summary.commits.size(), 1u);
    EXPECT_EQ(summary.commits[0].at("subject"), "set pin [secret hidden]");
    ASSERT_EQ(sink->owner_completions().size(), 1u);
    EXPECT_EQ(personal_jobs::final_of(sink->owner_completions()[0], "codex", "job-1").text,
              "the pin is [secret hidden]");
    session->fail("bad pin " + p + " (-32603)");
    EXPECT_EQ(session->summary().detail, "bad pin [secret hidden] (-32603)");
}

// The usage the session keeps and the pages show: a member named like an
// identifier inside the update's meta is the engine's text, not the
// update's own.
TEST_F(TurnSecretsTest, AUsageUpdatesMetaHidesTheSessionsOwnValue) {
    const std::string p{pin};
    start({{"prompts",
            {{{"steps",
               {update({{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 10},
                        {"_meta", {{"id", p}, {"note", "pin " + p}}}})}}}}}});
    local_secrets::SecretsState{"/nonexistent"}.remember(session->sid, pin);
    run_taken(text("the pin?"), owner_input("u-1"));
    ASSERT_TRUE(session->summary().usage);
    EXPECT_EQ(session->summary().usage->at("meta"), (Json{{"id", "[secret hidden]"}, {"note", "pin [secret hidden]"}}));
}

TEST_F(TurnSecretsTest, ASubjectCutInsideAValueShowsNoPartOfIt) {
    fetched("s1");
    const std::string sha(40, 'a');
    const std::string words(gitwatch::subject_chars - 5, 'w');
    const auto read = gitwatch::parse_log("s1", sha + "\x1f" + words + std::string{value} + "\x1f" "2026-01-01\n");
    ASSERT_EQ(read.commits.size(), 1u);
    EXPECT_EQ(read.commits[0].subject, words + "[secr");
}

// Sign-out revokes every grant before it closes the sessions: a turn that
// ends in between still replies with its values hidden.
TEST_F(TurnSecretsTest, AReplyMadeAfterTheGrantsWereRevokedHidesTheValue) {
    const std::string v{value};
    const auto go = folder.path() / "go";
    start({{"prompts", {{{"steps", {message("the key is " + v), {{"wait", {{"file", go.string()}}}}}}}}}});
    fetched(session->sid);
    ASSERT_TRUE(Session::prompt_from(session, text("show it"), request(7)));
    ASSERT_TRUE(support::wait_until([&] { return prompts() == 1; }));

    static_cast<void>(local_secrets::SecretsState{"/nonexistent"}.end_all());
    support::write_file(go, "");
    ASSERT_TRUE(support::wait_until([&] { return !sink->replies().empty(); }));
    EXPECT_EQ(sink->replies()[0].text, "the key is [secret hidden]");
    // The turn was the session's last hold here: its values go with it.
    EXPECT_TRUE(support::wait_until([&] { return local_secrets::scrub(v) == v; }));
}

// The text of each chunk line the pump journalled, "|" for a turn's end.
std::vector<std::string> streamed(const std::vector<journal::JournalLine>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.kind == "turn_end") out.emplace_back("|");
        if (line.kind != "update" || line.payload.value("sessionUpdate", "") != "agent_message_chunk") continue;
        out.push_back(line.payload.at("content").at("text").get<std::string>());
    }
    return out;
}

// The pump scrubs its stream: a value cut across chunks never shows, and
// what it holds at the turn's end is shown before the turn's end is
// journalled, whole when it cannot begin a value.
TEST_F(TurnSecretsTest, ThePumpShowsWhatItsStreamHoldsBeforeTheTurnsEnd) {
    const std::string v{value};
    start({{"prompts", {{{"steps", {message("key: " + v.substr(0, 9)), message(v.substr(9) + " done"), message("this")}}}}}});
    fetched(session->sid);
    run_taken(text("show it"), owner_input("u-1"));
    EXPECT_EQ(streamed(sink->lines()), (std::vector<std::string>{"key: ", "[secret hidden] done", "thi", "s", "|"}));
}

// Sign-in required journals the turn's end before the pump has drained:
// the stream's held start is still the pump's, and at the pump's end it
// shows as the marker, never in clear.
TEST_F(TurnSecretsTest, AValueHeldWhenSignInEndsTheTurnNeverShows) {
    const std::string v{value};
    start({{"prompts",
            {{{"steps", {message("key: " + v.substr(0, 9)), {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}}}}}});
    fetched(session->sid);
    run_taken(text("r7"), request(7));
    // The held state ends with the pump, when the session goes.
    end_session();
    const auto all = streamed(sink->lines());
    EXPECT_NE(std::ranges::find(all, "[secret hidden]"), all.end());
    for (const auto& line : sink->lines()) EXPECT_THAT(to_json(line).dump(), Not(HasSubstr(v.substr(0, 9))));
}

}  // namespace
}  // namespace corvane::agents::session::testing
