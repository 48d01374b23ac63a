#include "linux_desktop/appimage.h"

#include <system_error>

#include "web/text.h"

namespace corvane::linux_desktop {

std::optional<std::filesystem::path> appimage_path() {
    const auto text = web::env_text("APPIMAGE");
    if (!text || text->empty()) return std::nullopt;
    std::filesystem::path path{*text};
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    return path;
}

}  // namespace corvane::linux_desktop
