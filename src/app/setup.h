#pragma once

// The setup step: once, on the GUI thread, when the event loop is ready and
// before any window exists. Attaches the log file, registers the shared
// state in its fixed order, starts the services, and opens the main window.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/runtime/readiness/refresh.h"
#include "agents/disk/disk.h"
#include "agents/disk/sweep/listings.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/google/extension.h"
#include "auth/state.h"
#include "browser_view/registry.h"
#include "framework/app.h"
#include "framework/window.h"
#include "headless/commands.h"
#include "notify/linux.h"
#include "rt/runtime.h"

namespace corvane::app::config {
struct Context;
}

namespace corvane::app {

inline constexpr std::string_view main_title = "My Corvane";
inline constexpr framework::Size main_size{1280, 800};
inline constexpr framework::Size main_min_size{980, 640};

struct SetupError {
    enum class Step { sign_in, machine, document, main_window };
    Step step;
    std::string detail;  // the failing step's error text
};

// The text the program stops with.
[[nodiscard]] std::string to_message(const SetupError& error);

// What differs between the program and the page, command and end-to-end
// tests that assemble it: the program passes none of these and gets its
// real neighbours, read from its environment.
struct SetupParams {
    // The platform's API origin; MY_CORVANE_API_BASE or the built-in one
    // when none.
    std::optional<std::string> api_base{};
    // The main window's outside document as MY_CORVANE_URL would give it;
    // the setting when none.
    std::optional<std::string> document{};
    // The program's data folder; the user's data folder of the identifier
    // when none.
    std::optional<std::filesystem::path> data_dir{};
    // Times the sign-in refresh schedule, machine presence and the agent
    // side; the computer's clock when null. Outlives the application.
    rt::Clock* clock = nullptr;
    // Where the stored sign-in lives.
    auth::StoreChoice store = auth::store_from_flags;
    // Opens the sign-in page; empty is the person's default browser.
    auth::BrowserOpener open_browser{};
    // The agent side's login-shell capture (blocking); empty is the
    // program's own capture. Engines, adapters and their installs are found
    // through it and the data folder.
    std::function<agents::shellenv::ShellEnv()> capture{};
    // The open-files and process listings of the housekeeping pass; lsof
    // and ps where empty. Tests whose subject is not clean-up give fixed
    // ones: two whole-computer listings per program started add up.
    agents::sweep::Readers listings{};
    // How the free-space watch reads the data folder's volume; statvfs
    // where empty. Tests whose subject is not disk care give an ample one:
    // on a nearly full disk the low-disk clean-up would start under them.
    agents::disk::VolumeReader read_disk{};
    // What an engine readiness refresh calls beyond the agents state; the
    // defaults where empty, a routine usage probe for `probe_usage`.
    agents::RefreshSeams refresh{};
    // The npm registry's origin that the engine version report asks; the
    // public registry when none.
    std::optional<std::string> npm_registry{};
    // Where the Google Workspace extension is downloaded from and the
    // SHA-256 it must have; the program's pinned release when none.
    std::optional<agents::google::Release> google_release{};
    // The programs the notification service runs.
    notify::linux::ServiceOptions notifications{};
    // How the browser-view registry waits for a closing window.
    browser_view::BrowserHostOptions browser_views{};
    // What the headless setup report's check of the top-bar extension sees
    // of GNOME Shell; this computer's bus and gnome-shell where a member is
    // empty.
    headless::indicator::ShellView shell{};
};

// The framework application's configuration as the program has it: the
// context's access list, security policy, assets, version and window icon.
[[nodiscard]] framework::AppConfig app_config(const config::Context& context);

// Everything the program installs on a new application before its event
// loop runs, in the program's order: the three window-event hooks, the
// context, the page-load hook, the runtime and the router. GUI thread.
void install(framework::App& app, const config::Context& context, rt::RuntimeOptions runtime = {});

// Requires install() first. A failure leaves what was registered or
// started as it is; the program then ends. Tests call it on the GUI thread
// with their own parameters, in place of the program's setup hook.
[[nodiscard]] std::expected<void, SetupError> setup(framework::App& app, SetupParams params = {});

// The main window's own events: a close request becomes the quit unless the
// quit has finished; closing never closes the window directly.
void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);

}  // namespace corvane::app
