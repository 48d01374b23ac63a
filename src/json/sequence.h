#pragma once

// Inside the JSON reader and writer: the bytes of a string that need no
// attention, and UTF-8 as the library takes it.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace corvane::json::detail {

// The end of the run of bytes from `p` that stand for themselves in a JSON
// string: no control character, quote, backslash or byte above 0x7F. Eight
// bytes are looked at together while none of them is one.
inline const char* plain_run(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto has_zero = [](std::uint64_t x) { return ((x - ones) & ~x & highs) != 0; };
    while (end - p >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, 8);
        const bool stop = (word & highs) != 0 || ((word - ones * 0x20) & ~word & highs) != 0 ||
                          has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\'));
        if (stop) break;
        p += 8;
    }
    while (p != end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p;
    }
    return p;
}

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
