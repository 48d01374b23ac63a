#pragma once

// The headless install commands: each does its work, prints its own
// messages and answers the exit status start-up ends with.

namespace corvane::headless::service::linux {
[[nodiscard]] int install();
[[nodiscard]] int uninstall();
}  // namespace corvane::headless::service::linux

namespace corvane::headless::indicator {
[[nodiscard]] int install_command();
}  // namespace corvane::headless::indicator
