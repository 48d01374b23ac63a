/*
 * Reads settings from the environment and makes arbitrary text fit to check or show. The two
 * scanners work on bytes and recognise C1 controls by the same pair, a 0xc2 lead followed by 0x80
 * to 0x9f; other multi-byte characters pass through untouched.
 */
#include "web/text.h"

#include <cstdlib>

#include <fmt/format.h>

#include "text/utf8.h"

namespace corvane::web {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing still gives an empty string; only an unset or badly encoded one
    // gives nullopt.
    if (value == nullptr || !text::valid_utf8(value)) return std::nullopt;
    return std::string{value};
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
                // Skips the second byte, which is already part of the escape.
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
