#pragma once

// The watchdog's back end on the systemd user manager, reached over the
// session bus. No state: each operation opens its own bus connection and
// closes it when done, so two may run at once from different threads.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "watchdog/platform.h"

namespace corvane::watchdog::linux::systemd {

// $XDG_CONFIG_HOME/systemd/user/my-corvane.service, or the same under
// ~/.config; each only when absolute. Nothing when neither is.
[[nodiscard]] std::optional<std::filesystem::path> unit_file();

// Creates the unit folder and replaces the unit file atomically.
[[nodiscard]] std::expected<void, std::string> write_unit(std::string_view text);

class Systemd final : public Platform {
public:
    [[nodiscard]] Status status() override;
    [[nodiscard]] std::expected<void, std::string> install(const std::string& app_path) override;
    [[nodiscard]] std::expected<void, std::string> remove() override;
    [[nodiscard]] std::expected<void, std::string> start() override;

    // Writes the unit file, then has the manager reload it.
    [[nodiscard]] std::expected<void, std::string> refresh_unit(std::string_view text);
};

}  // namespace corvane::watchdog::linux::systemd
