/*
 * Decodes one character from its lead byte, and answers the lead byte with length 1 when the
 * sequence is cut short or broken, so a caller's loop still advances.
 */
#include "web/unicode.h"

namespace corvane::web {

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {lead, 1};
    // Keeps the lead's payload bits: 0xC3 0xA9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return {lead, 1};
        code = (code << 6) | (next & 0x3F);
    }
    return {code, length};
}

}  // namespace corvane::web
