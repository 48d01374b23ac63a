#pragma once

// A framework::App on a private display whose command handler records every
// call and answers it the way the router would (scripted per command, or
// held until the test answers), plus helpers that read values back from a
// page through the granted `report` command. One test per process, as CTest
// runs them; the display has a window manager so focus and iconify work.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/invocation.h"
#include "popout/shell_window.h"
#include "support/core.h"
#include "support/display.h"

namespace corvane::test {

using Json = nlohmann::ordered_json;

struct Answer {
    bool ok = true;
    Json value = nullptr;
    bool hold = false;  // keep the reply for the test to answer
};

struct Call {
    std::string command;
    Json arguments;
    std::string window;
};

struct Held {
    std::string command;
    framework::Reply reply;
};

struct Report {
    std::string window;
    std::string name;
    Json value;
};

inline constexpr std::string_view test_pages = "/corvane/popout-test";
inline constexpr std::string_view web_pages = "/corvane/popout-web";

class ShellPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = std::make_unique<support::Display>(
            support::DisplayOptions{.window_manager = support::WindowManager::openbox});
    }
    static void TearDownTestSuite() { display_.reset(); }

    ShellPageTest() {
        // WebKit's own data and caches stay inside the test's folder.
        support::use_private_homes(home_.path());
    }

    void start(std::string_view asset_root = test_pages, const std::vector<std::string>& more_commands = {}) {
        framework::AccessList access;
        for (const auto& key : more_commands)
            access.allow(key, framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
        for (const char* key :
             {"report", "plugin:event|listen", "plugin:event|unlisten", "plugin:app|version", "auth_get_token",
              "machine_status", "update_status", "app_info", "update_apply", "text_size", "window_control",
              "open_item_window", "open_mockup_window", "auth_begin_sign_in", "auth_sign_out", "auth_refresh",
              "mcp_connections_list", "mcp_connection_install", "notify_badge", "notify_show", "notify_status",
              "notify_request", "notify_open_settings"})
            access.allow(key, framework::Grant{.windows = {"*"}, .webviews = {}, .context = framework::LocalContext{}});
        auto created = framework::App::create(framework::AppConfig{
            .access = std::move(access),
            .content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
            .asset_root = std::string{asset_root},
            .version = "1.2.3",
        });
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
        app_->set_command_handler([this](framework::Invocation& call) {
            if (call.command == "report") {
                reports_.push_back(Report{call.window_label, call.arguments.at("name").get<std::string>(),
                                          call.arguments.at("value")});
                call.reply.resolve(nullptr);
                return framework::Handled::yes;
            }
            calls_.push_back(Call{call.command, call.arguments, call.window_label});
            const auto scripted = answers_.find(call.command);
            const Answer answer = scripted != answers_.end() ? scripted->second : Answer{};
            if (answer.hold) {
                held_.push_back(Held{call.command, std::move(call.reply)});
            } else if (answer.ok) {
                call.reply.resolve(answer.value);
            } else {
                call.reply.reject(answer.value.get<std::string>());
            }
            return framework::Handled::yes;
        });
    }

    framework::Window& open(const std::string& label, std::string page,
                            std::string_view api_origin = "https://api.corvane.example",
                            popout::ShellWindowOptions options = {}) {
        if (!options.headless) options.headless = false;
        return build(popout::shell_window(*app_, label, framework::Document::asset(std::move(page)), api_origin,
                                          std::move(options)));
    }

    framework::Window& build(framework::WindowBuilder builder) {
        auto window = app_->create_window(std::move(builder));
        if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
        return **window;
    }

    [[nodiscard]] const Report* find(std::string_view window, std::string_view name, std::size_t nth) const {
        for (const auto& report : reports_)
            if (report.window == window && report.name == name && nth-- == 0) return &report;
        return nullptr;
    }

    [[nodiscard]] std::size_t count(std::string_view window, std::string_view name) const {
        std::size_t n = 0;
        for (const auto& report : reports_) n += report.window == window && report.name == name ? 1 : 0;
        return n;
    }

    // The nth report of that name from that window, once it arrived.
    Json await(std::string_view window, std::string_view name, std::size_t nth = 0) {
        if (!support::pump_until([&] { return find(window, name, nth) != nullptr; }))
            throw std::runtime_error(fmt::format("no report {} #{} from {}", name, nth, window));
        return find(window, name, nth)->value;
    }

    // The value of a page expression, read back through a report.
    Json eval(framework::Window& window, std::string_view expression) {
        const std::string name = fmt::format("eval-{}", next_eval_++);
        window.evaluate_script(fmt::format("report('{}', (function () {{ return {}; }})())", name, expression));
        return await(window.label(), name);
    }

    // The outcome of a page promise: {"ok": …, "value": …}.
    Json settle(framework::Window& window, std::string_view expression) {
        const std::string name = fmt::format("settle-{}", next_eval_++);
        window.evaluate_script(fmt::format("settle('{}', (function () {{ return {}; }})())", name, expression));
        return await(window.label(), name);
    }

    void wait_held(std::size_t n) {
        if (!support::pump_until([&] { return held_.size() >= n; }))
            throw std::runtime_error(fmt::format("only {} held calls", held_.size()));
    }

    // Calls of one command, arguments as compact JSON.
    [[nodiscard]] std::vector<std::string> calls_of(std::string_view command) const {
        std::vector<std::string> out;
        for (const auto& call : calls_)
            if (call.command == command) out.push_back(call.arguments.dump());
        return out;
    }

    static inline std::unique_ptr<support::Display> display_;
    support::TempDir home_{"corvane-popout"};
    std::unique_ptr<framework::App> app_;
    std::map<std::string, Answer, std::less<>> answers_;
    std::vector<Call> calls_;
    std::vector<Held> held_;
    std::vector<Report> reports_;
    int next_eval_ = 0;
};

}  // namespace corvane::test
