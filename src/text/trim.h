#pragma once

// Taking white space off the ends of text. Which characters count differs by
// source (HTTP header values, command output, form fields, mail), so the set
// is a parameter.

#include <cstdint>
#include <string_view>

namespace corvane::text {

// The characters trim() takes off: a set of ASCII bytes, or a Unicode set
// read over well-formed UTF-8, where an ill-formed byte is never a space and
// ends the trim.
class Spaces {
public:
    enum class Unicode : std::uint8_t { none, white_space, separators };
    // Each byte of `bytes` is a space; implicit, so a call reads
    // `trim(line, " \t")`.
    constexpr Spaces(std::string_view bytes) : bytes_{bytes} {}
    constexpr Spaces(const char* bytes) : bytes_{bytes} {}
    constexpr explicit Spaces(Unicode unicode) : unicode_{unicode} {}

    [[nodiscard]] constexpr std::string_view bytes() const { return bytes_; }
    [[nodiscard]] constexpr Unicode unicode() const { return unicode_; }

private:
    std::string_view bytes_;
    Unicode unicode_ = Unicode::none;
};

// What C's isspace() takes in the "C" locale.
inline constexpr Spaces ascii_space{" \t\n\r\f\v"};
// The Unicode White_Space property.
inline constexpr Spaces unicode_space{Spaces::Unicode::white_space};
// GLib's g_unichar_isspace(): tab, line feed, form feed, carriage return and
// the space, line and paragraph separators; unlike White_Space, no U+000B
// or U+0085.
inline constexpr Spaces separator_space{Spaces::Unicode::separators};

// The Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t code);

[[nodiscard]] std::string_view trim(std::string_view text, Spaces spaces = ascii_space);
[[nodiscard]] std::string_view trim_start(std::string_view text, Spaces spaces = ascii_space);
[[nodiscard]] std::string_view trim_end(std::string_view text, Spaces spaces = ascii_space);

}  // namespace corvane::text
