/*
 * Turns mail headers and HTML into plain text; encoded words and character references that cannot
 * be decoded are left as written. For headers, decode_words finds each candidate, word_at splits
 * and checks it, and encoded_word turns its bytes into UTF-8. HTML takes two passes: html_body
 * walks the tags and gathers text and breaks in one string, then lines_of cleans that string line
 * by line. WordEnds and Skips live for one such scan and remember earlier searches, so many
 * unclosed markers do not each cost a search to the end. Both rely on the scan moving forward
 * only.
 */
#include "agents/mail/watch/reading/words.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <glib.h>

#include "agents/mail/watch/reading/base64/base64.h"
#include "agents/mail/watch/reading/chars/chars.h"
#include "agents/mail/watch/reading/markup.h"
#include "agents/mail/watch/reading/text.h"
#include "text/case.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::watch {

namespace {

constexpr std::size_t most_charset_bytes = 40;
// "&" and at most 11 characters of name before ";".
constexpr std::size_t entity_window = 12;

// Undoes the Q encoding into raw bytes, not yet text: "_" is a space and "=" needs two hex digits
// after it. "caf=C3=A9" gives "caf" and the bytes C3 A9, which become one letter only in the
// character set step. One bad or cut escape, such as a final "=4", refuses the whole word, so no
// half-decoded text gets out.
std::optional<std::string> q_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = chars::hex_digit(text[i + 1]);
            const int low = chars::hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Each byte is its own code point here, so E9 becomes U+00E9. Code points up to FF need at most
// two bytes in UTF-8, hence the doubled reserve. Without the cast, a signed char holding E9 would
// widen from a negative number to a wrong code point.
std::string latin1(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char b : bytes) chars::append_utf8(out, static_cast<unsigned char>(b));
    return out;
}

// The real table of a single-byte character set; a byte it lacks gives none.
std::optional<std::string> converted(std::string_view bytes, const char* charset) {
    gsize written = 0;
    GError* error = nullptr;
    gchar* text = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset, nullptr, &written, &error);
    // On failure GLib returns null and sets `error`, which has to be freed here. On success the
    // buffer belongs to this function and is released after the copy, whose length comes from
    // `written` and not from a terminator.
    if (text == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out{text, written};
    g_free(text);
    return out;
}

struct Named {
    std::string_view name;
    char32_t code;
};

// Names are compared exactly, so letter case counts: "&AMP;" is not found and stays as written.
constexpr std::array<Named, 27> named_references{{
    {"lt", U'<'},          {"gt", U'>'},          {"amp", U'&'},        {"quot", U'"'},       {"apos", U'\''},
    {"nbsp", U' '},        {"reg", U'\u00AE'},    {"deg", U'\u00B0'},   {"shy", U'\u00AD'},   {"zwj", U'\u200D'},
    {"zwnj", U'\u200C'},   {"bull", U'\u2022'},   {"copy", U'\u00A9'},  {"euro", U'\u20AC'},  {"ndash", U'\u2013'},
    {"mdash", U'\u2014'},  {"lsquo", U'\u2018'},  {"rsquo", U'\u2019'}, {"ldquo", U'\u201C'}, {"rdquo", U'\u201D'},
    {"trade", U'\u2122'},  {"pound", U'\u00A3'},  {"laquo", U'\u00AB'}, {"raquo", U'\u00BB'}, {"times", U'\u00D7'},
    {"hellip", U'\u2026'}, {"middot", U'\u00B7'},
}};

// Takes the digits after "#" or "#x": "41" in base 16 is 4 * 16 + 1 = 65, the letter A. One
// leading "+" is passed over. No digits, or a character that is not a digit of the base, gives
// none.
std::optional<char32_t> numeric_reference(std::string_view digits, std::uint32_t base) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = base == 16 ? chars::hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        value = value * base + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so the value entering the next multiplication fits 32 bits and
        // the 64-bit one cannot wrap, however many digits follow.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    // Surrogates and values past U+10FFFF have no valid UTF-8 form. Zero is refused too, so a
    // reference cannot put a NUL into the text.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
    return static_cast<char32_t>(value);
}

std::optional<char32_t> reference(std::string_view name) {
    // Hex is tested first, since "#x41" also starts with "#" and would fail as a decimal number.
    if (name.starts_with("#x") || name.starts_with("#X")) return numeric_reference(name.substr(2), 16);
    if (name.starts_with('#')) return numeric_reference(name.substr(1), 10);
    const auto found = std::ranges::find(named_references, name, &Named::name);
    if (found == named_references.end()) return std::nullopt;
    return found->code;
}

