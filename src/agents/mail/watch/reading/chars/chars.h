#pragma once

// Character walks shared by this folder's readers; included by its .cpp
// files only. Text may hold stray bytes: each counts as one character and
// nothing reads past the end.

#include <cstddef>
#include <string>
#include <string_view>

#include "text/case.h"
#include "text/trim.h"
#include "web/unicode.h"

namespace corvane::agents::watch::chars {

// U+0000..U+001F and U+007F..U+009F.
[[nodiscard]] inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Zero-width space, non-joiner and joiner, byte-order mark, soft hyphen and
// combining grapheme joiner.
[[nodiscard]] inline bool is_invisible(char32_t c) {
    return c == 0x200B || c == 0x200C || c == 0x200D || c == 0xFEFF || c == 0x00AD || c == 0x034F;
}

[[nodiscard]] inline bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

[[nodiscard]] inline bool is_id_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

[[nodiscard]] inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls `each(code, bytes)` per character until it answers false.
template <typename F>
void each(std::string_view text, F&& each_char) {
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (!each_char(char32_t{byte}, text.substr(at, 1))) return;
            ++at;
            continue;
        }
        const auto [code, length] = web::decode_utf8(text, at);
        if (!each_char(code, text.substr(at, length))) return;
        at += length;
    }
}

[[nodiscard]] inline std::size_t count(std::string_view text) {
    std::size_t n = 0;
    each(text, [&n](char32_t, std::string_view) { return ++n, true; });
    return n;
}

// The byte length of the first `most` characters.
[[nodiscard]] inline std::size_t prefix_bytes(std::string_view text, std::size_t most) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < most && at < text.size(); ++n) at += web::decode_utf8(text, at).second;
    return at;
}

[[nodiscard]] inline bool has_white_space(std::string_view text) {
    bool found = false;
    each(text, [&found](char32_t c, std::string_view) { return !(found = text::is_white_space(c)); });
    return found;
}

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Every CR LF made LF.
[[nodiscard]] inline std::string lf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// The words of `text` split at Unicode white space, joined by one space.
[[nodiscard]] inline std::string fold_space(std::string_view text) {
    std::string out;
    bool gap = false;
    each(text, [&](char32_t c, std::string_view bytes) {
        if (text::is_white_space(c)) {
            gap = true;
        } else {
            if (gap && !out.empty()) out += ' ';
            gap = false;
            out.append(bytes);
        }
        return true;
    });
    return out;
}

}  // namespace corvane::agents::watch::chars
