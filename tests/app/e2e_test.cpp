// The command path of the shell end to end: the program's own context
// (access list and content security policy), its router and a runtime,
// behind real web views. Pages here are our test pages, opened as shell
// windows; each outcome comes back through a test-only `report` command.
// The command handler records every call it is given before it hands the
// call to the router, so a refusal that happened before any handler ran
// shows as a call that was never recorded.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

namespace corvane::test {
namespace {

using Json = nlohmann::ordered_json;
using app::router::Command;
using app::router::Type;

constexpr std::string_view pages_root = "/corvane/app-e2e-test";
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

// The least a command's argument reader accepts: every required argument
// with a value of its type, optional ones left out.
Json minimal_value(const app::router::Argument& argument) {
    switch (argument.type) {
        case Type::string: return "x";
        case Type::boolean: return true;
        case Type::uint:
        case Type::uint32: return 1;
        case Type::path: return "/tmp";
        case Type::any: return 1;
        case Type::string_list: return Json::array({"x"});
        case Type::uint_list: return Json::array({1});
        case Type::object: return Json::object();
        case Type::object_list: return Json::array({Json::object()});
    }
    return nullptr;
}

Json minimal_arguments(const Command& command) {
    Json arguments = Json::object();
    for (const auto& argument : command.arguments())
        if (argument.presence == app::router::Presence::required) arguments[std::string{argument.key}] = minimal_value(argument);
    // The one built command acts for real; give it an action it knows.
    if (command.name == "window_control") arguments["action"] = "toggle_maximize";
    return arguments;
}

struct Report {
    std::string window;
    std::string name;
    bool ok = false;
    Json value;
};

class ShellCommandsTest : public ::testing::Test {
protected:
    ShellCommandsTest() : logs_{support::LogCapture::install()} {
        // WebKit's own data and caches stay inside the test's folder.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            std::filesystem::create_directories(home_ / name);
            ::setenv(name, (home_ / name).c_str(), 1);
        }
    }

    // The program's context, plus the test's `report` command for local
    // pages and for pages of `remote_base`.
    void start(const std::string& remote_base = {}) {
        auto built = app::config::build();
        ASSERT_TRUE(built) << app::config::to_message(built.error());
        context_ = std::make_unique<app::config::Context>(std::move(*built));
        ASSERT_EQ(app::router::find_command("report"), nullptr);
        framework::AccessList access = context_->access;
        access.allow("report", framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
        if (!remote_base.empty())
            access.allow("report", framework::Grant{.windows = {"main"}, .webviews = {},
                                                    .context = framework::RemoteContext{
                                                        *framework::UrlPattern::parse(remote_base + "/*")}});
        auto created = framework::App::create(framework::AppConfig{
            .access = std::move(access),
            .content_security_policy = context_->served_content_security_policy,
            .asset_root = std::string{pages_root},
            .version = context_->version,
        });
        ASSERT_TRUE(created) << framework::to_message(created.error());
        app_ = std::move(*created);
        ASSERT_TRUE(app_->manage<rt::Runtime>());
        app_->set_command_handler([this](framework::Invocation& call) {
            if (call.command == "report") {
                const auto& args = call.arguments;
                reports_.push_back(Report{call.window_label, args.at("name").get<std::string>(),
                                          args.at("ok").get<bool>(), args.at("value")});
                call.reply.resolve(nullptr);
                return framework::Handled::yes;
            }
            handled_.push_back(call.command + "@" + call.window_label);
            return app::router::route(*app_, call);
        });
    }

    framework::Window& open(const std::string& label, std::string_view page) {
        auto builder = popout::shell_window(*app_, label, framework::Document::asset(std::string{page}),
                                            app::constants::api_origin,
                                            popout::ShellWindowOptions{.on_new_window = {}, .headless = false});
        auto window = app_->create_window(std::move(builder));
        if (!window) throw std::runtime_error("window " + label + ": " + std::string{framework::to_message(window.error())});
        return **window;
    }

    const Report* find(std::string_view window, std::string_view name, std::size_t nth = 0) const {
        for (const auto& report : reports_)
            if (report.window == window && report.name == name && nth-- == 0) return &report;
        return nullptr;
    }

    const Report& await(std::string_view window, std::string_view name, std::size_t nth = 0) {
        if (!support::pump_until([&] { return find(window, name, nth) != nullptr; }))
            throw std::runtime_error(fmt::format("no report {} #{} from {}", name, nth, window));
        return *find(window, name, nth);
    }

    // Sends every command from the page and waits for each outcome (the
    // `nth` of its name from this window).
    void call_all(framework::Window& window, const std::vector<const Command*>& commands, std::size_t nth = 0) {
        Json calls = Json::array();
        for (const Command* command : commands) calls.push_back(Json::array({command->name, minimal_arguments(*command)}));
        window.evaluate_script("testCalls(" + calls.dump() + ")");
        for (const Command* command : commands) static_cast<void>(await(window.label(), command->name, nth));
    }

    [[nodiscard]] bool was_handled(std::string_view command, std::string_view window) const {
        return std::ranges::find(handled_, fmt::format("{}@{}", command, window)) != handled_.end();
    }

    // GTK opens its display once per process, so the tests of one process
    // share it.
    static void SetUpTestSuite() { display_ = std::make_unique<support::Display>(); }
    static void TearDownTestSuite() { display_.reset(); }

    static std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-app-e2e"};
    support::LogCapture& logs_;
    std::unique_ptr<app::config::Context> context_;
    std::vector<Report> reports_;
    std::vector<std::string> handled_;  // "command@window", as the handler got them
    std::unique_ptr<framework::App> app_;  // last: destroyed first, with the runtime its tasks run on
};

std::unique_ptr<support::Display> ShellCommandsTest::display_;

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

