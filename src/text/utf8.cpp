#include "text/utf8.h"

#include <glib.h>

namespace corvane::text {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length its lead byte gives a sequence by shape alone; 0 for a byte
// that cannot start one.
std::size_t shape_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

// Where the first ill-formed byte of `bytes` lies; its size when there is none.
std::size_t first_bad(std::string_view bytes, Utf8 rules) {
    if (rules.check == Check::shape) {
        for (std::size_t at = 0; at < bytes.size();) {
            const auto length = shape_length(static_cast<unsigned char>(bytes[at]));
            if (length == 0 || at + length > bytes.size() || (length == 1 && bytes[at] == '\0' && rules.nul == Nul::ill_formed))
                return at;
            for (std::size_t k = 1; k < length; ++k)
                if (!continuation(static_cast<unsigned char>(bytes[at + k]))) return at;
            at += length;
        }
        return bytes.size();
    }
    // GLib stops at a NUL: where NUL is text, the check goes on behind it.
    for (std::size_t at = 0; at < bytes.size();) {
        const gchar* end = nullptr;
        const auto rest = bytes.substr(at);
        if (g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), &end) != FALSE) return bytes.size();
        at += static_cast<std::size_t>(end - rest.data());
        if (bytes[at] != '\0' || rules.nul == Nul::ill_formed) return at;
        ++at;
    }
    return bytes.size();
}

// The broken sequence's bytes that one U+FFFD stands in for.
std::size_t broken_length(std::string_view bytes, Replace replace) {
    if (replace == Replace::each_byte) return 1;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    std::size_t announced = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 1;
    std::size_t length = 1;
    while (length < announced && length < bytes.size() && continuation(static_cast<unsigned char>(bytes[length]))) ++length;
    return length;
}

std::string made_valid(std::string_view bytes) {
    if (bytes.empty()) return {};
    gchar* made = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out{made};
    g_free(made);
    return out;
}

}  // namespace

bool valid_utf8(std::string_view bytes, Utf8 rules) { return first_bad(bytes, rules) == bytes.size(); }

std::string lossy_utf8(std::string_view bytes, Utf8 rules) {
    if (valid_utf8(bytes, rules)) return std::string{bytes};
    std::string out;
    if (rules.check == Check::full && rules.replace == Replace::each_byte) {
        if (rules.nul == Nul::ill_formed) return made_valid(bytes);
        // GLib replaces a NUL too: the pieces between NULs go one by one.
        for (auto nul = bytes.find('\0'); nul != std::string_view::npos; nul = bytes.find('\0')) {
            out += made_valid(bytes.substr(0, nul));
            out += '\0';
            bytes.remove_prefix(nul + 1);
        }
        return out + made_valid(bytes);
    }
    // The named options GLib has no form for.
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto bad = first_bad(bytes, rules);
        out.append(bytes.substr(0, bad));
        if (bad == bytes.size()) break;
        out.append(replacement);
        bytes.remove_prefix(bad + broken_length(bytes.substr(bad), rules.replace));
    }
    return out;
}

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; at < text.size() && taken < count; ++taken) {
        ++at;
        while (at < text.size() && continuation(static_cast<unsigned char>(text[at]))) ++at;
    }
    return std::string{text.substr(0, at)};
}

}  // namespace corvane::text
