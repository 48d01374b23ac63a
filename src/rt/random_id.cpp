/*
 * Draws 16 random bytes from libuuid for each call and returns them as text, dashed or as plain
 * hex.
 */
#include "rt/random_id.h"

#include <string_view>

#include <uuid/uuid.h>

namespace corvane::rt {

std::string random_uuid() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_lower(bytes, text);
    return std::string{text, 36};
}

std::string random_hex() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char byte : bytes) {
        // High nibble first: 0x3c gives '3', then 'c'.
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    }
    return out;
}

}  // namespace corvane::rt
