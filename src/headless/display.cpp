#include "headless/display.h"

#include <cstdlib>

namespace corvane::headless::display {

std::expected<void, DisplayFailure> ensure() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && display[0] != '\0') return {};
    // TODO(headless mode): start a private X display and point DISPLAY at it.
    return std::unexpected(DisplayFailure{
        .exit_status = 1, .message = "My Corvane found no display, and starting a private one is not built yet."});
}

}  // namespace corvane::headless::display

namespace corvane::headless::display::linux {

void stop() {
    // TODO(headless mode): ensure() starts no display yet, so there is none to stop.
}

}  // namespace corvane::headless::display::linux
