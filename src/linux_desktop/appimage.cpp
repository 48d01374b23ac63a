#include "linux_desktop/appimage.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include <glib.h>

namespace corvane::linux_desktop {

std::optional<std::filesystem::path> appimage_path() {
    const char* value = std::getenv("APPIMAGE");
    if (value == nullptr) return std::nullopt;
    const std::string_view text{value};
    if (text.empty() || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == FALSE)
        return std::nullopt;
    std::filesystem::path path{text};
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

}  // namespace corvane::linux_desktop
