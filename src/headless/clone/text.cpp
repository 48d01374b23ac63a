/*
 * Shifts bytes by value in its own copy, so locale plays no part and UTF-8 survives.
 */
#include "headless/clone/text.h"

namespace corvane::headless::clone {

std::string ascii_lower(std::string_view bytes) {
    std::string out{bytes};
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace corvane::headless::clone
