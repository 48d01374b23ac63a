#pragma once

// The program's start-up: which role the one executable plays, the fixed
// order in which everything starts, and the two callbacks that live as long
// as the event loop.

#include <optional>
#include <string_view>

#include "framework/app.h"
#include "framework/launch.h"
#include "flags/flags.h"

namespace corvane::app {

// The whole program: broker take-over, log, environment scrub, the
// application context (on its own thread), the headless steps, the
// framework with its hooks and router, then the event loop. Never returns;
// the process ends with the loop's exit code or an early start-up status:
// 2 bad broker socket path, 101 context or application build failure, 0 a
// launch handed to the running instance, the headless steps' own statuses.
[[noreturn]] void run();

inline constexpr int build_failure_status = 101;
// The context thread's stack, so the build does not depend on the main
// thread's.
inline constexpr std::size_t context_stack_size = 8'388'608;

// The one command a headless launch runs instead of the program; with
// several given only the first of uninstall, install, indicator runs.
enum class HeadlessCommand { uninstall_service, install_service, install_indicator };
[[nodiscard]] std::optional<HeadlessCommand> headless_command(const headless::Flags& flags);

// Whether window placement is saved and restored for a window: not for the
// assistant window and the browser views.
[[nodiscard]] bool window_state_filter(std::string_view label);

// Every exit request becomes the quit, unless the quit has finished
// (phase 2); an exit that bypassed the quit stops agent work at once.
// GUI thread.
void on_run_event(framework::App& app, framework::RunEvent& event);

// A later desktop launch of the same user handed over to this process:
// its arguments go to deep links and the main window comes forward. GUI
// thread.
void on_second_launch(framework::App& app, const framework::Launch& launch);

}  // namespace corvane::app
