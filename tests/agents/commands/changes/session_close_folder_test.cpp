// Closing sessions and adding folders to them against the real agents and
// sign-in states: live sessions over the scripted adapter, refresh
// successors in the refresh store, interrupted sessions in the index file,
// and the agent list read from the fake platform.

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/accounts/commands/account_neighbours.h"
#include "agents/commands/session/frame.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/queue/store/refresh_store.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "session_changes_fixture.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using testing::boxed;
using testing::envelope;
using testing::Json;
using ::testing::ElementsAre;

// Initialised before main, because GoogleTest environments have to be registered before the tests
// are run. The reference itself is never read, hence maybe_unused.
[[maybe_unused]] auto& display_environment = support::add_display_environment();

// Answers are checked against separate evidence: the live session's own state, the saved index
// file and the agents recorded by the replaced stop notice.
class CloseCommandTest : public testing::SessionChangesTest {
protected:
    void SetUp() override {
        SessionChangesTest::SetUp();
        // Installed after the base SetUp because it needs app_. The mutex is there because a
        // command may call this from a runtime thread while the test thread reads the list.
        account_neighbours(*app_).mark_stopped = [this](framework::App&, std::uint64_t agent) {
            std::lock_guard lock{mutex_};
            stopped_.push_back(agent);
        };
    }
    std::expected<session::SessionSummary, std::string> close(const std::string& sid) {
        return *run(boxed(agent_session_close(*app_, sid)));
    }
    std::vector<std::uint64_t> stopped() {
        std::lock_guard lock{mutex_};
        return stopped_;
    }
    // Parses the file afresh on each call, so successive rounds see what the latest close saved. A
    // missing row gives null instead of throwing.
    Json saved_entry(const std::string& sid) const {
        const auto file = Json::parse(support::read_file(data_.path() / "agents" / "index.json"));
        for (const auto& entry : file.at("sessions"))
            if (entry.at("sid") == sid) return entry;
        return nullptr;
    }

    std::mutex mutex_;
    std::vector<std::uint64_t> stopped_;
};

TEST_F(CloseCommandTest, AReplacedSessionClosesItsSuccessor) {
    support::AdapterScenario source{scenario_json()};
    support::AdapterScenario successor{scenario_json()};
    auto old = start("old", source);
    auto next = start("new", successor);
    // Without this record "old" and "new" are unrelated live sessions, and closing "old" would
    // have no reason to touch the other.
    auto saved = agents().refresh->with_store([](refresh_store::Store& store) {
        return store.commit([](refresh_store::Data& data) {
            refresh_store::Operation operation;
            operation.operation = "op-1";
            operation.source_sid = "old";
            operation.target_sid = "new";
            operation.phase = "complete";
            data.operations.push_back(std::move(operation));
        });
    });
    ASSERT_TRUE(saved) << saved.error();

    auto answer = close("old");
    ASSERT_TRUE(answer) << answer.error();
    // The answer carries the successor's sid, so a caller that asked about "old" learns which
    // session was closed.
    EXPECT_EQ(answer->sid, "new");
    EXPECT_EQ(answer->state, session::State::exited);
    EXPECT_EQ(answer->stop, std::nullopt);  // a work item's session ends without a stop fact
    EXPECT_EQ(next->state(), session::State::exited);
    EXPECT_TRUE(session::is_live(old->state()));
    EXPECT_TRUE(stopped().empty());
}

TEST_F(CloseCommandTest, AnAgentsRunningSessionStopsForItsOwnerAndTellsTheSupervisor) {
    sign_in();
    support::AdapterScenario adapter{scenario_json()};
    start("a-1", adapter, testing::agent_anchor, source());

    auto answer = close("a-1");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->state, session::State::exited);
    // Equality covers the empty value as well: an owner's stop carries a reason and nothing more.
    EXPECT_EQ(answer->stop, (session::StopFact{.reason = "owner", .value = std::nullopt}));
    EXPECT_THAT(stopped(), ElementsAre(9u));
}

