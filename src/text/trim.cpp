/*
 * Trims by measuring the one space character at an end of the view and cutting that many bytes,
 * until the measure is 0. For a byte set the measure looks at one byte; for the Unicode sets it
 * decodes a whole UTF-8 character through GLib. Results are views into the caller's text, so they
 * must not outlive it.
 */
#include "text/trim.h"

#include <glib.h>

namespace corvane::text {

namespace {

bool is_space(Spaces spaces, char32_t code) {
    switch (spaces.unicode()) {
    // The range test guards the cast, which could turn a larger code into a byte of the set.
    case Spaces::Unicode::none: return code < 0x80 && spaces.bytes().find(static_cast<char>(code)) != std::string_view::npos;
    case Spaces::Unicode::white_space: return is_white_space(code);
    case Spaces::Unicode::separators: return g_unichar_isspace(code) != FALSE;
    }
    return false;
}

// The well-formed character at `at`: its code point and length; length 0
// when the bytes there are ill-formed or run past the end.
struct Character {
    char32_t code = 0;
    std::size_t length = 0;
};

Character character_at(std::string_view text, std::size_t at) {
    const char* p = text.data() + at;
    const gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(text.size() - at));
    // GLib gives -1 for ill-formed bytes and -2 for a sequence cut short; both become length 0.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return {};
    return {c, static_cast<std::size_t>(g_utf8_next_char(p) - p)};
}

// The length of the space that ends `text`, or 0.
std::size_t last_space_length(std::string_view text, Spaces spaces) {
    if (text.empty()) return 0;
    if (spaces.unicode() == Spaces::Unicode::none) return is_space(spaces, static_cast<unsigned char>(text.back())) ? 1 : 0;
    // Steps back over at most three continuation bytes to find the lead: for "a" followed by E2 80
    // 89 (U+2009), start goes from 3 to 1.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto last = character_at(text, start);
    // The character must reach exactly to the end: a space followed by a stray 0x80 decodes with
    // length 1 where 2 bytes remain, so nothing is cut.
    if (last.length != text.size() - start || !is_space(spaces, last.code)) return 0;
    return last.length;
}

std::size_t first_space_length(std::string_view text, Spaces spaces) {
    if (text.empty()) return 0;
    if (spaces.unicode() == Spaces::Unicode::none) return is_space(spaces, static_cast<unsigned char>(text.front())) ? 1 : 0;
    const auto first = character_at(text, 0);
    return first.length != 0 && is_space(spaces, first.code) ? first.length : 0;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text, Spaces spaces) {
    while (const auto length = first_space_length(text, spaces)) text.remove_prefix(length);
    return text;
}

std::string_view trim_end(std::string_view text, Spaces spaces) {
    while (const auto length = last_space_length(text, spaces)) text.remove_suffix(length);
    return text;
}

std::string_view trim(std::string_view text, Spaces spaces) { return trim_end(trim_start(text, spaces), spaces); }

}  // namespace corvane::text
