#pragma once

// The program assembled in the test process exactly as it assembles itself
// (its context, install() and setup()), with the test's own parameters and
// pages. What a test may change is what the program's own parameters allow:
// the setup parameters, the context's assets, grants and update feed, and a
// tap that sees every call before the router. A test that builds the
// parameters includes app/setup.h.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/system_browser.h"
#include "framework/access.h"
#include "rt/runtime.h"

namespace corvane::agents::shellenv {
struct ShellEnv;
}
namespace corvane::app {
struct SetupParams;
}
namespace corvane::app::config {
struct Context;
}
namespace corvane::framework {
class App;
class Window;
struct Invocation;
enum class Handled;
}  // namespace corvane::framework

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
    // An auth::BrowserOpener.
    std::function<std::expected<void, auth::BrowserError>(std::string_view url)> opener();
    [[nodiscard]] std::vector<std::string> urls() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;  // guarded by mutex_
};

// A login shell that finds no engine program: its PATH is one empty folder
// of `home`.
agents::shellenv::ShellEnv bare_shell(const std::filesystem::path& home);

// The parameters of a program whose platform is nowhere, that keeps its
// files under `home`, opens no browser, gives its housekeeping
// support::fixed_listings() and finds no GNOME Shell.
app::SetupParams quiet_params(const std::filesystem::path& home, OpenedPages& opened);

class Program {
public:
    // Builds the context, the application and its hooks, then runs setup;
    // throws when any of them fails.
    Program(ProgramOptions options, app::SetupParams params);
    // Tasks end before the states they use go. The link is closed first, as
    // the program's quit does: its task waits on a signal of its own, which
    // the runtime's stop alone never wakes.
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    [[nodiscard]] framework::App& app() const { return *app_; }
    [[nodiscard]] const app::config::Context& context() const { return *context_; }
    [[nodiscard]] framework::Window& main() const;

private:
    std::unique_ptr<app::config::Context> context_;
    std::unique_ptr<framework::App> app_;
};

}  // namespace corvane::test