TEST_F(CloseCommandTest, AnInterruptedAgentSessionIsStoppedOnRecordOnly) {
    sign_in();
    index("gone", testing::agent_anchor, source(), "failed");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto answer = close("gone");
        ASSERT_TRUE(answer) << answer.error();
        // The fact writes no "value" when it has none.
        EXPECT_EQ(session::to_json(*answer).at("stop"), (Json{{"reason", "owner"}}));
        EXPECT_EQ(answer->detail, std::string{interrupted_stopped});
        const auto entry = saved_entry("gone");
        ASSERT_TRUE(entry.is_object());
        // The saved row is compared as a whole object, so an extra key in the stop fact would fail
        // the test too.
        EXPECT_EQ(entry.at("stop"), (Json{{"reason", "owner"}}));
    }
    // One notice per round: closing a session already stopped on record does not silence the
    // supervisor call.
    EXPECT_THAT(stopped(), ElementsAre(9u, 9u));

    // Only an agent's session is stopped on record; a sid nobody knows is
    // refused before any lookup.
    index("done", testing::item_anchor);
    EXPECT_EQ(close("done").error(), unknown_session);
    EXPECT_EQ(close("nobody").error(), unknown_session);
    // Done last, because the earlier closes depend on the first user's sign-in.
    sign_in(testing::owner + 1, "t2");
    EXPECT_EQ(close("gone").error(), other_sign_in);
}

// An added folder is followed through three places: the resume request the adapter received, the
// session's summary and the "folders" lines of its journal.
class AddFolderTest : public testing::SessionChangesTest {
protected:
    std::expected<session::SessionSummary, std::string> add(const std::string& sid, const std::string& path) {
        return *run(boxed(agent_session_add_folder(*app_, sid, path)));
    }
    // A folder recorded through the repository picker.
    std::filesystem::path recorded(const std::string& name) {
        // The parent is resolved before the name is joined, since canonical needs an existing path
        // and the folder is not made yet. Tests compare these strings with what the engine
        // receives, so a symlink in the temporary path must not remain.
        auto folder = std::filesystem::canonical(extra_.path()) / name;
        std::filesystem::create_directories(folder);
        agents().repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(folder, 1)); });
        return folder;
    }
    std::vector<Json> resumes(const support::AdapterScenario& adapter) const {
        std::vector<Json> out;
        // Transcript lines without a "received" key fall back to an empty string and are skipped.
        // The result keeps the order in which the adapter got the requests.
        for (const auto& line : adapter.transcript())
            if (line.value("received", "") == "session/resume") out.push_back(line.at("params"));
        return out;
    }
    // Makes the platform list a single agent, number 9. Keys in extra overwrite those of the base
    // row, and each call starts from that base, so a change made by one call does not carry over
    // to the next.
    void list_agent(Json extra = Json::object()) {
        Json row{{"id", 9}, {"is_owner", true}, {"owner", {{"id", testing::owner}}}, {"engine", "codex"},
                 {"ownership_epoch", 3}, {"persona", {{"workdir", "repository"}}}};
        row.update(extra);
        platform_.set_default_reply(
            support::FakeReply{.status = 200, .body = envelope(Json{{"agents", Json::array({row})}})});
    }

    support::TempDir extra_{"corvane-add-folder"};
};

TEST_F(AddFolderTest, TwoConcurrentAddsReachTheEngineInArrivalOrder) {
    // The adapter holds back its answer to a resume until it gets "_test/go", which lets the
    // second add arrive while the first is still unanswered.
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"until", "_test/go"}, {"result", Json::object()}}}})};
    auto live = start("s", adapter);
    const auto first = recorded("one");
    const auto second = recorded("two");

    auto one = support::start(runtime(), agent_session_add_folder(*app_, "s", first.string()));
    // Waiting for the first resume to reach the adapter fixes the arrival order. Starting both
    // adds at once would let either be first.
    ASSERT_TRUE(support::wait_until([&] { return resumes(adapter).size() == 1; }));
    auto two = support::start(runtime(), agent_session_add_folder(*app_, "s", second.string()));
    // One notification for each of the two resumes, so both adds can finish.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(live->cx()->notify("_test/go", Json::object()));

    auto answer_one = one.get();
    ASSERT_TRUE(answer_one) << answer_one.error();
    auto answer_two = two.get();
    ASSERT_TRUE(answer_two) << answer_two.error();
    const auto sent = resumes(adapter);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("additionalDirectories"), Json::array({first.string()}));
    // A resume carries the full list and not just the new folder: the first sends [one], the
    // second [one, two]. Had the second add built its list before the first was done, "one" would
    // be missing here.
    EXPECT_EQ(sent[1].at("additionalDirectories"), Json::array({first.string(), second.string()}));
    EXPECT_EQ(sent[1].at("sessionId"), "acp-1");
    EXPECT_THAT(answer_two->additional_dirs, ElementsAre(first.string(), second.string()));
    const auto journalled = lines("s", "folders");
    ASSERT_EQ(journalled.size(), 2u);
    EXPECT_EQ(journalled[1].payload, (Json{{"additional_dirs", Json::array({first.string(), second.string()})}}));

    // A folder already there is sent again with the list unchanged.
    ASSERT_TRUE(live->cx()->notify("_test/go", Json::object()));
    // This call blocks until the engine answers, so the releasing notification had to be sent
    // beforehand.
    auto again = add("s", first.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(resumes(adapter).back().at("additionalDirectories"), Json::array({first.string(), second.string()}));
    // The repeated add writes a third journal line although the list did not change.
    EXPECT_EQ(lines("s", "folders").size(), 3u);
}

