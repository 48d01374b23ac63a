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

// Appends `text` escaped, without quotes.
void append_escaped(std::string& out, std::string_view text, Escape rules = json_escape);

}  // namespace corvane::text
