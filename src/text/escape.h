#pragma once

// Escaping text for a double-quoted string of JSON or a TOML basic string,
// which share their escapes: `\"`, `\\`, `\b \t \n \f \r`, and `\u00XX` for
// the other control characters. Other bytes, non-ASCII included, are copied.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::text {

enum class Hex : std::uint8_t { lower, upper };
// Whether DEL (0x7F) is escaped too: TOML refuses it raw, JSON does not.
enum class Del : std::uint8_t { keep, escape };

struct Escape {
    Hex hex = Hex::lower;
    Del del = Del::keep;
};

// The byte form the JSON library writes.
inline constexpr Escape json_escape{};
inline constexpr Escape toml_escape{.hex = Hex::upper, .del = Del::escape};

// Appends `text` escaped, without quotes, to any string of chars (one whose
// storage is wiped when freed, too).
template <typename String>
void append_escaped(String& out, std::string_view text, Escape rules = json_escape) {
    const std::string_view digits = rules.hex == Hex::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || (byte == 0x7F && rules.del == Del::escape)) {
                out += "\\u00";
                out.push_back(digits[byte >> 4]);
                out.push_back(digits[byte & 0xF]);
            } else {
                out.push_back(c);
            }
        }
        }
    }
}

}  // namespace corvane::text
