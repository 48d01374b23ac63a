#pragma once

// Text helpers of the repository copies (their own, internal).

#include <string>
#include <string_view>

namespace corvane::headless::clone {

// ASCII capitals folded to small letters; other bytes kept.
[[nodiscard]] std::string ascii_lower(std::string_view bytes);

}  // namespace corvane::headless::clone