    framework::Window& main = open("main", "page.html");
    EXPECT_EQ(await("main", "ready").value, framework::asset_url("page.html"));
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
            EXPECT_TRUE(report.ok) << report.value;
            EXPECT_EQ(report.value, nullptr);
            answered.push_back(command->name);
        }
    }
    EXPECT_THAT(answered, ::testing::ElementsAre("window_control"));
}

TEST_F(ShellCommandsTest, PageOfAnotherOriginInTheMainWindowIsRefusedFirst) {
    support::PageServer server{"tests/app/e2e_pages"};
    start(server.base());
    const auto granted = granted_locally(*context_, "main");
    framework::Window& main = open("main", "page.html");
    await("main", "ready");

    // The same page and window, served from an origin no grant names.
    const std::string remote_page = server.base() + "/page.html";
    main.navigate(remote_page);
    EXPECT_EQ(await("main", "ready", 1).value, remote_page);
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
    EXPECT_EQ(find("call", "auth_status")->value, app::router::not_built_message("auth_status"));
    EXPECT_TRUE(was_handled("auth_status", "call"));
}

TEST_F(ShellCommandsTest, FrameInTheMainPageIsRefusedFirst) {
    start();
    framework::Window& main = open("main", "frames.html");

    // The frame has no page API of its own but reaches the message handler.
    EXPECT_EQ(await("main", "frame").value, Json::parse(R"({"api": "undefined", "channel": true})"));
    std::size_t refusals = 0;
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& line : logs_.take_messages()) refusals += line == frame_refusal ? 1 : 0;
        return refusals >= 2;
    }));
    EXPECT_FALSE(was_handled("agent_session_list", "main"));

    // The top document of the same window may make the call.
    call_all(main, {app::router::find_command("agent_session_list")});
    EXPECT_EQ(find("main", "agent_session_list")->value, app::router::not_built_message("agent_session_list"));
    // (The page bridge's own start-up calls are recorded beside it.)
    EXPECT_EQ(std::ranges::count(handled_, "agent_session_list@main"), 1);
}

}  // namespace
}  // namespace corvane::test
