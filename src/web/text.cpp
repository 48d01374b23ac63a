#include "web/text.h"

#include <cstdlib>

#include <fmt/format.h>
#include <glib.h>

#include "text/utf8.h"

namespace corvane::web {

namespace {

// The length of the space character at `at`, or 0. Only a character whole
// and well-formed inside `text` counts: GLib's plain decoder reads as many
// bytes as the lead byte announces, past the end of the text.
std::size_t space_length_at(std::string_view text, std::size_t at) {
    const char* p = text.data() + at;
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || g_unichar_isspace(c) == FALSE) return 0;
    return static_cast<std::size_t>(g_utf8_next_char(p) - p);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
    return std::string{value};
}

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = space_length_at(text, begin);
        if (length == 0) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const char* previous = g_utf8_find_prev_char(text.data() + begin, text.data() + end);
        if (previous == nullptr) break;
        const auto at = static_cast<std::size_t>(previous - text.data());
        if (space_length_at(text.substr(0, end), at) != end - at) break;
        end = at;
    }
    return text.substr(begin, end - begin);
}

bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        if (byte == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::string quoted_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 controls are two bytes in UTF-8 and would otherwise pass through.
        if (c == 0xc2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace corvane::web
