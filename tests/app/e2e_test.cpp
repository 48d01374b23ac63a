// The command path of the shell end to end: the program's own context
// (access list and content security policy), its router and a runtime,
// behind real web views. Pages here are our test pages, opened as shell
// windows; each outcome comes back through a test-only `report` command.
// The command handler records every call it is given before it hands the
// call to the router, so a refusal that happened before any handler ran
// shows as a call that was never recorded.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/commands/sink/sink_waits.h"
#include "agents/queue/refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/resources/runner.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/state.h"
#include "agents/session/records/session.h"
#include "agents/recovery/journal/transcript.h"
#include "app/config.h"
#include "app/constants.h"
#include "app/router.h"
#include "framework/access.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "popout/shell_window.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "shell_fixture.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;
using app::router::Command;
using app::router::Type;

constexpr std::string_view frame_refusal = "ipc: refused a message without the current document token in main";

// The program commands the context grants to local pages of `window`.
std::vector<const Command*> granted_locally(const app::config::Context& context, std::string_view window) {
    std::vector<const Command*> granted;
    for (const auto& command : app::router::command_table()) {
        const auto grants = context.access_table.find(command.name);
        if (grants == context.access_table.end()) continue;
        const bool local = std::ranges::any_of(grants->second, [&](const app::config::GrantRecord& grant) {
            return !grant.remote_url && std::ranges::any_of(grant.windows, [&](const std::string& pattern) {
                       return framework::glob_match(pattern, window);
                   });
        });
        if (local) granted.push_back(&command);
    }
    return granted;
}




TEST_F(ShellCommandsTest, MainPageGetsAnAnswerOrNotBuiltForEveryGrantedCommand) {
    start();
    // Every local grant of the main window that is not the framework's own
    // names a command the router knows; otherwise the page would get
    // "not found" for a command it was promised.
    for (const auto& [key, grants] : context_->access_table) {
        const bool for_main = std::ranges::any_of(grants, [](const app::config::GrantRecord& grant) {
            return !grant.remote_url && std::ranges::any_of(grant.windows, [](const std::string& pattern) {
                       return framework::glob_match(pattern, "main");
                   });
        });
        if (for_main && !key.starts_with("plugin:")) {
            EXPECT_NE(app::router::find_command(key), nullptr) << key;
        }
    }
    const auto granted = granted_locally(*context_, "main");
    ASSERT_GE(granted.size(), 2u);

    framework::Window& main = main_window();
    EXPECT_EQ(await("main", "ready").value, framework::asset_url("redezidid/index.html"));
    call_all(main, granted);

    const auto not_built = app::router::not_built_commands();
    std::vector<std::string_view> answered;
    for (const Command* command : granted) {
        SCOPED_TRACE(std::string{command->name});
        const Report& report = *find("main", command->name);
        EXPECT_TRUE(was_handled(command->name, "main"));
        if (std::ranges::find(not_built, command->name) != not_built.end()) {
            EXPECT_FALSE(report.ok);
            EXPECT_EQ(report.value, app::router::not_built_message(command->name));
        } else {
            // Built: its own answer, whatever it is, but never the not-built one.
            EXPECT_NE(report.value, app::router::not_built_message(command->name));
            answered.push_back(command->name);
        }
    }
    EXPECT_THAT(answered, ::testing::IsSupersetOf({"window_control", "auth_status", "auth_get_token"}));
}

TEST_F(ShellCommandsTest, PageOfAnotherOriginInTheMainWindowIsRefusedFirst) {
    support::PageServer server{"tests/app/e2e_pages"};
    // The same page in the main window, served from an origin no grant names.
    const std::string remote_page = server.base() + "/page.html";
    document_ = remote_page;
    start(server.base());
    const auto granted = granted_locally(*context_, "main");
    framework::Window& main = main_window();
    EXPECT_EQ(await("main", "ready").value, remote_page);
    handled_.clear();
    call_all(main, granted);

    for (const Command* command : granted) {
        SCOPED_TRACE(std::string{command->name});
        const Report& report = *find("main", command->name);
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.value, framework::not_allowed_message(command->name));
    }
    EXPECT_THAT(handled_, ::testing::IsEmpty());
}

