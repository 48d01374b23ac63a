#pragma once

// The framework's path resolver: per-user folders named after the
// application identifier.

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::framework {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when
// XDG_DATA_HOME is unset or not absolute; nothing when neither it nor HOME
// gives an absolute folder. The folder is not created.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);
// $XDG_CONFIG_HOME/<identifier>, or ~/.config/<identifier>; as above.
[[nodiscard]] std::optional<std::filesystem::path> app_config_dir(std::string_view identifier);

}  // namespace corvane::framework
