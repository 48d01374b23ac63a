#pragma once

// What a harness calls when its oracle finds a wrong result: the reason and
// the bytes concerned go to standard error (escaped, at most 300 bytes) and
// the run aborts, so the driver keeps the input that did it.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace corvane::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz oracle: %.*s: ", static_cast<int>(what.size()), what.data());
    for (unsigned char c : detail.substr(0, 300)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", c);
        }
    }
    std::fputc('\n', stderr);
    std::abort();
}

// Byte view of the harness input.
inline std::string_view text_of(const unsigned char* data, std::size_t size) {
    return size == 0 ? std::string_view{} : std::string_view{reinterpret_cast<const char*>(data), size};
}

}  // namespace corvane::fuzz
