#pragma once

// The per-user systemd service that runs the program headless: its unit
// text, where the unit file lives, and the user manager's steps that install
// and remove it. The install and uninstall commands themselves are in
// headless/commands.h.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::headless::service {

inline constexpr std::string_view unit_name = "my-corvane-headless.service";

enum class Refusal {
    desktop_service,  // the desktop program's own service is enabled
    no_path,          // no program path, or one a unit file cannot hold
};

// The unit file's text for `program_path`. `desktop_enablement`: what the
// manager answers for the desktop unit's file state; "enabled" refuses,
// whatever the path.
[[nodiscard]] std::expected<std::string, Refusal> plan(const std::optional<std::string>& program_path,
                                                       const std::optional<std::string>& desktop_enablement);

}  // namespace corvane::headless::service

namespace corvane::headless::service::linux {

// The `systemctl --user` commands the install and uninstall run. Each is
// carried out over the session bus with the user manager's own calls.
enum class Command {
    is_enabled,     // GetUnitFileState
    daemon_reload,  // Reload
    enable_now,     // EnableUnitFiles, then StartUnit
    disable_now,    // StopUnit, then DisableUnitFiles
};

struct Outcome {
    bool success = false;
    std::string output{};  // is-enabled: the file state, trimmed; otherwise empty
};

// Blocking, for as long as the manager takes to answer. No session bus:
// (false, "").
[[nodiscard]] Outcome systemctl(Command command, std::string_view unit = unit_name);

// The command's words after "--user", as the failure hints show them.
[[nodiscard]] std::string words(Command command, std::string_view unit = unit_name);

// The unit file in the user's systemd unit folder; none without an absolute
// XDG_CONFIG_HOME or HOME.
[[nodiscard]] std::optional<std::filesystem::path> unit_file();

// $USER for the lingering hints, or the text "$USER" when it is unset or
// empty.
[[nodiscard]] std::string user();

}  // namespace corvane::headless::service::linux
