/*
 * Decodes base64 in either alphabet: each character is checked here, the text is rewritten to
 * padded standard form, and GLib does the decoding. decode_padded strips the padding and shares
 * decode_unpadded, which appends to the caller's string and leaves it untouched when it fails.
 */
#include "agents/mail/reading/base64.h"

#include <glib.h>

#include "agents/mail/reading/chars.h"

namespace corvane::agents::watch::base64 {

namespace {

int sextet(char c, Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Alphabet::standard) return c == '+' ? 62 : c == '/' ? 63 : -1;
    return c == '-' ? 62 : c == '_' ? 63 : -1;
}

}  // namespace

std::string_view trimmed_raw(std::string_view raw) {
    auto text = chars::trim(raw);
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    return text;
}

bool decode_unpadded(std::string_view text, Alphabet alphabet, std::string& out) {
    const std::size_t rest = text.size() % 4;
    // One leftover character holds 6 bits, too few for a byte.
    if (rest == 1) return false;
    std::string standard;
    standard.reserve(text.size() + 2);
    int last = 0;
    for (const char c : text) {
        last = sextet(c, alphabet);
        if (last < 0) return false;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // Leftover bits must be zero, so that one byte string has one spelling: "QQ" passes, as Q is
    // 16 and 16 & 15 is 0, while "QR" fails, as 17 & 15 is 1.
    if ((rest == 2 && (last & 0x0F) != 0) || (rest == 3 && (last & 0x03) != 0)) return false;
    if (rest != 0) standard.append(4 - rest, '=');
    const std::size_t start = out.size();
    // GLib asks for this much room; the later resize cuts it to the bytes made.
    out.resize(start + standard.size() / 4 * 3 + 3);
    gint state = 0;
    guint save = 0;
    const gsize made = g_base64_decode_step(standard.data(), standard.size(),
                                            reinterpret_cast<guchar*>(out.data() + start), &state, &save);
    out.resize(start + made);
    return true;
}

std::optional<std::string> decode_padded(std::string_view text, Alphabet alphabet) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    std::string out;
    if (!decode_unpadded(text.substr(0, text.size() - padding), alphabet, out)) return std::nullopt;
    return out;
}

}  // namespace corvane::agents::watch::base64
