#pragma once

// Lower-casing for comparisons and keys. ASCII folding is the rule for wire
// words, header names and hosts; `Fold::c_locale` keeps the places that
// always lowered through std::tolower.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::text {

// `ascii`: A-Z only, whatever the process locale. `c_locale`: std::tolower
// on each byte, which follows the process locale once GTK has set it.
enum class Fold : std::uint8_t { ascii, c_locale };

[[nodiscard]] constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Inline, so the build's own tools use it without linking this library.
[[nodiscard]] inline char lower(char c, Fold fold) {
    return fold == Fold::c_locale ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : lower(c);
}
[[nodiscard]] std::string lower(std::string_view text, Fold fold = Fold::ascii);
void lower_in_place(std::string& text, Fold fold = Fold::ascii);

// Equal after ASCII folding of both sides.
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, both folded; inline for the same
// reason as lower(c, fold).
[[nodiscard]] inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix,
                                                    Fold fold = Fold::ascii) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i], fold) != lower(prefix[i], fold)) return false;
    return true;
}

}  // namespace corvane::text
