#pragma once

// The setup step: once, on the GUI thread, when the event loop is ready and
// before any window exists. Attaches the log file, registers the shared
// state in its fixed order, starts the services, and opens the main window.

#include <expected>
#include <string>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::app {

inline constexpr std::string_view main_title = "My Corvane";
inline constexpr framework::Size main_size{1280, 800};
inline constexpr framework::Size main_min_size{980, 640};

struct SetupError {
    enum class Step { sign_in, document, main_window };
    Step step;
    std::string detail;  // the failing step's error text
};

// The text the program stops with.
[[nodiscard]] std::string to_message(const SetupError& error);

// Requires rt::Runtime to be registered already. A failure leaves what was
// registered or started as it is; the program then ends.
[[nodiscard]] std::expected<void, SetupError> setup(framework::App& app);

// The main window's own events: a close request becomes the quit unless the
// quit has finished; closing never closes the window directly.
void on_main_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);

}  // namespace corvane::app
