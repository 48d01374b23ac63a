// The shell end to end with the agent side as the program has it: the
// calls upward that start-up hands the lower modules, and the session
// commands answering a real page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

#include "agents/commands/sink/sink_waits.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/resources/runner/runner.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/session/records/session.h"
#include "app/router.h"
#include "framework/assets.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "shell_fixture.h"

namespace corvane::test {
namespace {

constexpr std::string_view agents_frame_refusal = "ipc: refused a message without the current document token in main";

// The shell with the agent side, as the program has it.
class AgentsShellTest : public ShellCommandsTest {
protected:
    agents::AgentsState& agents() { return app_->state<agents::AgentsState>(); }
    agents::SessionsState& sessions() { return app_->state<agents::SessionsState>(); }
};

// Lower modules reach the ones above them only through what start-up hands
// them; one left empty would end the program the first time it is asked.
TEST_F(AgentsShellTest, StartUpHandsTheLowerModulesTheirCallsUpward) {
    start();
    EXPECT_TRUE(app_->state<agents::RefreshSeams>().probe_usage);
    EXPECT_TRUE(app_->state<agents::commands::SinkWaits>().before_ack);
    EXPECT_TRUE(app_->state<agents::resources::runner::ResourcesState>().restart());
    const auto* refresh = app_->try_state<agents::context_refresh::RefreshState>();
    ASSERT_TRUE(refresh);
    EXPECT_TRUE(refresh->recovery_pass());
}

TEST_F(AgentsShellTest, FrameInTheMainPageIsRefusedFirst) {
    start();
    framework::Window& main = main_window();
    await("main", "ready");
    main.navigate(framework::asset_url("frames.html"));

    // The frame has no page API of its own but reaches the message handler.
    EXPECT_EQ(await("main", "frame").value, Json::parse(R"({"api": "undefined", "channel": true})"));
    // The page bridge's own start-up reads (its session list too) are
    // recorded beside the frame's posts; count from after them.
    await_agents_primed(main);
    const auto primed = std::ranges::count(handled_, "agent_session_list@main");
    std::size_t refusals = 0;
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& line : logs_.take_messages()) refusals += line == agents_frame_refusal ? 1 : 0;
        return refusals >= 2;
    }));
    EXPECT_EQ(std::ranges::count(handled_, "agent_session_list@main"), primed);

    // The top document of the same window may make the call.
    call_all(main, {app::router::find_command("agent_session_list")});
    EXPECT_TRUE(find("main", "agent_session_list")->ok);
    EXPECT_EQ(find("main", "agent_session_list")->value, Json::array());
    EXPECT_EQ(std::ranges::count(handled_, "agent_session_list@main"), primed + 1);
}

// The session commands answer a real page each with its own answer: the
// list and history of a stopped session, and the refusals of the commands
// that need a live one.
TEST_F(AgentsShellTest, SessionCommandsGiveThePageTheirOwnAnswers) {
    start();
    const auto anchor = agents::session::to_json(
        agents::session::SessionAnchor{.kind = agents::session::SessionAnchor::Item{.group = 1, .id = 2}});
    sessions().index.with([&](agents::journal::Index& index) {
        agents::journal::IndexEntry entry;
        entry.sid = "s1";
        entry.engine = "codex";
        entry.cwd = "/w";
        entry.anchor = anchor;
        entry.state = agents::session::State::exited;
        // Recent: the start-up's clean-up, which may run after this, prunes
        // the transcripts of sessions a month old.
        entry.started = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        index.upsert(std::move(entry));
    });
    const auto transcript = agents::journal::journal_path(home_.path() / "data", "s1");
    std::filesystem::create_directories(transcript.parent_path());
    std::ofstream{transcript} << R"({"seq":1,"at":3,"kind":"state","payload":{"state":"exited"}})" << "\n"
                              << R"({"seq":2,"at":4,"kind":"stopped","payload":{}})" << "\n";

    framework::Window& main = main_window();
    await("main", "ready");
    const Json calls = Json::array({
        Json::array({"agent_session_list", Json::object()}),
        Json::array({"agent_session_history", {{"sid", "s1"}, {"afterSeq", 1}}}),
        Json::array({"agent_session_prompt", {{"sid", "s1"}, {"text", "hi"}}}),
        Json::array({"agent_session_permission", {{"sid", "s1"}, {"requestId", "r"}, {"optionId", "o"}}}),
        Json::array({"agent_session_set_option", {{"sid", "s1"}, {"configId", "model"}, {"value", "m"}}}),
        Json::array({"agent_session_cancel", {{"sid", "s1"}}}),
    });
    main.evaluate_script("testCalls(" + calls.dump() + ")");

    const Report& listed = await("main", "agent_session_list");
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["sid"], "s1");
    const Report& history = await("main", "agent_session_history");
    EXPECT_TRUE(history.ok);
    EXPECT_EQ(history.value, Json::parse(R"([{"seq":2,"at":4,"kind":"stopped","payload":{}}])"));
    for (const char* name :
         {"agent_session_prompt", "agent_session_permission", "agent_session_set_option", "agent_session_cancel"}) {
        SCOPED_TRACE(name);
        const Report& refused = await("main", name);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, "unknown session");
    }
}

// The commands that change, end or report on a session answer a real page
// each with its own answer, from the index entry of a stopped session.
TEST_F(AgentsShellTest, SessionChangesGiveThePageTheirOwnAnswers) {
    start();
    sessions().index.with([&](agents::journal::Index& index) {
        agents::journal::IndexEntry entry;
        entry.sid = "s1";
        entry.engine = "codex";
        entry.cwd = (home_.path() / "gone").string();
        entry.anchor = agents::session::to_json(
            agents::session::SessionAnchor{.kind = agents::session::SessionAnchor::Item{.group = 1, .id = 2}});
        entry.state = agents::session::State::exited;
        entry.started = 5;
        index.upsert(std::move(entry));
    });

    framework::Window& main = main_window();
    await("main", "ready");
    const Json calls = Json::array({
        Json::array({"agent_session_rename", {{"sid", "s1"}, {"label", "  mine  "}}}),
        Json::array({"agent_session_close", {{"sid", "s1"}}}),
        Json::array({"agent_session_add_folder", {{"sid", "s1"}, {"path", "/tmp"}}}),
        Json::array({"agent_session_reveal", {{"sid", "s1"}}}),
        Json::array({"agent_session_share_result", {{"sid", "s1"}, {"kind", "tests"}}}),
        Json::array({"agent_invocation_accept", {{"id", 1}}}),
        Json::array({"agent_start_refused", {{"group", 1}, {"agent", 2}, {"ownershipEpoch", 3}, {"reason", "Signed_out"}}}),
    });
    main.evaluate_script("testCalls(" + calls.dump() + ")");

    const Report& renamed = await("main", "agent_session_rename");
    ASSERT_TRUE(renamed.ok) << renamed.value.dump();
    EXPECT_EQ(renamed.value["label"], "mine");
    const std::pair<const char*, const char*> refusals[] = {
        {"agent_session_close", "unknown session"},
        {"agent_session_add_folder", "unknown session"},
        {"agent_session_reveal", "that folder is no longer on this computer"},
        {"agent_session_share_result", "this computer never reports a test result it did not witness"},
        {"agent_invocation_accept", "you are signed out"},
        {"agent_start_refused", "not a start refusal the page may report"},
    };
    for (const auto& [name, message] : refusals) {
        SCOPED_TRACE(name);
        const Report& refused = await("main", name);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, message);
    }
}

}  // namespace
}  // namespace corvane::test
