#pragma once

// The headless install commands: each does its work, prints its own
// messages and answers the exit status start-up ends with.

#include <optional>
#include <string>

namespace corvane::headless::service::linux {
[[nodiscard]] int install();
[[nodiscard]] int uninstall();
}  // namespace corvane::headless::service::linux

namespace corvane::headless::indicator {
[[nodiscard]] int install_command();
// Why the installed top-bar extension does not load in this computer's GNOME
// Shell, and what to do; none when it loads, is not installed or no Shell is
// found. Blocking: asks the running Shell on the session bus, or runs the
// installed one.
[[nodiscard]] std::optional<std::string> load_problem();
}  // namespace corvane::headless::indicator
