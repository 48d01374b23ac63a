// Adding folders to live sessions over the scripted adapter, with the
// agent list read from the fake platform.

#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/disk/repos/repos_state.h"
#include "agents/commands/changes/session_changes.h"
#include "agents/commands/session/frame.h"
#include "agents/google/boundary/boundary.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "session_changes_fixture.h"
#include "support/acp_peer.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using namespace std::chrono_literals;
using testing::boxed;
using testing::envelope;
using testing::Json;
using ::testing::ElementsAre;

// Adds the helpers shared by these tests: running an add, recording folders, reading what the
// adapter received, and setting the agent list the platform returns.
class AddFolderTest : public testing::SessionChangesTest {
protected:
    std::expected<session::SessionSummary, std::string> add(const std::string& sid, const std::string& path) {
        return *run(boxed(agent_session_add_folder(*app_, sid, path)));
    }
    // A folder recorded through the repository picker.
    std::filesystem::path recorded(const std::string& name) {
        // The path is made canonical before use because the tests compare it as text with what the
        // engine receives. A temporary directory reached through a symbolic link would otherwise
        // differ.
        auto folder = std::filesystem::canonical(extra_.path()) / name;
        std::filesystem::create_directories(folder);
        app_->state<repos::ReposState>().repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(folder, 1)); });
        return folder;
    }
    // Returns the parameters of each resume the adapter has received so far, in transcript order.
    // It rereads the transcript on every call, so it can be polled.
    std::vector<Json> resumes(const support::AdapterScenario& adapter) const {
        std::vector<Json> out;
        for (const auto& line : adapter.transcript())
            if (line.value("received", "") == "session/resume") out.push_back(line.at("params"));
        return out;
    }
    // Builds the row afresh each time and lets extra replace top-level keys, so an override from
    // one call does not carry over to the next.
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
    // The adapter holds each resume until it gets a _test/go notification, which lets the test
    // keep the first add open while the second one starts.
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"until", "_test/go"}, {"result", Json::object()}}}})};
    auto live = start("s", adapter);
    const auto first = recorded("one");
    const auto second = recorded("two");

    auto one = support::start(runtime(), agent_session_add_folder(*app_, "s", first.string()));
    // The second add may start only once the first resume has reached the adapter. Without this
    // wait the arrival order, and so the expected lists, would be left to chance.
    ASSERT_TRUE(support::wait_until([&] { return resumes(adapter).size() == 1; }));
    auto two = support::start(runtime(), agent_session_add_folder(*app_, "s", second.string()));
    // One notification for each of the two held resumes.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(live->cx()->notify("_test/go", Json::object()));

    auto answer_one = one.get();
    ASSERT_TRUE(answer_one) << answer_one.error();
    auto answer_two = two.get();
    ASSERT_TRUE(answer_two) << answer_two.error();
    const auto sent = resumes(adapter);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("additionalDirectories"), Json::array({first.string()}));
    // Each resume carries the full list, not just the new folder. The second can include the first
    // folder only if it was built after the first add had taken effect.
    EXPECT_EQ(sent[1].at("additionalDirectories"), Json::array({first.string(), second.string()}));
    EXPECT_EQ(sent[1].at("sessionId"), "acp-1");
    EXPECT_THAT(answer_two->additional_dirs, ElementsAre(first.string(), second.string()));
    const auto journalled = lines("s", "folders");
    ASSERT_EQ(journalled.size(), 2u);
    EXPECT_EQ(journalled[1].payload, (Json{{"additional_dirs", Json::array({first.string(), second.string()})}}));

    // A folder already there is sent again with the list unchanged.
    ASSERT_TRUE(live->cx()->notify("_test/go", Json::object()));
    // The notification goes out beforehand because add waits for its answer, and the resume would
    // otherwise stay held.
    auto again = add("s", first.string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(resumes(adapter).back().at("additionalDirectories"), Json::array({first.string(), second.string()}));
    // A repeated folder leaves the list alone but still writes a journal line, making three.
    EXPECT_EQ(lines("s", "folders").size(), 3u);
}

