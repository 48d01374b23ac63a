#pragma once

// Where the running AppImage lives, when the program runs from one.

#include <filesystem>
#include <optional>

namespace corvane::linux_desktop {

// $APPIMAGE when it is set, valid text, not empty and names an existing
// regular file. Any thread.
[[nodiscard]] std::optional<std::filesystem::path> appimage_path();

}  // namespace corvane::linux_desktop
