#pragma once

// The program assembled in the test process exactly as it assembles itself
// (its context, install() and setup()), with the test's own parameters and
// pages. What a test may change is what the program's own parameters allow:
// the setup parameters, the context's assets, grants and update feed, and a
// tap that sees every call before the router.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/provisioning/shellenv.h"
#include "app/config.h"
#include "app/router.h"
#include "app/setup.h"
#include "auth/stored.h"
#include "framework/access.h"
#include "framework/app.h"
#include "framework/invocation.h"
#include "realtime/realtime.h"
#include "rt/runtime.h"
#include "support/core.h"

namespace corvane::test {

// The pages of tests/app/e2e_pages.
inline constexpr std::string_view e2e_pages = "/corvane/app-e2e-test";

// Sees a call before the router; Handled::yes keeps it from the router.
using CallTap = std::function<framework::Handled(framework::Invocation&)>;

// Skip: the application as it is between install() and the setup step,
// before any window or sign-in state exists.
enum class Setup { run, skip };

struct ProgramOptions {
    // Resource path of the test's pages; its "redezidid/index.html" is the
    // main window's page.
    std::string asset_root{};
    // Extra grants of test-only commands, added to the program's own.
    std::vector<std::pair<std::string, framework::Grant>> grants{};
    rt::RuntimeOptions runtime{.workers = 2, .blocking_threads = 4, .name = "rt"};
    CallTap tap{};
    Setup setup = Setup::run;
};

// Opened web addresses, as the program's browser opener got them.
class OpenedPages {
public:
    auth::BrowserOpener opener() {
        return [this](std::string_view url) {
            std::lock_guard lock{mutex_};
            urls_.emplace_back(url);
            return std::expected<void, auth::BrowserError>{};
        };
    }
    [[nodiscard]] std::vector<std::string> urls() const {
        std::lock_guard lock{mutex_};
        return urls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;  // guarded by mutex_
};

// A login shell that finds no engine program: its PATH is one empty folder
// of `home`.
inline agents::shellenv::ShellEnv bare_shell(const std::filesystem::path& home) {
    std::filesystem::create_directories(home / "bin");
    return agents::shellenv::ShellEnv{.path = {(home / "bin").string()}, .home = std::string{home.string()}};
}

// The parameters of a program whose platform is nowhere, that keeps its
// files under `home` and opens no browser.
inline app::SetupParams quiet_params(const std::filesystem::path& home, OpenedPages& opened) {
    app::SetupParams params;
    params.api_base = "http://127.0.0.1:9";
    params.data_dir = home / "data";
    params.store = [] { return auth::CredsStore::file; };
    params.open_browser = opened.opener();
    params.capture = [shell = bare_shell(home)] { return shell; };
    params.notifications.control_center = "/nonexistent/gnome-control-center";
    return params;
}

class Program {
public:
    // Builds the context, the application and its hooks, then runs setup;
    // throws when any of them fails.
    Program(ProgramOptions options, app::SetupParams params) {
        auto built = app::config::build();
        if (!built) throw std::runtime_error(app::config::to_message(built.error()));
        context_ = std::make_unique<app::config::Context>(std::move(*built));
        if (!options.asset_root.empty()) context_->asset_root = options.asset_root;
        // No test reaches beyond 127.0.0.1, not even the update check.
        context_->update_endpoint = "http://127.0.0.1:9/downloads/redezidid/latest.json";
        for (auto& [key, grant] : options.grants) context_->access.allow(key, std::move(grant));
        auto created = framework::App::create(app::app_config(*context_));
        if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
        app_ = std::move(*created);
        app::install(*app_, *context_, std::move(options.runtime));
        if (options.tap) {
            app_->set_command_handler([app = app_.get(), tap = std::move(options.tap)](framework::Invocation& call) {
                if (tap(call) == framework::Handled::yes) return framework::Handled::yes;
                return app::router::route(*app, call);
            });
        }
        if (options.setup == Setup::skip) return;
        if (auto done = app::setup(*app_, std::move(params)); !done) throw std::runtime_error(app::to_message(done.error()));
    }
    // Tasks end before the states they use go. The link is closed first, as
    // the program's quit does: its task waits on a signal of its own, which
    // the runtime's stop alone never wakes.
    ~Program() {
        if (!app_) return;
        if (auto* link = app_->try_state<realtime::RealtimeState>()) realtime::close(*link);
        app_->state<rt::Runtime>().shutdown();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] framework::App& app() const { return *app_; }
    [[nodiscard]] const app::config::Context& context() const { return *context_; }
    [[nodiscard]] framework::Window& main() const {
        framework::Window* window = app_->window("main");
        if (window == nullptr) throw std::runtime_error("no main window");
        return *window;
    }

private:
    std::unique_ptr<app::config::Context> context_;
    std::unique_ptr<framework::App> app_;
};

}  // namespace corvane::test
