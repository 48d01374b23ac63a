/*
 * Decodes JSON escapes and works out in advance where the strings of a text end. `escape_at` reads
 * one backslash with the help of `hex4` and `utf8`. The `Strings` constructor lists the places of
 * quotes and backslashes, asks `escape_at` from the last one back where a reader stops, and chains
 * those stops into runs; `stop` and `open_at_end` answer from these results. The object keeps a
 * view, so the text's bytes must stay in place and unchanged while it is used.
 */
#include "agents/signin/local_secrets/strings.h"

#include <algorithm>
#include <cstring>

#include "agents/signin/local_secrets/released/matcher.h"

namespace corvane::agents::local_secrets {

// Takes exactly four digits, of either letter case, or gives nothing: `00e9` gives 0xE9, while
// `00e` at the end of the text gives none.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t out = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        out = out * 16 + static_cast<std::uint32_t>(digit);
    }
    return out;
}

// Each trailing byte carries six bits and the first byte the rest: 0x20AC becomes E2 82 AC. Bytes
// of `out` past the returned count are left as they were.
std::size_t utf8(std::uint32_t code, std::array<char, 4>& out) {
    const auto byte = [](std::uint32_t bits) { return static_cast<char>(bits); };
    if (code < 0x80) {
        out[0] = byte(code);
        return 1;
    }
    if (code < 0x800) {
        out[0] = byte(0xC0 | (code >> 6));
        out[1] = byte(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = byte(0xE0 | (code >> 12));
        out[1] = byte(0x80 | ((code >> 6) & 0x3F));
        out[2] = byte(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = byte(0xF0 | (code >> 18));
    out[1] = byte(0x80 | ((code >> 12) & 0x3F));
    out[2] = byte(0x80 | ((code >> 6) & 0x3F));
    out[3] = byte(0x80 | (code & 0x3F));
    return 4;
}

// `at` must be the place of a backslash; that byte is not checked here. The default `Escape`, of
// length 1, is what the constructor takes as a stop.
Escape escape_at(std::string_view text, std::size_t at, Lone lone) {
    if (at + 1 >= text.size()) return {};
    char simple = 0;
    switch (text[at + 1]) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return {};
    }
    if (simple != 0) return Escape{.length = 2, .bytes = {simple}, .count = 1};
    const auto unit = hex4(text, at + 2);
    if (!unit) return {};
    std::uint32_t code = *unit;
    std::size_t length = 6;
    if (code >= 0xD800 && code < 0xDC00 && at + 7 < text.size() && text[at + 6] == '\\' && text[at + 7] == 'u') {
        if (const auto low = hex4(text, at + 8); low && *low >= 0xDC00 && *low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            length = 12;
        }
    }
    if (code >= 0xD800 && code < 0xE000 && lone == Lone::replaced) code = 0xFFFD;
    Escape out{.length = length};
    out.count = utf8(code, out.bytes);
    return out;
}

Strings::Strings(std::string_view text, char quote) : text_{text} {
    looked_at(text.size());
    const auto find = [&](char byte, std::size_t from) {
        const auto* found = static_cast<const char*>(std::memchr(text.data() + from, byte, text.size() - from));
        return found == nullptr ? text.size() : static_cast<std::size_t>(found - text.data());
    };
    // Merges two searches, one per byte, so `marks_` comes out sorted; the binary searches below
    // and in `stop` depend on that order.
    std::size_t next_quote = find(quote, 0);
    std::size_t next_slash = find('\\', 0);
    while (next_quote < text.size() || next_slash < text.size()) {
        if (next_quote < next_slash) {
            marks_.push_back(next_quote);
            next_quote = find(quote, next_quote + 1);
        } else {
            marks_.push_back(next_slash);
            next_slash = find('\\', next_slash + 1);
        }
    }
    // From the last mark back: a reader at a quote stops there, at an
    // escape no reader takes too, and past any other escape reads on as a
    // reader after it does.
    stops_.resize(marks_.size());
    // In `"a\"b"` the marks are 0, 2, 3 and 5. The escape at 2 takes in the quote at 3, so its
    // stop is that of the mark at 5, and a string begun at 1 ends at 5.
    for (std::size_t k = marks_.size(); k-- > 0;) {
        const std::size_t at = marks_[k];
        if (text[at] == quote) {
            stops_[k] = at;
            continue;
        }
        const auto escape = escape_at(text, at);
        if (escape.length == 1) {
            stops_[k] = at;
            continue;
        }
        // The marks an escape takes in are two at most (a quote, the second
        // half of a pair).
        std::size_t after = k + 1;
        while (after < marks_.size() && marks_[after] < at + escape.length) ++after;
        stops_[k] = after < marks_.size() ? stops_[after] : text.size();
    }
    // Each string from the quote the last one stopped at, or past an escape
    // no reader takes, from the next quote.
    std::size_t k = 0;
    while (k < marks_.size() && text[marks_[k]] != quote) ++k;
    // The stop of the mark after the opening quote is the string's end. `k` grows each round
    // because that end lies past the quote, so the loop finishes.
    while (k < marks_.size()) {
        const std::size_t from = marks_[k] + 1;
        const std::size_t end = k + 1 < marks_.size() ? stops_[k + 1] : text.size();
        runs_.push_back(Run{.from = from, .stop = end});
        if (end >= text.size()) break;
        k = static_cast<std::size_t>(std::ranges::lower_bound(marks_, end) - marks_.begin());
        while (k < marks_.size() && text[marks_[k]] != quote) ++k;
    }
}

// `from` must not lie inside an escape: the first mark at or after it would then be a byte the
// escape had already taken.
std::size_t Strings::stop(std::size_t from) const {
    const auto next = std::ranges::lower_bound(marks_, from);
    return next == marks_.end() ? text_.size() : stops_[static_cast<std::size_t>(next - marks_.begin())];
}

bool Strings::open_at_end(const Run& run) const {
    if (run.stop >= text_.size()) return true;
    if (text_[run.stop] != '\\') return false;
    // A backslash the end cut short: alone, or the start of a `\u` escape.
    const auto rest = text_.substr(run.stop + 1);
    if (rest.empty()) return true;
    if (rest[0] != 'u' || rest.size() > 4) return false;
    return std::ranges::all_of(rest.substr(1), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

}  // namespace corvane::agents::local_secrets