struct Word {
    std::string text;
    std::size_t end = 0;  // just after "?="
};

// Where the next "?=" lies, searched once for all the words before it: a
// value of many "=?" and no "?=" costs one pass.
class WordEnds {
public:
    explicit WordEnds(std::string_view value) : value_{value} {}
    // Answers the first "?=" at or after `at`, reusing the last result while it still lies ahead;
    // a stored npos holds for the rest of the value. Positions must not go backwards between
    // calls: after a search from 50 that found 80, asking from 10 would answer 80 even with a "?="
    // at 30.
    std::size_t from(std::size_t at) {
        if (!known_ || (found_ != std::string_view::npos && found_ < at)) {
            found_ = value_.find("?=", at);
            known_ = true;
        }
        return found_;
    }

private:
    std::string_view value_;
    std::size_t found_ = std::string_view::npos;
    bool known_ = false;
};

// The encoded word starting at `at` ("=?").
std::optional<Word> word_at(std::string_view value, std::size_t at, WordEnds& ends) {
    // In "=?utf-8?Q?caf=C3=A9?=" at 0, the character set runs from 2 to its "?" at 7, the encoding
    // is at 8 with its "?" at 9, the text runs from 10 up to 19, and the word ends at 21.
    const std::size_t charset_start = at + 2;
    const auto charset_end = value.find('?', charset_start);
    if (charset_end == std::string_view::npos || charset_end + 1 >= value.size()) return std::nullopt;
    // The encoding field has to be a single character, measured as UTF-8 so that the cut does not
    // fall inside a multi-byte one.
    const auto encoding_length = web::decode_utf8(value, charset_end + 1).second;
    const std::size_t encoding_end = charset_end + 1 + encoding_length;
    if (encoding_end >= value.size() || value[encoding_end] != '?') return std::nullopt;
    // The search begins after the encoding's own "?". Begun on it, the "?=" inside "?Q?=41?="
    // would pass for the end of the word.
    const auto text_end = ends.from(encoding_end + 1);
    if (text_end == std::string_view::npos) return std::nullopt;
    const auto charset = value.substr(charset_start, charset_end - charset_start);
    const auto encoded = value.substr(encoding_end + 1, text_end - encoding_end - 1);
    // Refusing white space keeps a stray "=?" in ordinary text from swallowing everything up to
    // some distant "?=".
    if (charset.empty() || charset.size() > most_charset_bytes || chars::has_white_space(charset) ||
        chars::has_white_space(encoded))
        return std::nullopt;
    auto decoded = encoded_word(charset, value.substr(charset_end + 1, encoding_length), encoded);
    if (!decoded) return std::nullopt;
    return Word{std::move(*decoded), text_end + 2};
}

// Tag names whose content is dropped, and where their closing tag was last
// found, so that many unclosed ones cost one search each name.
struct Skips {
    struct Seen {
        std::size_t from = std::string_view::npos;  // where the last search began
        std::size_t found = std::string_view::npos;
    };
    // `index` gives a position in this list and `seen` is addressed by the same position, so the
    // two arrays must keep the same length.
    std::array<std::string_view, 4> names{"head", "title", "style", "script"};
    std::array<Seen, 4> seen{};

    [[nodiscard]] std::optional<std::size_t> index(std::string_view name) const {
        const auto found = std::ranges::find(names, name);
        if (found == names.end()) return std::nullopt;
        return static_cast<std::size_t>(found - names.begin());
    }

    // Answers where "</" and the chosen name next occur from `from` on, or npos. The stored answer
    // is reused if its search began no later than `from` and its hit is not behind `from`; a
    // stored miss then stays a miss.
    std::size_t closing(std::string_view lower, std::size_t which, std::size_t from) {
        auto& s = seen[which];
        const bool known = s.from != std::string_view::npos && s.from <= from &&
                           (s.found == std::string_view::npos || s.found >= from);
        if (!known) {
            s.from = from;
            s.found = lower.find(std::string{"</"} + std::string{names[which]}, from);
        }
        return s.found;
    }
};

// Appends text between tags, white space as spaces; answers how many
// characters it added that show in the final lines.
std::size_t append_text(std::string& body, std::string_view text) {
    if (text.empty()) return 0;
    std::string decoded;
    if (text.find('&') != std::string_view::npos) {
        // References are decoded only after the tags are split off, so "&lt;b&gt;" shows as "<b>"
        // and is not acted on as a tag. `decoded` is declared outside this block because `text`
        // now points into it.
        decoded = decode_entities(text);
        text = decoded;
    }
    std::size_t shown = 0;
    chars::each(text, [&](char32_t c, std::string_view bytes) {
        // Line feeds in the source become spaces as well, so the line breaks in the body come from
        // tags alone.
        if (text::is_white_space(c)) {
            body += ' ';
        } else {
            body.append(bytes);
            if (!chars::is_control(c) && !chars::is_invisible(c)) ++shown;
        }
        return true;
    });
    return shown;
}