// A Claude helper session without Google servers is confined to the
// program's own tools at its start and at the restart that adds a folder.
TEST_F(AddFolderTest, AHelpersStartAndRestartKeepItsToolBoundary) {
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"result", Json::object()}}}})};
    session::CorvaneToolsState tools{session::CorvaneToolsState::Brokered{
        .workspace = "w", .actions = {"read"}, .server = "corvane", .browser = false, .helper_tools = {{}}}};
    start("h", adapter, testing::item_anchor, std::nullopt, 30s, engines::EngineId::claude, std::move(tools));
    const auto folder = recorded("repo");
    auto answer = add("h", folder.string());
    ASSERT_TRUE(answer) << answer.error();

    // The boundary for an empty server list. Its count of disallowed tools is pinned, so any
    // addition or removal has to be made here as well.
    const auto boundary = google::claude_boundary({});
    EXPECT_EQ(boundary["claudeCode"]["options"]["disallowedTools"].size(), 56u);
    std::vector<Json> sent;
    for (const auto& line : adapter.transcript())
        if (line.value("received", "") == "session/new") sent.push_back(line.at("params").at("_meta"));
    // Start and restart metadata are collected together and compared whole, so a restart that
    // dropped or altered the boundary would fail.
    for (const auto& resume : resumes(adapter)) sent.push_back(resume.at("_meta"));
    EXPECT_EQ(sent, (std::vector<Json>{boundary, boundary}));
}

TEST_F(AddFolderTest, AnAgentSessionTakesOtherRecordedFoldersButNeverItsOwn) {
    sign_in();
    list_agent();
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"result", Json::object()}}}})};
    start("a", adapter, testing::agent_anchor, source());
    const auto own = data_.path() / "agents" / "agents" / "1" / "9";
    std::filesystem::create_directories(own);
    // The agent's own folder is recorded like any other, so the refusals below cannot come from
    // the check for unrecorded folders.
    app_->state<repos::ReposState>().repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(std::filesystem::canonical(own), 1)); });
    const auto link = extra_.path() / "own-link";
    std::filesystem::create_directory_symlink(own, link);

    // Three spellings of the same directory: a trailing slash, a symbolic link and a path through
    // the parent. Each must be recognised after resolving, which a plain text comparison would
    // miss.
    for (const auto& path : {own.string() + "/", link.string(), (own / ".." / "9").string()}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(add("a", path).error(), std::string{agent_own_folder});
    }
    EXPECT_TRUE(resumes(adapter).empty());

    const auto other = recorded("repo");
    auto answer = add("a", other.string());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_THAT(answer->additional_dirs, ElementsAre(other.string()));

    // Only the repo folder inside this directory was recorded, and that does not extend to its
    // parent.
    EXPECT_EQ(add("a", extra_.path().string()).error(), "choose that folder with the repository picker first");
    // The same folder was accepted a moment ago. Only the agent's row has changed, so the row must
    // be read again for each add.
    list_agent({{"setup_required", true}});
    EXPECT_EQ(add("a", other.string()).error(), std::string{agent_own_folder});
    // Replaces id 9 with 10, so the session's agent is no longer in the list.
    list_agent({{"id", 10}});
    EXPECT_EQ(add("a", other.string()).error(), std::string{ownership_changed});
    // Still just the one successful add: the refusals above never reached the engine.
    EXPECT_EQ(resumes(adapter).size(), 1u);
}

TEST_F(AddFolderTest, AResumeTheEngineDoesNotAnswerChangesNothing) {
    support::AdapterScenario adapter{scenario_json({{"session/resume", {{"hang", true}}}})};
    // The adapter never answers the resume, so the short 200 ms limit is what lets this test
    // finish quickly.
    auto live = start("s", adapter, testing::item_anchor, std::nullopt, 200ms);
    const auto folder = recorded("one");

    EXPECT_EQ(add("s", folder.string()).error(), "resume: Internal error (-32603)");
    // Neither the live summary nor the journal may name the folder, since the engine did not
    // confirm it.
    EXPECT_TRUE(live->summary().additional_dirs.empty());
    EXPECT_TRUE(lines("s", "folders").empty());

    support::AdapterScenario role_adapter{scenario_json()};
    // The folder is already recorded, so this refusal comes from the session being anchored to a
    // persona.
    start("role", role_adapter, session::SessionAnchor{.kind = session::SessionAnchor::Persona{.group = 1, .persona = "ann"}});
    EXPECT_EQ(add("role", folder.string()).error(), std::string{role_own_folder});
}

}  // namespace
}  // namespace corvane::agents::commands
