#pragma once

// Text helpers of the repository copies (their own, internal).

#include <string>
#include <string_view>

namespace corvane::headless::clone {

[[nodiscard]] bool valid_utf8(std::string_view bytes);
// Each ill-formed byte becomes U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// ASCII capitals folded to small letters; other bytes kept.
[[nodiscard]] std::string ascii_lower(std::string_view bytes);

}  // namespace corvane::headless::clone