// Writes the layout a tag stands for. A cell adds its space on closing, so "<td>a</td><td>b</td>"
// reads "a b" and not "ab", and a list item gets its bullet on opening only. Names not listed
// here, such as "span", add nothing and their text runs on.
void act(std::string& body, std::string_view name, bool closing) {
    if (name == "p") {
        break_line(body, Break::blank);
    } else if (name == "br") {
        body += '\n';
    } else if (name == "li") {
        break_line(body, Break::line);
        if (!closing) body += "\u2022 ";
    } else if (name == "td" || name == "th") {
        if (closing) body += ' ';
    } else {
        constexpr std::array<std::string_view, 13> lines{"tr", "ul", "ol", "hr", "h1", "h2", "h3", "h4",
                                                         "h5", "h6", "div", "table", "blockquote"};
        if (std::ranges::find(lines, name) != lines.end()) break_line(body, Break::line);
    }
}

std::string lines_of(std::string_view body) {
    std::string out;
    // Starting as true drops empty lines at the top; after that one of each run is kept, and
    // `kept_end` cuts those at the bottom. "\na\n\n\nb\n" becomes "a\n\nb".
    bool last_empty = true;
    std::size_t kept_end = 0;  // `out` without its empty lines at the end
    for (std::size_t at = 0; at <= body.size();) {
        auto end = body.find('\n', at);
        if (end == std::string_view::npos) end = body.size();
        const auto line = chars::fold_space(plain_text(body.substr(at, end - at)));
        at = end + 1;
        if (line.empty() && last_empty) continue;
        if (!out.empty()) out += '\n';
        out += line;
        if (!line.empty()) kept_end = out.size();
        last_empty = line.empty();
    }
    out.resize(kept_end);
    return out;
}

}  // namespace

// Finds the position just after the tag's ">", starting behind its name. Quotes count only as the
// start of a value after "=", so the ">" in title="a > b" is passed over while a stray apostrophe
// hides nothing. Gives npos when the tag or a quoted value is never closed.
std::size_t tag_end(std::string_view html, std::size_t from) {
    bool after_equals = false;
    for (std::size_t i = from; i < html.size(); ++i) {
        const char c = html[i];
        if (c == '>') return i + 1;
        if ((c == '"' || c == '\'') && after_equals) {
            const auto close = html.find(c, i + 1);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close;
            after_equals = false;
        } else if (c == '=') {
            after_equals = true;
        } else if (!is_tag_space(c)) {
            after_equals = false;
        }
    }
    return std::string_view::npos;
}

std::optional<std::string> encoded_word(std::string_view charset, std::string_view encoding, std::string_view text) {
    std::optional<std::string> bytes;
    if (encoding == "B" || encoding == "b") {
        // Text whose padding is refused gets a second try with its trailing "=" removed, so a
        // wrong number of them does not lose the word.
        bytes = base64::decode_padded(text, base64::Alphabet::standard);
        if (!bytes) {
            auto unpadded = text;
            while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
            std::string out;
            if (base64::decode_unpadded(unpadded, base64::Alphabet::standard, out)) bytes = std::move(out);
        }
    } else if (encoding == "Q" || encoding == "q") {
        bytes = q_decoded(text);
    }
    if (!bytes) return std::nullopt;
    const auto name = text::lower(charset);
    if (name == "utf-8" || name == "utf8")
        return text::lossy_utf8(*bytes, {.nul = text::Nul::text, .replace = text::Replace::each_sequence});
    // Bytes above 7F under the name us-ascii are read as Latin-1 instead of refusing the word.
    if (name == "us-ascii" || name == "latin1" || name == "iso-8859-1") return latin1(*bytes);
    if (name == "windows-1252") return converted(*bytes, "WINDOWS-1252");
    if (name == "iso-8859-15") return converted(*bytes, "ISO-8859-15");
    // An unknown character set gives none, which makes decode_words keep the word in its encoded
    // form.
    return std::nullopt;
}

