#pragma once

// The program's own context (access list and content security policy), its
// router and a runtime behind real web views showing our test pages. Each
// outcome comes back through a test-only `report` command; the command
// handler records every call before it hands it to the router, so a refusal
// that happened before any handler ran shows as a call never recorded.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/constants.h"
#include "app/router.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/access.h"
#include "framework/app.h"
#include "framework/assets.h"
#include "popout/shell_window.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"

namespace corvane::test {

inline constexpr std::string_view pages_root = "/corvane/app-e2e-test";

using Json = nlohmann::ordered_json;
using app::router::Command;
using app::router::Type;

// The least a command's argument reader accepts: every required argument
// with a value of its type, optional ones left out.
inline Json minimal_value(const app::router::Argument& argument) {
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

inline Json minimal_arguments(const Command& command) {
    Json arguments = Json::object();
    for (const auto& argument : command.arguments())
        if (argument.presence == app::router::Presence::required) arguments[std::string{argument.key}] = minimal_value(argument);
    // Built commands act for real; give them values they accept.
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
        support::use_private_homes(home_.path());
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
        register_state(*app_);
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

    // The states the commands under test read; called once the runtime is
    // in. By default a sign-in state whose platform is nowhere, and which
    // opens no browser.
    virtual void register_state(framework::App& app) {
        auto& runtime = app.state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        ASSERT_TRUE(app.manage<auth::AuthState>(
            "http://127.0.0.1:9", auth::AuthDeps{.runtime = &runtime,
                                                 .client = std::move(*client),
                                                 .events = auth::emit_to_pages(app),
                                                 .store = [] { return auth::CredsStore::file; },
                                                 .open_browser = [](std::string_view) {
                                                     return std::expected<void, auth::BrowserError>{};
                                                 }}));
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

inline std::unique_ptr<support::Display> ShellCommandsTest::display_;

}  // namespace corvane::test
