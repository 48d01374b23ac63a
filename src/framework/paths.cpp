#include "framework/paths.h"

#include <cstdlib>

namespace corvane::framework {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    std::filesystem::path path{value};
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> app_data_dir(std::string_view identifier) {
    if (auto data_home = absolute_variable("XDG_DATA_HOME")) return *data_home / identifier;
    if (auto home = absolute_variable("HOME")) return *home / ".local" / "share" / identifier;
    return std::nullopt;
}

std::optional<std::filesystem::path> app_config_dir(std::string_view identifier) {
    if (auto config_home = absolute_variable("XDG_CONFIG_HOME")) return *config_home / identifier;
    if (auto home = absolute_variable("HOME")) return *home / ".config" / identifier;
    return std::nullopt;
}

}  // namespace corvane::framework
