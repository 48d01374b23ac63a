#pragma once

// Base64 of mail (the Gmail raw form and B-encoded words); included by this
// folder's .cpp files only. The alphabet and trailing bits are checked here,
// since GLib's decoder skips what it does not know.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::watch::base64 {

enum class Alphabet : std::uint8_t { standard, url };

// A Gmail raw text without white space at its ends and trailing "=".
[[nodiscard]] std::string_view trimmed_raw(std::string_view raw);

// Decodes `text` without padding, appending to `out`: false when a character
// is outside the alphabet, the length leaves a lone character, or the last
// character carries bits that make no byte.
[[nodiscard]] bool decode_unpadded(std::string_view text, Alphabet alphabet, std::string& out);

// Decodes `text` with canonical padding ("=" only to fill the last four).
[[nodiscard]] std::optional<std::string> decode_padded(std::string_view text, Alphabet alphabet);

}  // namespace corvane::agents::watch::base64
