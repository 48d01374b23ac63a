#include "agents/engines/support_text.h"

#include <glib.h>

#include <fstream>
#include <sstream>

namespace corvane::agents::engines {

std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_utf8(std::string_view bytes) {
    return g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr) != 0;
}

std::string lossy_utf8(std::string_view bytes) {
    if (bytes.find('\0') == std::string_view::npos && is_utf8(bytes)) return std::string{bytes};
    gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out{valid};
    g_free(valid);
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
