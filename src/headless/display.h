#pragma once

// The X display the headless instance's web views draw on.

#include <expected>
#include <string>

namespace corvane::headless::display {

struct DisplayFailure {
    int exit_status = 1;
    std::string message;  // printed by start-up, one line
};

// Makes sure an X display is available for the web views.
[[nodiscard]] std::expected<void, DisplayFailure> ensure();

}  // namespace corvane::headless::display

namespace corvane::headless::display::linux {

// Stops the private display when this process started one. Called on every
// exit.
void stop();

}  // namespace corvane::headless::display::linux
