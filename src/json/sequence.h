#pragma once

// Inside the JSON reader and writer: UTF-8 as the library takes it.

#include <cstddef>

namespace corvane::json::detail {

// The length of the well-formed UTF-8 sequence at `p` (led by a byte above
// 0x7F, `left` bytes available): no overlong forms, no surrogates, nothing
// past U+10FFFF. 0 when it is not one.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

}  // namespace corvane::json::detail