// An outside document's own first calls travel behind its load events, so
// they always carry a current token; what arrives without one after a load
// has started are the calls of the document being left, dropped quietly.
TEST_F(ShellCommandsTest, OutsideDocumentLoadsLogNoRefusalForTheLeftDocument) {
    support::PageServer server{"tests/app/e2e_pages"};
    const std::string leaving = server.base() + "/leaving.html";
    document_ = leaving;
    start(server.base());
    framework::Window& main = main_window();
    EXPECT_EQ(await("main", "ready").value, leaving);
    logs_.clear();

    const std::string next = server.base() + "/page.html";
    main.navigate(next);
    EXPECT_EQ(await("main", "ready", 1).value, next);
    std::size_t dropped = 0;
    std::size_t refused = 0;
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& line : logs_.take_messages()) {
            dropped += line == "ipc: dropped a message of an earlier document in main" ? 1 : 0;
            refused += line == frame_refusal ? 1 : 0;
        }
        return dropped + refused >= 12;
    }));
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(dropped, 12u);
    EXPECT_EQ(find("main", "late"), nullptr);
    // The new document's own calls go through.
    call_all(main, {app::router::find_command("auth_status")});
    EXPECT_THAT(logs_.take_messages(), ::testing::Not(::testing::Contains(frame_refusal)));
}

TEST_F(ShellCommandsTest, PopOutWithoutTheGrantIsRefusedFirst) {
    start();
    ASSERT_THAT(granted_locally(*context_, "call"), ::testing::Not(::testing::Contains(
                                                        app::router::find_command("agent_session_list"))));
    framework::Window& call = open("call", "page.html");
    await("call", "ready");

    // A command the call window is granted goes through, so the refusal is
    // the grant's and not the window's.
    const std::vector<const Command*> commands{app::router::find_command("agent_session_list"),
                                               app::router::find_command("auth_status")};
    call_all(call, commands);

    const Report& refused = *find("call", "agent_session_list");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Command agent_session_list not allowed by ACL");
    EXPECT_FALSE(was_handled("agent_session_list", "call"));
    EXPECT_TRUE(find("call", "auth_status")->ok);
    EXPECT_TRUE(was_handled("auth_status", "call"));
}

// The shell with the agent side, as the program has it.
class AgentsShellTest : public ShellCommandsTest {
protected:
    agents::AgentsState& agents() { return app_->state<agents::AgentsState>(); }
};

// Lower modules reach the ones above them only through what start-up hands
// them; one left empty would end the program the first time it is asked.
TEST_F(AgentsShellTest, StartUpHandsTheLowerModulesTheirCallsUpward) {
    start();
    EXPECT_TRUE(app_->state<agents::RefreshSeams>().probe_usage);
    EXPECT_TRUE(app_->state<agents::commands::SinkWaits>().before_ack);
    EXPECT_TRUE(app_->state<agents::resources::runner::ResourcesState>().restart());
    ASSERT_TRUE(agents().refresh);
    EXPECT_TRUE(agents().refresh->recovery_pass());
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
        for (const auto& line : logs_.take_messages()) refusals += line == frame_refusal ? 1 : 0;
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
    agents().index.with([&](agents::journal::Index& index) {
        agents::journal::IndexEntry entry;
        entry.sid = "s1";
        entry.engine = "codex";
        entry.cwd = "/w";
        entry.anchor = anchor;
        entry.state = "exited";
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
    agents().index.with([&](agents::journal::Index& index) {
        agents::journal::IndexEntry entry;
        entry.sid = "s1";
        entry.engine = "codex";
        entry.cwd = (home_.path() / "gone").string();
        entry.anchor = agents::session::to_json(
            agents::session::SessionAnchor{.kind = agents::session::SessionAnchor::Item{.group = 1, .id = 2}});
        entry.state = "exited";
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
