#pragma once

// The systemd user unit that supervises the program: which file it starts,
// how that path is written into the unit, and what the manager's answers
// mean. Pure functions, no input or output.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "watchdog/platform.h"

namespace corvane::watchdog::linux {

inline constexpr std::string_view unit_name = "my-corvane.service";
// Set to "1" by the unit in the program's environment.
inline constexpr std::string_view supervision_variable = "MY_CORVANE_WATCHDOG";
inline constexpr int supervised_restart_code = 75;
inline constexpr std::uint64_t start_limit_window_us = 600'000'000;

// What `status` found out, for `assess`.
struct Facts {
    std::uint64_t now = 0;  // microseconds since the Unix epoch
    bool manager_reachable = false;
    bool graphical_session_loaded = false;
    bool display_in_environment = false;
    std::optional<std::string> unit_file_state{};
    std::optional<std::string> active_state{};
    std::optional<std::string> result{};
    std::optional<std::uint32_t> restarts{};
    std::optional<std::uint64_t> state_change{};  // microseconds since the Unix epoch
};

// $APPIMAGE when not empty; otherwise the executable unless it lies inside
// a mounted or extracted AppImage, or is not absolute.
[[nodiscard]] std::optional<std::string> app_path(const std::optional<std::string>& appimage,
                                                  const std::string& executable);

// The ExecStart word: the path in double quotes, escaped for systemd.
[[nodiscard]] std::expected<std::string, std::string> exec_word(std::string_view path);

[[nodiscard]] std::expected<std::string, std::string> unit_text(std::string_view path);

[[nodiscard]] Status assess(const Facts& facts);

}  // namespace corvane::watchdog::linux