std::string decode_words(std::string_view value) {
    if (value.find("=?") == std::string_view::npos) return std::string{value};
    std::string out;
    bool after_word = false;
    WordEnds ends{value};
    for (std::size_t at = 0;;) {
        const auto start = value.find("=?", at);
        if (start == std::string_view::npos) {
            out.append(value.substr(at));
            return out;
        }
        const auto gap = value.substr(at, start - at);
        if (auto word = word_at(value, start, ends)) {
            // White space between two decoded words only separates them and is dropped:
            // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab". Before the first word, or next to ordinary
            // text, it is kept.
            if (!after_word || !text::trim(gap, text::unicode_space).empty()) out.append(gap);
            out += word->text;
            at = word->end;
            after_word = true;
        } else {
            // Only the two marker characters are passed, so a valid word beginning inside the
            // refused stretch is still found.
            out.append(gap);
            out += "=?";
            at = start + 2;
            after_word = false;
        }
    }
}

// Makes a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". After a reference that is not known, only the "&" is copied and the scan goes on right
// behind it.
std::string decode_entities(std::string_view text) {
    if (text.find('&') == std::string_view::npos) return std::string{text};
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto amp = text.find('&', at);
        if (amp == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, amp - at));
        const auto semi = text.substr(amp + 1, entity_window).find(';');
        const auto code = semi == std::string_view::npos || semi == 0 ? std::nullopt
                                                                       : reference(text.substr(amp + 1, semi));
        if (code) {
            chars::append_utf8(out, *code);
            at = amp + 1 + semi + 1;
        } else {
            out += '&';
            at = amp + 1;
        }
    }
    return out;
}

namespace {

// The text built from `html` before its last pass; the scan stops once more
// than `most_shown` characters that show have been added, as a title needs
// no more.
std::string html_body(std::string_view html, std::string_view lower, std::size_t most_shown) {
    // `lower` must have the same length and positions as `html`: tags are searched in the one and
    // text is copied from the other at the same offsets. `shown` is tested between pieces, so one
    // long run of text can exceed the limit.
    std::string body;
    Skips skips;
    std::size_t shown = 0;
    for (std::size_t at = 0; at < html.size() && shown <= most_shown;) {
        const auto open = html.find('<', at);
        shown += append_text(body, html.substr(at, (open == std::string_view::npos ? html.size() : open) - at));
        if (open == std::string_view::npos) break;
        at = open;
        if (lower.compare(at, 4, "<!--") == 0) {
            const auto close = lower.find("-->", at + 4);
            at = close == std::string::npos ? html.size() : close + 3;
            continue;
        }
        std::size_t name_start = at + 1;
        const bool closing = name_start < html.size() && html[name_start] == '/';
        if (closing) ++name_start;
        std::size_t name_end = name_start;
        while (name_end < html.size() && chars::is_ascii_alnum(html[name_end])) ++name_end;
        const std::string_view name = lower.substr(name_start, name_end - name_start);
        // A "<" with no name behind it is a declaration to skip, or else plain text: in "a < b" it
        // is copied and the scan moves on by one character.
        if (name.empty()) {
            if (at + 1 < html.size() && (html[at + 1] == '!' || html[at + 1] == '?')) {
                const auto close = html.find('>', at + 1);
                at = close == std::string_view::npos ? html.size() : close + 1;
            } else {
                body += '<';
                ++at;
            }
            continue;
        }
        // A tag left open runs to the end and is still acted on.
        at = std::min(tag_end(lower, name_end), html.size());
        act(body, name, closing);
        // Only an opening tag starts a skip; a closing tag without a partner just has its layout
        // applied.
        const auto skip = closing ? std::nullopt : skips.index(name);
        if (!skip) continue;
        const auto close = skips.closing(lower, *skip, at);
        if (close == std::string::npos) {
            // An unclosed style or script drops the rest of the input, as code must not show as
            // text. After an unclosed head or title the scan goes on right behind the tag, so the
            // message itself is not lost.
            if (name == "style" || name == "script") at = html.size();
            continue;
        }
        const auto gt = lower.find('>', close + 2 + name.size());
        at = gt == std::string::npos ? html.size() : gt + 1;
    }
    return body;
}

}  // namespace

// npos as the limit means the scan is not cut short. The lowercased copy lives until the whole
// expression is done, long enough for the views html_body takes into it.
std::string html_text(std::string_view html) {
    return lines_of(html_body(html, text::lower(html), std::string_view::npos));
}

// Takes the lowercased copy from the caller, which must match `html` position for position, and
// stops scanning once more than most_line_chars visible characters are gathered.
std::string html_line(std::string_view html, std::string_view lower) {
    return plain_line(lines_of(html_body(html, lower, most_line_chars)));
}

}  // namespace corvane::agents::watch
