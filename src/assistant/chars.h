#pragma once

// Lengths of the assistant's texts, in characters (Unicode scalar values).

#include <cstddef>
#include <string_view>

#include "web/unicode.h"

namespace corvane::assistant {

[[nodiscard]] inline std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += web::decode_utf8(text, at).second) ++count;
    return count;
}

}  // namespace corvane::assistant
