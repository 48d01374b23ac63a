/*
 * Accepts exactly 32 lowercase hexadecimal digits; a capital "A" or a hyphen is refused.
 */
#include "agents/google/names.h"

#include <algorithm>

namespace corvane::agents::google {

bool valid_local(std::string_view text) {
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace corvane::agents::google
