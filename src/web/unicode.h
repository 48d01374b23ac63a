#pragma once

// Reading UTF-8 one character at a time, for texts cut or cleaned by
// characters rather than bytes.

#include <cstddef>
#include <string_view>
#include <utility>

namespace corvane::web {

// The character of UTF-8 at `at` (< text.size()): its code point and length
// in bytes. A stray byte counts as one character of its own.
[[nodiscard]] std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at);

}  // namespace corvane::web
