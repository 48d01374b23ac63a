#pragma once

// The private X display the headless instance's windows and web views draw
// on: an Xvfb child that admits only clients holding this process's cookie.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::headless::display {

struct DisplayFailure {
    int exit_status = 1;  // 78: no Xvfb program
    std::string message;  // printed by start-up, one line
};

struct StartLimits {
    // Before each read of the display number.
    std::chrono::milliseconds number_wait{10'000};
    // The PATH Xvfb is looked up on; the process's when none.
    std::optional<std::string> path{};
};

// Starts the display and points this process's environment at it (DISPLAY,
// XAUTHORITY, GDK_BACKEND, WEBKIT_DISABLE_DMABUF_RENDERER; WAYLAND_DISPLAY
// removed). Before any other thread reads the environment.
[[nodiscard]] std::expected<void, DisplayFailure> ensure(StartLimits limits = {});

// Xvfb's arguments: the display number goes to `descriptor`, the cookie is
// read from `authority`.
[[nodiscard]] std::vector<std::string> xvfb_args(int descriptor, const std::filesystem::path& authority);

// The display number in what Xvfb wrote: the first line, trimmed, all ASCII
// digits, within 32 bits.
[[nodiscard]] std::optional<std::uint32_t> display_number(std::string_view text);

}  // namespace corvane::headless::display

namespace corvane::headless::display::linux {

// Starts Xvfb with a fresh cookie file and answers the display it chose,
// first removing the cookie files this account's ended processes left. The
// child and the file are this process's until stop(), which the process's
// exit calls when nothing did before. Main thread: the server is told to
// end when the thread that started it ends.
[[nodiscard]] std::expected<std::uint32_t, DisplayFailure> start(StartLimits limits = {});

// Kills the running display and removes its cookie file; nothing when none
// runs. Called on every exit; safe to call again.
void stop();

}  // namespace corvane::headless::display::linux
