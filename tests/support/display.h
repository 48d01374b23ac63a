#pragma once

// A private X display for GUI tests: Xvfb on a free display number, and on
// request a light window manager (openbox) for tests that need focus, moves
// or decorations handled. DISPLAY is set for this process while the object
// lives (and, unless one is named, a session bus address that refuses every
// connection); dropping it stops both and restores the previous values.
//
// Setup failures throw std::runtime_error.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"

namespace corvane::support {

enum class WindowManager { none, openbox };

struct DisplayOptions {
    WindowManager window_manager = WindowManager::none;
    std::string screen = "1600x1000x24";
};

class Display {
public:
    explicit Display(DisplayOptions options = {});
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    // ":N"
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> window_manager_;
    std::string name_;
    std::optional<std::string> previous_display_;
    std::optional<std::string> previous_wayland_;
    std::optional<std::string> previous_bus_;
};

// A display for the whole test binary, set up before its first test and
// owned by GoogleTest. A test file that needs it includes
// support/display_environment.h, which registers it once per binary.
::testing::Environment& add_display_environment(DisplayOptions options = {});

// Runs the default GLib main context until `done` answers true or `limit`
// passes; answers whether it became true. For tests that drive GTK on their
// own thread.
[[nodiscard]] bool pump_until(const std::function<bool()>& done,
                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Points XDG_DATA_HOME, XDG_CACHE_HOME and XDG_CONFIG_HOME at folders of
// those names inside `home`, made here, so that WebKit's own data and the
// program's files stay inside the test's folder.
void use_private_homes(const std::filesystem::path& home);

}  // namespace corvane::support
