#pragma once

// The program, assembled through its own setup, behind real web views
// showing our test pages. Each outcome comes back through a test-only
// `report` command; a tap records every call before the router sees it, so a
// refusal that happened before any handler ran shows as a call never
// recorded.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "program.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/display.h"
#include "support/log_capture.h"

namespace corvane::test {

inline constexpr std::string_view pages_root = e2e_pages;

// The program's notifications and the rest of its session-bus clients meet
// a private bus, not the machine's.
[[maybe_unused]] inline support::SessionBusEnvironment& shell_bus_environment = support::add_session_bus_environment();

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

    // The program assembled with the test's parameters (params()), plus the
    // test's `report` command for local pages and for pages of
    // `remote_base`. The main window shows the test pages' main page.
    void start(const std::string& remote_base = {}) {
        ASSERT_EQ(app::router::find_command("report"), nullptr);
        ProgramOptions options{.asset_root = std::string{pages_root}};
        options.grants.emplace_back(
            "report", framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
        if (!remote_base.empty())
            options.grants.emplace_back(
                "report", framework::Grant{.windows = {"main"}, .webviews = {},
                                           .context = framework::RemoteContext{
                                               *framework::UrlPattern::parse(remote_base + "/*")}});
        options.tap = [this](framework::Invocation& call) {
            if (call.command == "report") {
                const auto& args = call.arguments;
                reports_.push_back(Report{call.window_label, args.at("name").get<std::string>(),
                                          args.at("ok").get<bool>(), args.at("value")});
                call.reply.resolve(nullptr);
                return framework::Handled::yes;
            }
            handled_.push_back(call.command + "@" + call.window_label);
            return framework::Handled::no;
        };
        program_ = std::make_unique<Program>(std::move(options), params());
        app_ = &program_->app();
        context_ = &program_->context();
    }

    // The program's parameters for this test; by default a platform that is
    // nowhere, files in the test's folder, no browser and no engine.
    virtual app::SetupParams params() {
        auto params = quiet_params(home_.path(), opened_);
        params.document = document_;
        return params;
    }

    [[nodiscard]] framework::Window& main_window() const { return program_->main(); }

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

    // Sends one command from `window` and waits for its outcome.
    const Report& call(framework::Window& window, std::string_view command, const Json& arguments) {
        const std::size_t nth = count(window.label(), command);
        window.evaluate_script("testCalls(" + Json::array({Json::array({command, arguments})}).dump() + ")");
        return await(window.label(), command, nth);
    }

    std::size_t count(std::string_view window, std::string_view name) const {
        return static_cast<std::size_t>(std::ranges::count_if(
            reports_, [&](const Report& report) { return report.window == window && report.name == name; }));
    }

    [[nodiscard]] bool was_handled(std::string_view command, std::string_view window) const {
        return std::ranges::find(handled_, fmt::format("{}@{}", command, window)) != handled_.end();
    }

    // Waits until the page bridge's agent prime in `window` has settled: its
    // engine read and, when that is answered, its session list.
    void await_agents_primed(framework::Window& window, std::size_t nth = 0) {
        window.evaluate_script(
            "__CORVANE_DESKTOP__.agents.ready.then(function (primed) {"
            " window.__CORVANE_IPC__.invoke('report', { name: 'agents-primed', ok: true, value: primed }); })");
        static_cast<void>(await(window.label(), "agents-primed", nth));
    }

    // GTK opens its display once per process, so the tests of one process
    // share it.
    static void SetUpTestSuite() { display_ = std::make_unique<support::Display>(); }
    static void TearDownTestSuite() { display_.reset(); }

    static std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-app-e2e"};
    support::LogCapture& logs_;
    OpenedPages opened_;
    // The main window's outside document (MY_CORVANE_URL); none for the test pages.
    std::optional<std::string> document_;
    std::vector<Report> reports_;
    std::vector<std::string> handled_;  // "command@window", as the tap saw them
    // Last: destroyed first, with the runtime its tasks run on.
    std::unique_ptr<Program> program_;
    framework::App* app_ = nullptr;
    const app::config::Context* context_ = nullptr;
};

inline std::unique_ptr<support::Display> ShellCommandsTest::display_;


}  // namespace corvane::test
