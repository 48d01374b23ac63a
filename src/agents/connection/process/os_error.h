#pragma once

#include <cstring>
#include <string>

namespace corvane::agents::process {

// The system's error as "{description} (os error {number})". Inline, so the
// group handle below the child handle words its errors the same way.
[[nodiscard]] inline std::string os_error(int error_number) {
    return std::string{std::strerror(error_number)} + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace corvane::agents::process
