#pragma once

// The clean-up steps walk folders that may vanish or turn unreadable while
// they look: an error ends the listing quietly, keeping what was seen.

#include <filesystem>
#include <system_error>

namespace corvane::agents::housekeeping {

template <typename Visit>
void list(const std::filesystem::path& folder, Visit visit) {
    std::error_code error;
    std::filesystem::directory_iterator it{folder, error};
    if (error) return;
    for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
        if (error) return;
        visit(it->path());
    }
}

}  // namespace corvane::agents::housekeeping
