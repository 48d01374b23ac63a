#pragma once

// The headless install commands: each does its work, prints its own
// messages and answers the exit status start-up ends with.

#include <functional>
#include <optional>
#include <string>

namespace corvane::headless::service::linux {
[[nodiscard]] int install();
[[nodiscard]] int uninstall();
}  // namespace corvane::headless::service::linux

namespace corvane::headless::indicator {
// What the top-bar extension's checks see of GNOME Shell: the running
// Shell's version on the session bus ("46.2") and what the installed one
// prints for `gnome-shell --version` ("GNOME Shell 43.9"); none where no
// such Shell is found. Both block. The running Shell decides.
struct ShellView {
    std::function<std::optional<std::string>()> running{};
    std::function<std::optional<std::string>()> installed{};
};
// This computer's: the session bus, and the gnome-shell on PATH.
[[nodiscard]] ShellView computer_shell();

[[nodiscard]] int install_command(const ShellView& shell);
// Why the installed top-bar extension does not load in the Shell `shell`
// sees, and what to do; none when it loads, is not installed or no Shell is
// found. Blocking.
[[nodiscard]] std::optional<std::string> load_problem(const ShellView& shell);
}  // namespace corvane::headless::indicator
