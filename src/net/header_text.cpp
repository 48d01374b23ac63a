/*
 * Scans text for control bytes; empty text holds none.
 */
#include "net/header_text.h"

#include <algorithm>

namespace corvane::net {

bool holds_header_control(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        // Where plain char is signed, bytes from 0x80 up would be negative and count as below
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

}  // namespace corvane::net
