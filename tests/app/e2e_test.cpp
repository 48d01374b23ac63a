// The command path of the shell end to end: the program's own context
// (access list and content security policy), its router and a runtime,
// behind real web views. Pages here are our test pages, opened as shell
// windows; each outcome comes back through a test-only `report` command.
// The command handler records every call it is given before it hands the
// call to the router, so a refusal that happened before any handler ran
// shows as a call that was never recorded.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/router.h"
#include "framework/access.h"
#include "framework/assets.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"
#include "support/page_server.h"
#include "shell_fixture.h"

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;
using app::router::Command;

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
    // On a busy machine WebKit may drop a left document's posts before they
    // leave its process; those that do arrive must each be dropped as the
    // earlier document's, never refused nor run.
    (void)support::pump_until([&] {
        for (const auto& line : logs_.take_messages()) {
            dropped += line == "ipc: dropped a message of an earlier document in main" ? 1 : 0;
            refused += line == frame_refusal ? 1 : 0;
        }
        return dropped + refused >= 12;
    }, std::chrono::seconds(60));
    EXPECT_EQ(refused, 0u);
    EXPECT_LE(dropped, 12u);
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

}  // namespace
}  // namespace corvane::test
