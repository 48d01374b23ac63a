/*
 * Reads a regular file into a string byte for byte, and gives none for a directory or a missing
 * path.
 */
#include "agents/engines/support_text/support_text.h"

#include <fstream>
#include <sstream>

namespace corvane::agents::engines {

std::optional<std::string> read_text(const std::filesystem::path& path) {
    // With an error code, a failed lookup returns false instead of throwing.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream file{path, std::ios::binary};
    if (!file) return std::nullopt;
    std::ostringstream bytes;
    bytes << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return bytes.str();
}

}  // namespace corvane::agents::engines