TEST_F(AddFolderTest, AnAgentSessionTakesOtherRecordedFoldersButNeverItsOwn) {
    sign_in();
    // The agent's current row on the platform decides what may be added, so it is set up before
    // the first add and changed further down.
    list_agent();
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"result", Json::object()}}}})};
    start("a", adapter, testing::agent_anchor, source());
    const auto own = data_.path() / "agents" / "agents" / "1" / "9";
    std::filesystem::create_directories(own);
    // The agent's own folder is recorded like any other, so the refusals below come from whose
    // folder it is and not from a missing record.
    agents().repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(std::filesystem::canonical(own), 1)); });
    const auto link = extra_.path() / "own-link";
    std::filesystem::create_directory_symlink(own, link);

    // Three spellings of one folder: a trailing slash, a symlink and a detour through "..".
    // Comparing the text of the paths would miss them, so the path has to be resolved first.
    for (const auto& path : {own.string() + "/", link.string(), (own / ".." / "9").string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(add("a", path).error(), std::string{agent_own_folder});
    }
    // All three were refused before anything was sent to the engine.
    EXPECT_TRUE(resumes(adapter).empty());

    const auto other = recorded("repo");
    auto answer = add("a", other.string());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_THAT(answer->additional_dirs, ElementsAre(other.string()));

    // Only the "repo" folder inside was recorded. Recording a folder does not cover its parent.
    EXPECT_EQ(add("a", extra_.path().string()).error(), "choose that folder with the repository picker first");
    // The same folder that was accepted above is now refused, because the agent's row says that
    // setup is still required.
    list_agent({{"setup_required", true}});
    EXPECT_EQ(add("a", other.string()).error(), std::string{agent_own_folder});
    // The list now holds agent 10 alone, so agent 9 is no longer found and the add is refused as a
    // change of ownership.
    list_agent({{"id", 10}});
    EXPECT_EQ(add("a", other.string()).error(), std::string{ownership_changed});
    // Still the single resume of the accepted add, so none of the later refusals reached the
    // engine.
    EXPECT_EQ(resumes(adapter).size(), 1u);
}

TEST_F(AddFolderTest, AResumeTheEngineDoesNotAnswerChangesNothing) {
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"hang", true}}}})};
    // The 200 ms resume budget ends the wait on an adapter that never answers. With the default
    // the test would take 30 seconds.
    auto live = start("s", adapter, testing::item_anchor, std::nullopt, 200ms);
    const auto folder = recorded("one");

    EXPECT_EQ(add("s", folder.string()).error(), "resume: Internal error (-32603)");
    // The folder joins the list only once the engine has accepted it, so a failed resume leaves
    // both the summary and the journal without it.
    EXPECT_TRUE(live->summary().additional_dirs.empty());
    EXPECT_TRUE(lines("s", "folders").empty());

    support::AdapterScenario role_adapter{scenario_json()};
    // A persona anchor makes this a role's session, which refuses the folder even though it is
    // recorded.
    start("role", role_adapter, session::SessionAnchor{.kind = session::SessionAnchor::Persona{.group = 1, .persona = "ann"}});
    EXPECT_EQ(add("role", folder.string()).error(), std::string{role_own_folder});
}

}  // namespace
}  // namespace corvane::agents::commands
