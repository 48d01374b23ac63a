/*
 * Trims and lowercases ASCII text and reads whole files, with no state kept between calls.
 */
#include "agents/engines/support_text.h"

#include <fstream>
#include <sstream>

namespace corvane::agents::engines {

// The result is a view into the caller's text and lives no longer than it. For " ab " start is 1
// and end is 2, so two characters from 1 are kept.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

// Bytes outside A to Z pass unchanged, so UTF-8 sequences stay whole.
std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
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
