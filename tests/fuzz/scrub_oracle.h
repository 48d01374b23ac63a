#pragma once

// The scrubber's oracle, one driver for the property test (seeded choices)
// and the fuzz harness (the fuzzer's bytes as choices). It knows only what
// goes in and what comes out, and holds every output to the owner's rule:
// no known value in clear, no other byte changed.
//
// A case makes known values (bytes 0x00-0xFF, values of 1 to 3 bytes,
// tokens with a vendor's public start, digits, values that are starts,
// ends, overlaps and repeats of one another, up to a few hundred), releases
// them to three sessions and hides some for the run, then runs a schedule:
// texts fed to a session's streams in chunks of one byte to whole (the
// values changed between chunks, also while a chunk ends inside a
// character), turn ends, stored lines scrubbed for a hand-off, relayed JSON
// lines (lines the strict reader takes and lines it refuses: `1e400`, lone
// surrogates, repeated members, 129 levels, bytes missing or trailing, raw
// control bytes in strings; values in member names, identifiers, numbers
// and strings, written with every common escaping), plain text holding
// escaped values, standard-error lines past the length the reader cuts at,
// a session's kept texts and text of no session.
//
// What counts as clear: a value among the bytes between markers, or in the
// text a reader decodes from a JSON string read from any quote on (to its
// closing quote, the end of the text or an escape no reader takes). The
// text a string decodes to is text in turn: a value in a string read from
// one of its quotes may be hidden as well.
// What counts as unchanged: the output is the input with runs of bytes each
// replaced by one marker, strings holding a value written again as strings
// whose text is theirs with values hidden, and numbers holding a value
// written as such strings; a run a marker replaces lies within a place a
// value stands (raw, in its least JSON escaping, or in the text a string
// decodes to), or within a start of one where a turn's end or a cut stops
// the text.
//
// Where the rule keeps something, in this oracle's words:
//   - a value shorter than 8 bytes released to a session is known in that
//     session's text alone; a longer one, or one hidden for the run, in
//     every text;
//   - in a JSON line, a member name, a top-level identifier's value, a
//     number and the bytes between its strings (its structure, spacing
//     and literals) keep a session's own short values (the program matches
//     messages by them; a line the strict reader refuses may have them
//     hidden), while a long value or one hidden for the run is hidden in
//     them like anywhere; a number holding one is written as a string of
//     its text, where every value of the session may be hidden; a line
//     that does not begin as a message is read as plain text too, its
//     single quotes opening strings;
//   - a string a level down (what a string decodes to) is read to its
//     first marker;
//   - in a text handed over whole, a value that begins inside the bytes a
//     marker stands for extends that marker: no part of it shows after the
//     marker;
//   - a stream is read for its bytes alone (its strings are not decoded),
//     held to the values known all the time it ran; a marker may take in
//     bytes that come after it was shown while its turn lasts, and a value
//     beginning inside a marker extends it within a turn;
//   - a stream shows its bytes in order, each once; a turn's end shows
//     every byte come so far, and a turn's end stands for no later byte:
//     nothing it printed, clear or marker, stands for a byte after it.
//     Every byte inside a value is hidden, but for what a turn's end
//     showed in clear of a value it stops inside, a start too short to
//     tell from ordinary text (and so does a text cut at a limit); the
//     rest of such a value, and of one whose start it hid, is hidden after
//     it; each value the text it shows holds whole is hidden;
//   - a kept text reads as scrubbed with the values known when it was made,
//     and again with the values known when read, if they changed since.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/acp/core.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"

namespace corvane::scrub_oracle {

namespace secrets = agents::local_secrets;
namespace acp = agents::acp;
using Json = nlohmann::ordered_json;
using Values = std::vector<std::string>;

inline constexpr std::string_view marker = "[secret hidden]";
inline constexpr std::string_view sessions[] = {"a", "b", "c"};
inline constexpr std::string_view stream_words[] = {"agent_message_chunk", "agent_thought_chunk"};
// The public part a vendor's token begins with: what follows it is the
// secret. Ours first, then the common ones.
inline constexpr std::string_view token_starts[] = {"sk-ant-oat01-", "sk-ant-api03-", "github_pat_", "ghp_", "gho_",
                                                    "ghs_",          "ghu_",          "ya29.",       "xoxb-", "xoxp-"};
// The members a message is told apart by: the protocol's own (JSON-RPC's
// version, request and method; the agent protocol's session, update kind,
// tool call and stop reason) and the journal's (request, attempt, turn).
inline constexpr std::string_view identifiers[] = {"jsonrpc",  "id",        "method",        "sessionId", "sessionUpdate",
                                                   "toolCallId", "stopReason", "stop_reason", "request",   "attempt", "turn"};
// From this length a released value is hidden in every session's text.
inline constexpr std::size_t shared_bytes = 8;
// A start of a value tells itself from ordinary text once this many bytes
// follow the public part of a token (or stand without one).
inline constexpr std::size_t telling_bytes = 4;
// The standard-error reader keeps 8 KiB of a line and marks the cut.
inline constexpr std::size_t stderr_line_bytes = 8192;
inline constexpr std::string_view cut_mark = " [\u2026 line cut]";
// Values hidden for the run outlive the case, so a process hides only so
// many.
inline constexpr std::size_t hidden_per_run = 64;
// What a text may cost, in bytes the scrubber looks at for each of its own:
// linear, however the text repeats itself.
inline constexpr std::size_t most_looked_at_per_byte = 64;

// Where a case takes its decisions from.
class Choices {
public:
    virtual ~Choices() = default;
    // A number below `bound` (bound > 0).
    virtual std::size_t below(std::size_t bound) = 0;
};

class SeededChoices final : public Choices {
public:
    explicit SeededChoices(std::uint64_t seed) : random_{seed} {}
    std::size_t below(std::size_t bound) override { return static_cast<std::size_t>(random_() % bound); }

private:
    std::mt19937_64 random_;
};

// The fuzzer's bytes (one for a bound up to 256, two above), then zeros.
class ByteChoices final : public Choices {
public:
    explicit ByteChoices(std::string_view bytes) : bytes_{bytes} {}
    std::size_t below(std::size_t bound) override {
        std::size_t value = 0;
        for (int i = 0, n = bound > 256 ? 2 : 1; i < n && at_ < bytes_.size(); ++i)
            value = value << 8 | static_cast<unsigned char>(bytes_[at_++]);
        return value % bound;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// ---- text as bytes and characters

// Bytes for a log: printable ones as they are, the rest escaped.
inline std::string printable(std::string_view bytes, std::size_t limit = 4096) {
    std::string out;
    if (bytes.size() > limit)
        return printable(bytes.substr(0, limit / 2), limit) + "...(" + std::to_string(bytes.size()) + " bytes)..." +
               printable(bytes.substr(bytes.size() - limit / 2), limit);
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// The code points of `text` when it is whole UTF-8.
inline std::optional<std::vector<char32_t>> code_points(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t size = lead < 0x80 ? 1 : lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
        if (size == 0 || at + size > text.size()) return std::nullopt;
        char32_t point = size == 1 ? lead : lead & (0x7F >> size);
        for (std::size_t i = 1; i < size; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = point << 6 | (next & 0x3F);
        }
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[size] || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) return std::nullopt;
        out.push_back(point);
        at += size;
    }
    return out;
}

inline std::string utf8(char32_t point) {
    std::string out;
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | point >> 6);
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | point >> 12);
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | point >> 18);
        out += static_cast<char>(0x80 | (point >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (point >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
    return out;
}

inline std::string u_escape(char32_t unit, bool upper = false) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, upper ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(unit));
    return escaped;
}

// ---- writing a value as JSON writers do

// How a writer escapes the characters of a string.
enum class Escaping : unsigned char {
    least,       // quote, backslash and control characters only
    slash,       // and the slash as `\/`
    non_ascii,   // and every character past ASCII as `\uXXXX`
    html,        // and `<`, `>`, `&` (and `'`) as `\uXXXX`
    every,       // every character as `\uXXXX`
    every_upper, // the same with capital hex digits
    mixed,       // each character one way or another
};
inline constexpr std::size_t escapings = 7;

// One code point inside a string as a writer with `escaping` puts it;
// `coin` decides a mixed writer's choice.
inline std::string escaped(char32_t point, Escaping escaping, bool coin = false) {
    const auto units = [&](bool upper) {
        if (point < 0x10000) return u_escape(point, upper);
        return u_escape(0xD800 + ((point - 0x10000) >> 10), upper) + u_escape(0xDC00 + ((point - 0x10000) & 0x3FF), upper);
    };
    if (escaping == Escaping::every) return units(false);
    if (escaping == Escaping::every_upper) return units(true);
    if (escaping == Escaping::mixed && coin) return point == '/' ? std::string{"\\/"} : units(point % 2 == 0);
    switch (point) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    if (point < 0x20 || point == 0x7F) return units(false);
    if (point == '/' && escaping == Escaping::slash) return "\\/";
    if (point >= 0x80 && (escaping == Escaping::non_ascii || escaping == Escaping::html)) return units(false);
    if (escaping == Escaping::html && (point == '<' || point == '>' || point == '&' || point == '\'')) return units(false);
    return utf8(point);
}

// `text` (whole UTF-8) as the inside of a JSON string.
inline std::string escaped(std::string_view text, Escaping escaping, std::uint64_t coins = 0) {
    std::string out;
    if (const auto points = code_points(text))
        for (std::size_t i = 0; i < points->size(); ++i) out += escaped((*points)[i], escaping, (coins >> (i % 64) & 1) != 0);
    return out;
}

// ---- reading text as a reader would

// A JSON string read from its opening quote: what a lenient reader decodes,
// lone surrogates read as U+FFFD (or, as readers that keep them write
// them, as the three bytes their number gives) and raw bytes (control
// bytes too) taken as they are. Plain text quotes strings in single quotes
// as often (a language's repr of an error), with the same escapes inside:
// such a string ends at the next single quote, and `\'` is no escape.
struct ReadString {
    std::size_t end = 0;  // past the closing quote, or where reading stopped
    bool closed = false;
    std::string text;
    std::vector<std::size_t> from;  // for each decoded byte, where what it was read from begins
    std::vector<std::size_t> to;    // and ends
};

inline std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<unsigned>(digit);
    }
    return value;
}

// The bytes of the escape at `at` (a high and a low surrogate's pair one),
// or 1 where none begins.
inline std::size_t escape_size(std::string_view text, std::size_t at) {
    if (text[at] != '\\' || at + 1 >= text.size()) return 1;
    if (text[at + 1] != 'u') return 2;
    const auto unit = hex4(text, at + 2);
    if (!unit) return 2;
    if (*unit >= 0xD800 && *unit < 0xDC00 && text.substr(at + 6).starts_with("\\u"))
        if (const auto low = hex4(text, at + 8); low && *low >= 0xDC00 && *low < 0xE000) return 12;
    return 6;
}

inline constexpr char quote_kinds[] = {'"', '\''};

inline ReadString read_string(std::string_view text, std::size_t quote, bool surrogates_kept = false, char kind = '"') {
    ReadString out;
    const auto put = [&](std::string_view bytes, std::size_t from, std::size_t to) {
        for (const char c : bytes) {
            out.text += c;
            out.from.push_back(from);
            out.to.push_back(to);
        }
    };
    std::size_t at = quote + 1;
    while (at < text.size()) {
        const char c = text[at];
        if (c == kind) {
            out.closed = true;
            out.end = at + 1;
            return out;
        }
        if (c != '\\') {
            put(text.substr(at, 1), at, at + 1);
            ++at;
            continue;
        }
        if (at + 1 >= text.size()) break;
        constexpr std::string_view shorts = "\"\\/bfnrt";
        constexpr std::string_view meant = "\"\\/\b\f\n\r\t";
        if (const auto found = shorts.find(text[at + 1]); found != std::string_view::npos) {
            put(meant.substr(found, 1), at, at + 2);
            at += 2;
            continue;
        }
        if (text[at + 1] != 'u') break;
        const auto unit = hex4(text, at + 2);
        if (!unit) break;
        if (*unit >= 0xD800 && *unit < 0xDC00 && text.substr(at + 6).starts_with("\\u")) {
            if (const auto low = hex4(text, at + 8); low && *low >= 0xDC00 && *low < 0xE000) {
                put(utf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)), at, at + 12);
                at += 12;
                continue;
            }
        }
        put(*unit >= 0xD800 && *unit < 0xE000 && !surrogates_kept ? utf8(0xFFFD) : utf8(*unit), at, at + 6);
        at += 6;
    }
    out.end = at;
    return out;
}

// ---- the values a text holds

// The values of `values` standing somewhere in `text`, as [from, to).
inline std::vector<std::pair<std::size_t, std::size_t>> places(const Values& values, std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (const auto& value : values) {
        if (value.empty()) continue;
        for (auto at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) out.emplace_back(at, at + value.size());
    }
    return out;
}

inline bool holds_any(const Values& values, std::string_view text) {
    return std::ranges::any_of(values, [&](const std::string& value) { return !value.empty() && text.find(value) != std::string_view::npos; });
}

// A start too short to tell from ordinary text: a start of a token's
// public part, or fewer than `telling_bytes` past the public part it begins
// with.
inline bool too_short_to_tell(std::string_view held) {
    const bool starts_a_public_part =
        std::ranges::any_of(token_starts, [&](std::string_view start) { return start.starts_with(held); });
    std::size_t public_part = 0;
    for (const auto start : token_starts)
        if (held.starts_with(start)) public_part = std::max(public_part, start.size());
    return starts_a_public_part || held.size() - public_part < telling_bytes;
}

// `text` with each value replaced by the marker, leftmost first, the
// longest at one place, a value beginning inside one taken in with it: how
// the rule hides values in text it is handed whole (used only to state
// expected outputs in the oracle's own tests).
inline std::string hidden_whole(const Values& values, std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = at;
        for (const auto& value : values)
            if (!value.empty() && text.substr(at).starts_with(value)) end = std::max(end, at + value.size());
        if (end == at) {
            out += text[at++];
            continue;
        }
        for (bool grew = true; grew;) {
            grew = false;
            for (std::size_t inside = at + 1; inside < end; ++inside)
                for (const auto& value : values)
                    if (!value.empty() && text.substr(inside).starts_with(value) && inside + value.size() > end) {
                        end = inside + value.size();
                        grew = true;
                    }
        }
        out += marker;
        at = end;
    }
    return out;
}

// ---- what the rule lets an output be

// Whether the scrubber reads `text` as a message (it begins, after a
// byte-order mark and spacing, with a bracket or a quote, or is one number
// or literal) rather than as plain text, whose single quotes open strings
// too.
inline bool begins_as_message(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos) return false;
    if (text[first] == '{' || text[first] == '[' || text[first] == '"') return true;
    const auto last = text.find_last_not_of(" \t\n\r");
    const auto scalar = text.substr(first, last - first + 1);
    if (scalar == "true" || scalar == "false" || scalar == "null") return true;
    return Json::accept(scalar) && (scalar[0] == '-' || (scalar[0] >= '0' && scalar[0] <= '9'));
}

// A place in a JSON line the line's structure gives a meaning to.
struct Unit {
    enum class Kind : unsigned char { text, name, identifier, number };
    std::size_t at;   // the opening quote, or the number's first byte
    std::size_t end;  // past the closing quote (or the line's end), or the number
    Kind kind;
};

// The values a text is held to: every value known in it, and those of them
// a name, an identifier or a number hides too (all but the session's own
// short values).
struct Known {
    Values every;
    Values strong;
    // The values no byte shown may hold, where they are fewer than `every`
    // (a stream's values changed while it ran: those known all along).
    std::optional<Values> always;
};

// How an output is read against its input.
struct Reading {
    // A JSON line's strings, names, identifiers and numbers; none for text
    // (every quote may open a string).
    std::optional<std::vector<Unit>> units;
    bool refused = false;  // the strict reader refuses the line
    // A stream's: after the output up to `out` was shown, at most `in`
    // input bytes had come; at a turn's end (`whole`), all of them shown.
    struct Shown {
        std::size_t out;
        std::size_t in;
        bool whole;
    };
    std::vector<Shown> shown;
    // The output may stand for a start of the input only (a text cut at a
    // limit: here the input's byte count it kept, less the bytes of a
    // broken character it dropped, three at most), its last marker maybe
    // cut short.
    bool cut = false;
    std::size_t cut_at = 0;
    // Whether a string in the output is read for the values it decodes to.
    bool strings = true;
};

// A piece of the output and what it stands for.
struct Piece {
    enum class Kind : unsigned char { clear, marker, rewritten } kind;
    std::size_t in_from, in_to, out_from, out_to;
    std::optional<Unit::Kind> unit;  // of a rewritten string or number
};

namespace detail {

// The minimal JSON escaping of a value (what JSON requires escaped: the
// quote, the backslash and the control characters, each its short escape
// or `\u00xx`), which a scrubber may know as a form of it: hiding it there
// hides nothing else.
inline std::string least_escaped(std::string_view value) {
    std::string out;
    for (const unsigned char c : value) {
        if (c < 0x20) {
            out += escaped(char32_t{c}, Escaping::least);
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
    }
    return out;
}

// The values, and the minimal JSON escaping of each that differs from it.
inline Values with_forms(const Values& values) {
    Values out = values;
    for (const auto& value : values)
        if (auto form = least_escaped(value); form != value) out.push_back(std::move(form));
    return out;
}

// The values whose bytes the rule lets show beside a marker that hides
// others of them: bytes that make a value only across an escape's edge
// (the escape's other bytes stay with it) or across a quote a string of a
// JSON line begins or ends with (the quote stays with the structure), and
// a short value a name, an identifier or a number keeps whole beside a
// marker that hides a long one there.
class BesideAMarker {
public:
    BesideAMarker(const Known& known, std::string_view in, const Reading& reading)
        : known_{known}, in_{in}, reading_{reading}, in_escape_(in.size(), {none, none}) {
        for (std::size_t at = 0; at + 1 < in.size(); ++at) {
            if (in[at] != '\\') continue;
            const std::size_t size = in[at + 1] == 'u' && hex4(in, at + 2) ? 6 : 2;
            for (std::size_t i = at; i < std::min(in.size(), at + size); ++i) in_escape_[i] = {at, at + size};
            at += size - 1;
        }
    }

    [[nodiscard]] bool may_show(std::size_t a, std::size_t b) const { return across_an_escape(a, b) || across_a_quote(a, b) || kept_whole(a, b); }

private:
    static constexpr auto none = std::string_view::npos;

    [[nodiscard]] bool across_an_escape(std::size_t a, std::size_t b) const {
        for (auto at = a; at < b; ++at)
            if (in_escape_[at].first != none && (in_escape_[at].first < a || in_escape_[at].second > b)) return true;
        return false;
    }
    [[nodiscard]] bool across_a_quote(std::size_t a, std::size_t b) const {
        if (!reading_.units) return false;
        return std::ranges::any_of(*reading_.units, [&](const Unit& unit) {
            if (unit.kind == Unit::Kind::number) return false;
            const bool opening_inside = unit.at >= a && unit.at < b && unit.at + 1 < b;
            const bool closing_inside = unit.end > unit.at + 1 && in_[unit.end - 1] == '"' && unit.end - 1 >= a && unit.end - 1 < b && unit.end - 1 > a;
            return opening_inside || closing_inside;
        });
    }
    [[nodiscard]] bool kept_whole(std::size_t a, std::size_t b) const {
        if (!reading_.units || std::ranges::find(known_.strong, std::string{in_.substr(a, b - a)}) != known_.strong.end()) return false;
        return std::ranges::any_of(*reading_.units, [&](const Unit& unit) { return unit.kind != Unit::Kind::text && a >= unit.at && b <= unit.end; });
    }

    const Known& known_;
    std::string_view in_;
    const Reading& reading_;
    std::vector<std::pair<std::size_t, std::size_t>> in_escape_;  // the escape each byte is in, [from, to)
};

class Matching {
public:
    Matching(const Known& known, std::string_view in, std::string_view out, const Reading& reading)
        : known_{known}, in_{in}, out_{out}, reading_{reading} {
        for (const auto& shown : reading.shown)
            if (shown.whole) turn_ends_.push_back(shown);
        hideable_.assign(in.size(), false);
        const auto mark = [&](const Values& values, std::size_t from, std::size_t to) {
            for (const auto& [a, b] : places(with_forms(values), in.substr(from, to - from)))
                std::fill(hideable_.begin() + static_cast<std::ptrdiff_t>(from + a), hideable_.begin() + static_cast<std::ptrdiff_t>(from + b), true);
        };
        mark(known.every, 0, in.size());
        // A stream's text or a cut one may stop inside a value (or its
        // escaped form): its start there may be hidden, and the rest, as
        // it comes, with it.
        std::vector<std::size_t> stops;
        for (const auto& shown : reading.shown)
            if (shown.whole) stops.push_back(shown.in);
        if (reading.cut)
            for (std::size_t at = reading.cut_at > 3 ? reading.cut_at - 3 : 0; at <= std::min(reading.cut_at, in.size()); ++at) stops.push_back(at);
        const auto forms = with_forms(known.every);
        std::size_t longest = 0;
        for (const auto& value : forms) longest = std::max(longest, value.size());
        for (const auto stop : stops)
            for (std::size_t from = stop > longest ? stop - longest : 0; from < stop; ++from)
                for (const auto& value : forms) {
                    std::size_t length = 0;
                    while (length < value.size() && from + length < in.size() && in[from + length] == value[length]) ++length;
                    if (from + length >= stop)
                        std::fill(hideable_.begin() + static_cast<std::ptrdiff_t>(from),
                                  hideable_.begin() + static_cast<std::ptrdiff_t>(from + length), true);
                }
        // In a stream, no byte of a value shows in clear but one a turn's
        // end showed before the value was whole: within a turn a value
        // beginning inside a marker extends it, and past a turn's end the
        // rest of a value is hidden.
        kept_clear_.assign(in.size(), true);
        if (!reading.shown.empty())
            for (const auto& [a, b] : places(known.always ? *known.always : known.every, in))
                for (auto at = a; at < b; ++at)
                    if (std::ranges::none_of(stops, [&](std::size_t stop) { return at < stop && stop < b; })) kept_clear_[at] = false;
        // A cut may stop inside a string whose text decodes to a value's
        // start (at any level its escapes make): from the escape that begins
        // it on, the bytes may be hidden too.
        if (reading.cut) {
            std::vector<std::size_t> where(in.size() + 1);
            for (std::size_t at = 0; at <= in.size(); ++at) where[at] = at;
            mark_cut_strings(in, where, stops, 0);
        }
        // A cut that stops inside a value long enough to tell by then shows
        // none of it: the cut hides it from its first byte, whatever the
        // marker before it took. (Where a dropped broken character may leave
        // it too short, the checks below judge what shows.)
        if (reading.cut && reading.cut_at > 3)
            for (const auto& [a, b] : places(known.every, in)) {
                const auto shortest = reading.cut_at - 3;
                if (a >= shortest || b <= reading.cut_at || too_short_to_tell(in.substr(a, shortest - a))) continue;
                std::fill(kept_clear_.begin() + static_cast<std::ptrdiff_t>(a), kept_clear_.begin() + static_cast<std::ptrdiff_t>(std::min(b, in.size())), false);
            }
        if (reading.units) {
            for (const auto& unit : *reading.units) {
                if (unit.kind != Unit::Kind::text && !reading.refused) {
                    // A short value of the session is no reason to touch a
                    // name, an identifier or a number of a line the reader
                    // takes.
                    std::fill(hideable_.begin() + static_cast<std::ptrdiff_t>(unit.at), hideable_.begin() + static_cast<std::ptrdiff_t>(unit.end), false);
                    mark(known.strong, unit.at, unit.end);
                }
                if (unit.kind == Unit::Kind::number) {
                    if (holds_any(of(unit.kind), in.substr(unit.at, unit.end - unit.at))) rewrites_.emplace(unit.at, unit);
                    continue;
                }
                consider_string(unit.at, unit);
                read_from_.emplace(std::pair{unit.at, '"'}, unit.kind);
            }
            if (!begins_as_message(in))
                for (std::size_t at = in.find('\''); at != std::string_view::npos; at = in.find('\'', at + 1)) {
                    consider_string(at, Unit{.at = at, .end = read_string(in, at, false, '\'').end, .kind = Unit::Kind::text}, '\'');
                    read_from_.emplace(std::pair{at, '\''}, Unit::Kind::text);
                }
        } else {
            for (const char kind : quote_kinds)
                for (std::size_t at = in.find(kind); at != std::string_view::npos; at = in.find(kind, at + 1)) {
                    consider_string(at, Unit{.at = at, .end = read_string(in, at, false, kind).end, .kind = Unit::Kind::text}, kind);
                    read_from_.emplace(std::pair{at, kind}, Unit::Kind::text);
                }
        }
        if (reading.strings) read_on();
        if (reading.shown.empty()) {
            // Where a value goes on from one byte to the next (but for those
            // the checks below let show beside a marker: across an escape or
            // a quote, a short one a name, identifier or number keeps, and
            // one a cut may stop inside a start too short to tell).
            {
                value_goes_on_.assign(in.size(), false);
                const auto cut_short = [&](std::size_t a, std::size_t b) {
                    if (!reading.cut) return false;
                    for (std::size_t stop = reading.cut_at > 3 ? reading.cut_at - 3 : 0; stop <= reading.cut_at; ++stop)
                        if (a < stop && stop < b && too_short_to_tell(in.substr(a, stop - a))) return true;
                    return false;
                };
                const BesideAMarker beside{known, in, reading};
                for (const auto& [a, b] : places(known.always ? *known.always : known.every, in)) {
                    if (beside.may_show(a, b) || cut_short(a, b)) continue;
                    for (auto at = a + 1; at < b; ++at) value_goes_on_[at] = true;
                }
            }
            // An escape of a JSON line is one character: a marker that takes
            // in a byte of one may take in all of it.
            for (std::size_t at = 0; reading.units && at < in.size(); ++at) {
                const auto size = escape_size(in, at);
                if (size > 1 && std::any_of(hideable_.begin() + static_cast<std::ptrdiff_t>(at), hideable_.begin() + static_cast<std::ptrdiff_t>(at + size), [](bool b) { return b; }))
                    std::fill(hideable_.begin() + static_cast<std::ptrdiff_t>(at), hideable_.begin() + static_cast<std::ptrdiff_t>(at + size), true);
                at += size - 1;
            }
        }
    }

    // The pieces the output is made of, if it is what the rule lets it be.
    std::optional<std::vector<Piece>> pieces() {
        run_end_.assign(in_.size() + 1, in_.size());
        for (auto at = in_.size(); at-- > 0;) run_end_[at] = hideable_[at] ? run_end_[at + 1] : at;
        if (!go(0, 0)) return std::nullopt;
        return pieces_;
    }
    // The furthest the output was read against the input (input, output):
    // where it first stands for nothing the rule lets it.
    [[nodiscard]] std::pair<std::size_t, std::size_t> furthest() const { return furthest_; }

private:
    [[nodiscard]] const Values& of(Unit::Kind kind) const {
        return kind == Unit::Kind::text || reading_.refused ? known_.every : known_.strong;
    }

    // The strings of `text` (the input, or what a string of it decodes to;
    // `where` the place in the input each byte of it is read from, and its
    // end) read on to one of `stops`: where the text read to the stop ends
    // in a start of a value, the bytes from the escape that begins it on
    // may be hidden.
    void mark_cut_strings(std::string_view text, const std::vector<std::size_t>& where, const std::vector<std::size_t>& stops, std::size_t depth) {
        if (depth > 4 || stops.empty()) return;
        const auto first_stop = std::ranges::min(stops);
        const auto forms = with_forms(known_.every);
        for (const char kind : quote_kinds)
            for (auto quote = text.find(kind); quote != std::string_view::npos && where[quote] < first_stop; quote = text.find(kind, quote + 1)) {
                const auto read = read_string(text, quote, false, kind);
                // (Its closing quote may itself be an escape the cut stops inside.)
                if (read.closed && where[read.end] <= first_stop) continue;
                for (const auto stop : stops) {
                    std::size_t count = 0;  // the decoded bytes read before the stop
                    while (count < read.text.size() && where[read.to[count]] <= stop) ++count;
                    for (std::size_t from = count > 200 ? count - 200 : 0; from < count; ++from)
                        for (const auto& value : forms) {
                            std::size_t length = 0;
                            while (length < value.size() && from + length < count && read.text[from + length] == value[length]) ++length;
                            if (length > 0 && from + length >= count && where[read.from[from]] < stop)
                                std::fill(hideable_.begin() + static_cast<std::ptrdiff_t>(where[read.from[from]]),
                                          hideable_.begin() + static_cast<std::ptrdiff_t>(std::min(stop, in_.size())), true);
                        }
                }
                std::vector<std::size_t> inner(read.text.size() + 1);
                for (std::size_t i = 0; i < read.text.size(); ++i) inner[i] = where[read.from[i]];
                inner[read.text.size()] = where[read.end];
                mark_cut_strings(read.text, inner, stops, depth + 1);
            }
    }

    // A string of the input that holds a value may come out written again,
    // and the bytes it holds it by may be hidden: in its text, or in a
    // string read from one of its text's quotes on, at any depth.
    void consider_string(std::size_t at, const Unit& unit, char quote = '"') {
        const auto values = with_forms(of(unit.kind));
        for (const bool kept : {false, true}) {
            const auto read = read_string(in_, at, kept, quote);
            auto found = places(values, read.text);
            const auto deeper = read_places(values, read.text);
            found.insert(found.end(), deeper.begin(), deeper.end());
            for (const auto& [a, b] : found)
                std::fill(hideable_.begin() + static_cast<std::ptrdiff_t>(read.from[a]), hideable_.begin() + static_cast<std::ptrdiff_t>(read.to[b - 1]), true);
            if (!found.empty()) rewrites_.emplace(at, unit);
        }
    }

    // A marker has no quote or backslash: a reader of the output reads a
    // string on through it. So where a marker may stand in a string's
    // reading, or take in the escape or quote the reading stopped at, the
    // bytes after any byte it may end with are read as the rest of that
    // string (from there, as a reader finds its escapes), and a value they
    // decode to may be hidden too; what that lets a marker take may let a
    // string read on further.
    void read_on() {
        const Values text_forms = with_forms(of(Unit::Kind::text));
        const Values strong_forms = with_forms(of(Unit::Kind::name));
        for (bool grew = true; grew;) {
            grew = false;
            std::vector<std::pair<std::size_t, char>> work;
            for (const auto& [from, kind] : read_from_) work.push_back(from);
            while (!work.empty()) {
                const auto [at, quote] = work.back();
                work.pop_back();
                const auto kind = read_from_.at({at, quote});
                const auto read = read_string(in_, at, false, quote);
                const auto last = read.closed ? read.end - 1 : read.end;
                for (std::size_t j = at + 1; j <= last && j < in_.size(); ++j) {
                    if (!hideable_[j] || read_from_.contains({j, quote})) continue;
                    // (Read on from an edge of one of its escapes, the
                    // string reads what it read already.)
                    if (j + 1 < read.end && std::ranges::binary_search(read.from, j + 1)) continue;
                    read_from_.emplace(std::pair{j, quote}, kind);
                    work.emplace_back(j, quote);
                    const Values& values = kind == Unit::Kind::text ? text_forms : strong_forms;
                    for (const bool kept : {false, true}) {
                        const auto rest = read_string(in_, j, kept, quote);
                        auto found = places(values, rest.text);
                        const auto deeper = read_places(values, rest.text);
                        found.insert(found.end(), deeper.begin(), deeper.end());
                        for (const auto& [a, b] : found)
                            for (auto byte = rest.from[a]; byte < rest.to[b - 1]; ++byte)
                                if (!hideable_[byte]) hideable_[byte] = grew = true;
                    }
                }
            }
        }
    }

    // Where a value stands in a string read from one of the quotes of
    // `text` on (double or single), in its text or in a string read from
    // one of its own quotes, as [from, to) of `text`.
    static std::vector<std::pair<std::size_t, std::size_t>> read_places(const Values& values, std::string_view text) {
        std::vector<std::pair<std::size_t, std::size_t>> out;
        for (const char kind : quote_kinds)
        for (auto quote = text.find(kind); quote != std::string_view::npos; quote = text.find(kind, quote + 1)) {
            const auto read = read_string(text, quote, false, kind);
            auto found = places(values, read.text);
            const auto deeper = read_places(values, read.text);
            found.insert(found.end(), deeper.begin(), deeper.end());
            for (const auto& [a, b] : found) out.emplace_back(read.from[a], read.to[b - 1]);
        }
        return out;
    }

    // Whether the first `out` bytes of the output may stand for the first
    // `in` of the input: a turn's end showed every byte come by then, and
    // nothing shown before it stands for bytes after it. (Within a turn, a
    // marker may take in bytes that come after it was shown: the output
    // reads the same.)
    [[nodiscard]] bool shown_ok(std::size_t in, std::size_t out) const {
        // The stream's output only grows, so its turn's ends are in order.
        auto at = std::ranges::lower_bound(turn_ends_, out, {}, &Reading::Shown::out);
        for (; at != turn_ends_.end(); ++at) {
            if (at->out == out ? in != at->in : in > at->in) return false;
            if (at->out > out) break;
        }
        return true;
    }

    bool go(std::size_t i, std::size_t o) {
        const auto entered = pieces_.size();
        // Every place this call passes through fails with it: the places a
        // byte could only show as itself lead on to the next alone.
        std::vector<std::uint64_t> passed;
        std::uint64_t memo = 0;
        for (;;) {
            if (o > furthest_.second || (o == furthest_.second && i > furthest_.first)) furthest_ = {i, o};
            // Right after a marker, a byte of a value the marker took in
            // part of does not show: the output is read so, where another
            // reading would let it (markers side by side stand for runs
            // that may be cut up more than one way).
            const bool held_on = i < value_goes_on_.size() && value_goes_on_[i] && !pieces_.empty() &&
                                 pieces_.back().kind == Piece::Kind::marker && pieces_.back().in_to == i;
            memo = key(i, o, held_on);
            if (!shown_ok(i, o) || failed(memo) || (reading_.cut && i > reading_.cut_at)) break;
            passed.push_back(memo);
            if (o == out_.size()) {
                if (i == in_.size() || reading_.cut) return true;
                break;
            }
            const bool clear = i < in_.size() && in_[i] == out_[o] && kept_clear_[i] && !held_on;
            const bool marked = i < in_.size() && hideable_[i] && (out_.substr(o).starts_with(marker) || (reading_.cut && marker.starts_with(out_.substr(o))));
            const auto rewrite = rewrites_.find(i);
            const bool rewritten = rewrite != rewrites_.end() && out_[o] == '"';
            if (clear && !marked && !rewritten) {
                pieces_.push_back({Piece::Kind::clear, i, i + 1, o, o + 1, std::nullopt});
                ++i;
                ++o;
                continue;
            }
            if (clear) {
                pieces_.push_back({Piece::Kind::clear, i, i + 1, o, o + 1, std::nullopt});
                if (go(i + 1, o + 1)) return true;
                pieces_.pop_back();
            }
            if (rewritten && try_rewrite(i, o, rewrite->second)) return true;
            if (marked) {
                const auto shown = std::min(marker.size(), out_.size() - o);
                const std::size_t end = run_end_[i];
                // Where a marker may end, the reading after it depends on
                // that end and the output's place alone: ends found to lead
                // nowhere from an earlier start in the run are not tried
                // again.
                // (A reference: the table may grow in the calls below.)
                auto& tried = marker_tried_.try_emplace(key(end, o + shown, false), end).first->second;
                for (auto j = tried; j > i; --j) {
                    pieces_.push_back({Piece::Kind::marker, i, j, o, o + shown, std::nullopt});
                    if (go(j, o + shown)) return true;
                    pieces_.pop_back();
                }
                tried = std::min(tried, i);
            }
            break;
        }
        fail(memo);
        for (const auto at : passed) fail(at);
        pieces_.resize(entered);
        return false;
    }

    // The input's string (or number) at `i` written again at `o`: a string
    // whose text is the input's with values hidden.
    bool try_rewrite(std::size_t i, std::size_t o, const Unit& unit) {
        const auto written = read_string(out_, o);
        if (!written.closed && !reading_.cut && written.end != out_.size()) return false;
        std::string said;
        std::size_t in_end = unit.end;
        if (unit.kind == Unit::Kind::number) {
            said = std::string{in_.substr(unit.at, unit.end - unit.at)};
        } else {
            const auto read = read_string(in_, i);
            said = read.text;
            in_end = read.end;
        }
        // A number written again as a string is text: every value of the
        // session may be hidden in it, in a line the reader takes or not.
        const Values& values = unit.kind == Unit::Kind::number ? known_.every : of(unit.kind);
        const Known inner{.every = values, .strong = values, .always = std::nullopt};
        // The text a string decodes to is text in turn: a string read from
        // one of its quotes on (JSON carried in a string) may hold a value.
        Reading plain;
        plain.strings = false;
        if (!Matching{inner, said, written.text, plain}.pieces()) return false;
        pieces_.push_back({Piece::Kind::rewritten, i, in_end, o, written.end, unit.kind});
        if (go(in_end, written.end)) return true;
        pieces_.pop_back();
        return false;
    }

    // A place of the reading: the input and output bytes read so far, and
    // whether a value the last marker took in part of goes on.
    [[nodiscard]] std::uint64_t key(std::size_t i, std::size_t o, bool held_on) const {
        return (static_cast<std::uint64_t>(i) * (out_.size() + 1) + o) * 2 + (held_on ? 1 : 0);
    }
    // The places found to lead nowhere: one bit each where the input and
    // output are small enough, so that a search over many places stays
    // within what the processor's caches hold.
    [[nodiscard]] bool failed(std::uint64_t at) const {
        if (places_ > bits_limit) return failed_.contains(at);
        return !failed_bits_.empty() && failed_bits_[at];
    }
    void fail(std::uint64_t at) {
        if (places_ > bits_limit) {
            failed_.insert(at);
            return;
        }
        if (failed_bits_.empty()) failed_bits_.assign(places_, false);
        failed_bits_[at] = true;
    }
    static constexpr std::uint64_t bits_limit = std::uint64_t{1} << 28;

    const Known& known_;
    std::string_view in_;
    std::string_view out_;
    const Reading& reading_;
    std::vector<Reading::Shown> turn_ends_;  // the stream's shown at a turn's end, in order
    std::vector<bool> hideable_;
    std::vector<bool> kept_clear_;  // whether the byte may show as itself
    std::vector<std::size_t> run_end_;  // where the run of hideable bytes from each byte ends
    std::vector<bool> value_goes_on_;  // whether a value holds the byte and the one before it
    std::map<std::size_t, Unit> rewrites_;
    // The places a string's reading begins after (its opening quote, or a
    // byte a marker may end with), and the kind of string it is.
    std::map<std::pair<std::size_t, char>, Unit::Kind> read_from_;  // by where, and by the kind of quote
    std::uint64_t places_ = (static_cast<std::uint64_t>(in_.size()) + 1) * (out_.size() + 1) * 2;
    std::vector<bool> failed_bits_;
    std::unordered_set<std::uint64_t> failed_;
    // For a run of hideable bytes ending at `end` and a marker ending at
    // output byte `o`: every end above the value was tried and failed.
    std::unordered_map<std::uint64_t, std::size_t> marker_tried_;
    std::vector<Piece> pieces_;
    std::pair<std::size_t, std::size_t> furthest_{0, 0};
};

}  // namespace detail

// What is wrong with `out` as the scrubbed form of `in`, read as `reading`
// says, holding it to `known`; none when the rule lets it be.
inline std::optional<std::string> fault(const Known& known, std::string_view in, std::string_view out, const Reading& reading = {}) {
    detail::Matching matching{known, in, out, reading};
    const auto pieces = matching.pieces();
    if (!pieces) {
        const auto [i, o] = matching.furthest();
        const auto around = [](std::string_view text, std::size_t at) {
            const auto from = at > 40 ? at - 40 : 0;
            return "..." + printable(text.substr(from, at - from)) + " ^ " + printable(text.substr(at, 60)) + "...";
        };
        std::string when;
        for (const auto& shown : reading.shown)
            if (shown.out >= o) {
                when = " (the output to there shown when " + std::to_string(shown.in) + " input bytes had come" + (shown.whole ? ", at a turn's end" : "") + ")";
                break;
            }
        std::string near;
        std::size_t listed = 0;
        for (const auto& value : known.every)
            if (value.size() < 40 && listed++ < 40) near += (listed == 1 ? "\n  values '" : "', '") + printable(value);
        if (listed > 0) near += "'";
        for (const auto& [a, b] : places(known.every, in))
            if (b + 20 > i && a < i + 20) near += "\n  value at " + std::to_string(a) + ": '" + printable(in.substr(a, b - a)) + "'";
        return "the output stands for the input only up to output byte " + std::to_string(o) + ", input byte " + std::to_string(i) + when +
               ": bytes that hide no value changed, or bytes were lost or shown before they came\n  input  " + around(in, i) + "\n  output " +
               around(out, o) + near;
    }
    // Where each output byte came from: the input byte it shows, or none.
    constexpr auto none = std::string_view::npos;
    std::vector<std::size_t> origin(out.size(), none);
    std::vector<std::optional<Unit::Kind>> written(out.size());
    std::vector<bool> opening(out.size(), false);  // a string written again begins here
    std::vector<bool> framing(out.size(), false);  // a quote around a string written again
    std::size_t shown_to = 0;
    for (const auto& piece : *pieces) {
        if (piece.kind == Piece::Kind::clear) origin[piece.out_from] = piece.in_from;
        if (piece.kind == Piece::Kind::rewritten) opening[piece.out_from] = true;
        // The quotes a string written again stands between are the line's
        // structure, as the input's were.
        if (piece.kind == Piece::Kind::rewritten && reading.units) {
            framing[piece.out_from] = true;
            if (piece.out_to > piece.out_from + 1 && out[piece.out_to - 1] == '"') framing[piece.out_to - 1] = true;
        }
        if (piece.kind == Piece::Kind::rewritten)
            for (auto at = piece.out_from; at < piece.out_to; ++at) written[at] = piece.unit;
        shown_to = piece.in_to;
    }
    // The unit an input byte stands in, when it is one that keeps a
    // session's short values.
    const auto keeps = [&](std::size_t at) -> std::optional<Unit> {
        if (!reading.units || at == none) return std::nullopt;
        for (const auto& unit : *reading.units)
            if (unit.kind != Unit::Kind::text && at >= unit.at && at < unit.end) return unit;
        return std::nullopt;
    };
    const auto strong = [&](const std::string& value) { return std::ranges::find(known.strong, value) != known.strong.end(); };
    const auto shows = [&](std::string_view text, const std::function<bool(std::size_t, std::size_t, bool)>& excused) -> std::optional<std::string> {
        for (std::size_t from = 0; from <= text.size();) {
            const auto next = std::min(text.find(marker, from), text.size());
            const auto between = text.substr(from, next - from);
            for (const auto& value : known.always ? *known.always : known.every) {
                if (value.empty()) continue;
                for (auto at = between.find(value); at != std::string_view::npos; at = between.find(value, at + 1))
                    if (!excused(from + at, from + at + value.size(), strong(value))) return value;
            }
            from = next + marker.size();
        }
        return std::nullopt;
    };
    // Raw: a value is no more in clear in the bytes of one escape (a reader
    // reads the character it stands for), and a short one is excused in
    // bytes of one name, identifier or number that the line keeps.
    std::vector<std::size_t> escape(out.size(), none);  // where the escape a byte is in begins
    for (std::size_t at = 0; at + 1 < out.size(); ++at) {
        if (out[at] != '\\') continue;
        const auto size = out[at + 1] == 'u' && hex4(out, at + 2) ? 6 : 2;
        for (std::size_t i = at; i < std::min(out.size(), at + size); ++i) escape[i] = at;
        at += size - 1;
    }
    // Whether an input byte of a JSON line stands outside the text of its
    // strings: in its structure, spacing, literals, names, identifiers or
    // numbers.
    const auto structure = [&](std::size_t at) {
        return reading.units && at != none && std::ranges::none_of(*reading.units, [&](const Unit& unit) {
                   return unit.kind == Unit::Kind::text && at > unit.at && at + 1 < unit.end;
               });
    };
    if (const auto value = shows(out, [&](std::size_t a, std::size_t b, bool long_value) {
            if (escape[a] != none && escape[b - 1] == escape[a]) return true;
            bool outside = true;
            // (A number written again as a string keeps what it kept.)
            for (auto at = a; at < b && outside; ++at)
                outside = framing[at] || structure(origin[at]) || (written[at] && *written[at] != Unit::Kind::text);
            if (!long_value && outside) return true;
            const auto unit = keeps(origin[a]);
            if (!unit || long_value) return false;
            for (auto at = a; at < b; ++at)
                if (origin[at] == none || origin[at] < unit->at || origin[at] >= unit->end) return false;
            return true;
        }))
        return "'" + printable(*value) + "' shows in clear";
    if (reading.strings) {
        // What a string decodes to is read for its strings in turn, at
        // every level its escapes make.
        const std::function<std::optional<std::string>(std::string_view, bool, std::size_t)> deeper =
            [&](std::string_view text, bool keeping, std::size_t depth) -> std::optional<std::string> {
            if (depth > 6) return std::nullopt;
            for (const char kind : quote_kinds)
                for (auto quote = text.find(kind); quote != std::string_view::npos; quote = text.find(kind, quote + 1)) {
                    auto read = read_string(text, quote, false, kind);
                    // (A string a level down is not read on past a marker.)
                    if (const auto at = read.text.find(marker); at != std::string::npos) read.text.resize(at);
                    if (const auto value = shows(read.text, [&](std::size_t, std::size_t, bool long_value) { return keeping && !long_value; }))
                        return value;
                    if (read.text.find('\\') == std::string::npos && read.text.find('"') == std::string::npos && read.text.find('\'') == std::string::npos) continue;
                    if (const auto value = deeper(read.text, keeping, depth + 1)) return value;
                }
            return std::nullopt;
        };
        for (const char kind : quote_kinds) {
            // A JSON line's strings are where its structure puts them, and
            // are double-quoted, but for a line read as plain text.
            const bool plain = !reading.units || !begins_as_message(in);
            if (!plain && kind != '"') continue;
            for (std::size_t quote = out.find(kind); quote != std::string_view::npos; quote = out.find(kind, quote + 1)) {
                const bool opens = !reading.units || kind != '"' || opening[quote] ||
                                   std::ranges::any_of(*reading.units, [&](const Unit& unit) { return unit.kind != Unit::Kind::number && origin[quote] == unit.at; });
                if (!opens) continue;
                const bool keeping = written[quote] ? *written[quote] != Unit::Kind::text : keeps(origin[quote]).has_value() && origin[quote] == keeps(origin[quote])->at;
                for (const bool kept : {false, true}) {
                    const auto read = read_string(out, quote, kept, kind);
                    if (const auto value = shows(read.text, [&](std::size_t, std::size_t, bool long_value) { return keeping && !long_value; }))
                        return "'" + printable(*value) + "' shows in the string read from byte " + std::to_string(quote) + " on";
                    if (const auto value = deeper(read.text, keeping, 1))
                        return "'" + printable(*value) + "' shows in a string read from what the string from byte " + std::to_string(quote) +
                               " on decodes to";
                }
            }
        }
    }
    // A cut shows no start of a value long enough to tell in any reading of
    // what it kept: in a string it stops inside, at every level its escapes
    // make.
    if (reading.cut) {
        const auto cut_short = [](std::string_view rest) {
            if (rest.empty() || rest == "\\") return true;
            if (!rest.starts_with("\\u") || rest.size() > 5) return false;
            return std::ranges::all_of(rest.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
        };
        const std::function<std::optional<std::string>(std::string_view, std::size_t)> open_start =
            [&](std::string_view text, std::size_t depth) -> std::optional<std::string> {
            if (depth > 6) return std::nullopt;
            for (const char kind : quote_kinds)
                for (auto quote = text.find(kind); quote != std::string_view::npos; quote = text.find(kind, quote + 1)) {
                    const auto read = read_string(text, quote, false, kind);
                    if (read.closed || !cut_short(text.substr(read.end))) continue;
                    for (const auto& value : known.every)
                        for (std::size_t length = value.empty() ? 0 : std::min(value.size() - 1, read.text.size()); length > 0; --length)
                            if (read.text.ends_with(std::string_view{value}.substr(0, length)) && !too_short_to_tell(std::string_view{value}.substr(0, length)))
                                return std::string{std::string_view{value}.substr(0, length)};
                    if (const auto start = open_start(read.text, depth + 1)) return start;
                }
            return std::nullopt;
        };
        if (const auto start = open_start(out, 0))
            return "the cut shows '" + printable(*start) + "', a start of a value, in what a string it stops inside decodes to";
    }
    // A value that begins inside a marker is hidden to its end: no byte of
    // it shows after one of it is hidden.
    std::vector<char> state(in.size(), 'n');  // not shown (past a cut)
    for (const auto& piece : *pieces)
        for (auto at = piece.in_from; at < piece.in_to; ++at)
            state[at] = piece.kind == Piece::Kind::clear ? 'c' : piece.kind == Piece::Kind::marker ? 'm' : 'r';
    const detail::BesideAMarker beside{known, in, reading};
    if (reading.shown.empty())
        for (const auto& [a, b] : places(known.always ? *known.always : known.every, in)) {
            if (beside.may_show(a, b)) continue;
            // A cut shows of a value it stops inside a start too short to
            // tell, as a turn's end does, whatever hid its first bytes.
            if (reading.cut && a < shown_to && shown_to < b && too_short_to_tell(in.substr(a, shown_to - a))) continue;
            bool hidden = false;
            for (auto at = a; at < b; ++at) {
                if (state[at] == 'm') hidden = true;
                if (state[at] == 'c' && hidden)
                    return "'" + printable(in.substr(a, b - a)) + "' at byte " + std::to_string(a) + " shows from byte " + std::to_string(at) +
                           " on, after a marker hides its start";
            }
        }
    // A turn's end hides each value the text it shows holds whole.
    const auto in_at = [&](std::size_t o) {
        std::size_t at = 0;
        for (const auto& piece : *pieces)
            if (piece.out_to <= o) at = piece.in_to;
        return at;
    };
    for (std::size_t k = 0; k < reading.shown.size(); ++k) {
        if (!reading.shown[k].whole) continue;
        const auto from = in_at(k == 0 ? 0 : reading.shown[k - 1].out);
        for (const auto& [a, b] : places(known.always ? *known.always : known.every, in))
            if (a >= from && b <= reading.shown[k].in)
                for (auto at = a; at < b; ++at)
                    if (state[at] == 'c')
                        return "a turn's end shows byte " + std::to_string(at) + " of '" + printable(in.substr(a, b - a)) + "', which came whole before it";
    }
    // Where a turn's end or a cut stops inside a value, what shows of it is
    // a start too short to tell.
    std::vector<std::size_t> stops;
    for (const auto& shown : reading.shown)
        if (shown.whole) stops.push_back(shown.in);
    if (reading.cut) stops.push_back(shown_to);
    std::vector<bool> clear(in.size(), false);
    for (const auto& piece : *pieces)
        if (piece.kind == Piece::Kind::clear) clear[piece.in_from] = true;
    for (const auto stop : stops)
        for (const auto& [a, b] : places(known.always ? *known.always : known.every, in))
            if (a < stop && stop < b && std::all_of(clear.begin() + static_cast<std::ptrdiff_t>(a), clear.begin() + static_cast<std::ptrdiff_t>(stop), [](bool c) { return c; }) &&
                !too_short_to_tell(in.substr(a, stop - a)))
                return "a stop at byte " + std::to_string(stop) + " shows '" + printable(in.substr(a, stop - a)) + "' of '" + printable(in.substr(a, b - a)) + "'";
    return std::nullopt;
}


// ---- the case

// The program's standard-error tail of `bytes` (lines as the adapter wrote
// them): read in pieces as the reader reads them and shown as the tail is.
inline std::vector<std::string> stderr_tail(const std::vector<std::string>& pieces) {
    acp::LineBuffer buffer{acp::max_stderr_line_bytes, acp::LineBuffer::LongLines::cut};
    std::vector<std::string> lines;
    for (const auto& piece : pieces) buffer.feed(piece, lines);
    if (auto rest = buffer.take_rest(); !rest.empty()) lines.push_back(std::move(rest));
    return acp::scrubbed_tail(lines);
}

inline Json chunk(std::string_view word, std::string_view text) {
    return Json{{"sessionUpdate", word}, {"content", {{"type", "text"}, {"text", text}}}};
}

inline std::string text_of(const Json& line) { return line.at("content").at("text").get<std::string>(); }

inline std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A JSON line as the case writes it, and what its structure says.
struct Line {
    std::string text;
    std::vector<Unit> units;
    bool refused = false;
};

class Case {
public:
    explicit Case(Choices& choices) : choices_{choices} {}

    // What went wrong, with the schedule that led there; none when every
    // check held.
    std::optional<std::string> run() {
        secrets::released::end_all();
        choose_alphabet();
        make_pool();
        // Each value released makes the values anew: hundreds now and then.
        for (std::size_t i = 0, n = 1 + pick(std::min<std::size_t>(pool_.size(), pick(8) == 0 ? 300 : 60)); i < n; ++i) add_value();
        if (pick(4) == 0) hide_value();
        std::map<std::string, std::unique_ptr<secrets::Streams>, std::less<>> pumps;
        for (const auto sid : sessions) pumps.emplace(std::string{sid}, std::make_unique<secrets::Streams>(std::string{sid}));
        const auto steps = 10 + pick(50);
        for (std::size_t step = 0; step < steps && !failure_; ++step) {
            const auto sid = std::string{sessions[pick(std::size(sessions))]};
            switch (pick(22)) {
                case 0:
                case 1:
                case 2:
                    turn_end(sid, *pumps.at(sid));
                    break;
                case 3:
                    handoff(sid);
                    break;
                case 4:
                case 5:
                case 6:
                    json_line(sid);
                    break;
                case 7:
                    reply_record(sid);
                    break;
                case 8:
                    add_value();
                    break;
                case 9:
                    if (pick(3) == 0)
                        hide_value();
                    else
                        end_grant(sid);
                    break;
                case 10:
                    keep_text(sid);
                    break;
                case 11:
                    read_kept();
                    break;
                case 12:
                    plain_text(sid);
                    break;
                case 13:
                    if (pick(2) == 0) stderr_lines();
                    break;
                case 14:
                    if (pick(40) == 0) large_text(sid);
                    break;
                default:
                    feed(sid, *pumps.at(sid));
                    break;
            }
        }
        // The pumps end: what they hold is shown as at a turn's end.
        for (const auto sid : sessions)
            if (!failure_) turn_end(std::string{sid}, *pumps.find(sid)->second);
        for (auto& [key, stream] : streams_) {
            if (failure_) break;
            Known known{.every = {stream.ever.begin(), stream.ever.end()}, .strong = {}, .always = Values{stream.always.begin(), stream.always.end()}};
            Reading reading;
            reading.strings = false;
            reading.shown = stream.shown;
            if (const auto wrong = fault(known, stream.in, stream.out, reading))
                fail("stream " + key.first + "/" + std::string{stream_words[key.second]} + ": " + *wrong + "\ninput\n  " + printable(stream.in) +
                     "\noutput\n  " + printable(stream.out));
        }
        while (!kept_.empty() && !failure_) read_kept();
        pumps.clear();
        secrets::released::end_all();
        if (!failure_) return std::nullopt;
        return *failure_ + "\nschedule:\n" + log_;
    }

    // How many texts the case held to the rule.
    [[nodiscard]] std::size_t checked() const { return checked_; }
    // Only failures whose account begins with `kind` ("stream") fail the
    // case; the schedule runs as it would.
    void only(std::string kind) { only_ = std::move(kind); }

private:
    std::size_t pick(std::size_t bound) { return choices_.below(bound); }
    // A count, mostly small, now and then large.
    std::size_t amount(std::size_t small, std::size_t large) {
        switch (pick(8)) {
            case 0:
                return pick(large + 1);
            case 1:
            case 2:
                return pick(large / 8 + 1);
            default:
                return pick(small + 1);
        }
    }

    // ---- the values

    // What text of `sid` is held to ("" for text of no session).
    [[nodiscard]] Known known(std::string_view sid) const {
        std::set<std::string> every{hidden_in_run().begin(), hidden_in_run().end()};
        std::set<std::string> strong = every;
        for (const auto& [owner, values] : released_)
            for (const auto& value : values) {
                if (value.size() >= shared_bytes) strong.insert(value);
                if (value.size() >= shared_bytes || owner == sid) every.insert(value);
            }
        return {.every = {every.begin(), every.end()}, .strong = {strong.begin(), strong.end()}, .always = std::nullopt};
    }
    static std::set<std::string>& hidden_in_run() {
        static std::set<std::string> values;
        return values;
    }

    void choose_alphabet() {
        alphabet_.clear();
        switch (pick(6)) {
            case 0:  // every byte
                for (int c = 0; c < 256; ++c) alphabet_ += static_cast<char>(c);
                break;
            case 1:  // a few bytes, NUL and high ones among them
                for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) alphabet_ += static_cast<char>(pick(256));
                break;
            case 2:  // what tokens are made of
                alphabet_ = "ABCXYZabcxyz0189-_";
                break;
            case 3:  // quotes and backslashes among letters
                alphabet_ = "abck-_\"\\01 ";
                break;
            case 4:  // what writers escape
                alphabet_ = "ab/<>&'e\xC3\xA4";
                break;
            default:
                alphabet_ = "ab";
                break;
        }
        log_ += "  alphabet '" + printable(alphabet_) + "'\n";
    }

    std::string random_bytes(std::size_t length) {
        std::string out;
        while (out.size() < length) {
            if (pick(16) == 0)
                out += "\xC3\xA9";  // é
            else
                out += alphabet_[pick(alphabet_.size())];
        }
        return out;
    }

    std::string token() {
        constexpr std::string_view token_bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out{token_starts[pick(std::size(token_starts))]};
        for (std::size_t i = 0, n = 6 + pick(90); i < n; ++i) out += token_bytes[pick(token_bytes.size())];
        return out;
    }

    std::string digits(std::size_t length) {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += static_cast<char>('0' + pick(10));
        if (out.size() > 1 && out[0] == '0') out[0] = '1';
        return out;
    }

    const std::string& any_value() { return pool_[pick(pool_.size())]; }

    void make_pool() {
        for (std::size_t i = 0, n = 1 + amount(6, 300); i < n; ++i) {
            std::string value;
            switch (pool_.empty() ? pick(3) : pick(12)) {
                case 0:
                    value = random_bytes(1 + pick(3));
                    break;
                case 1:
                    value = token();
                    break;
                case 2:
                    value = random_bytes(4 + pick(20));
                    break;
                case 3: {  // a start of another, maybe going on otherwise
                    const auto& other = any_value();
                    value = other.substr(0, 1 + pick(other.size()));
                    if (pick(2) == 0) value += random_bytes(1 + pick(8));
                    break;
                }
                case 4: {  // an end of another
                    const auto& other = any_value();
                    value = other.substr(pick(other.size()));
                    break;
                }
                case 5: {  // one's end overlapping another's start
                    const auto& first = any_value();
                    const auto& second = any_value();
                    value = first + second.substr(std::min(second.size() - 1, pick(second.size())));
                    break;
                }
                case 6: {  // a start of another, repeated
                    const auto& other = any_value();
                    const auto part = other.substr(0, 1 + pick(std::min<std::size_t>(other.size(), 4)));
                    for (std::size_t r = 0, times = 2 + pick(4); r < times; ++r) value += part;
                    break;
                }
                case 7:
                    value = token();
                    break;
                case 8:  // a number
                    value = digits(pick(2) == 0 ? 1 + pick(3) : 8 + pick(8));
                    break;
                case 9: {  // another's end, then the start of a new one: two that overlap
                    const auto& other = any_value();
                    value = other.substr(other.size() / 2) + random_bytes(8);
                    break;
                }
                case 10:  // a password beginning or ending with a quote, as people paste them
                    if (pick(2) == 0) {
                        value = random_bytes(7 + pick(6));
                        value = pick(2) == 0 ? "\"" + value : value + "\"";
                        break;
                    }
                    [[fallthrough]];
                default:
                    value = random_bytes(1 + pick(3));
                    break;
            }
            // Values made of others stay the size of tokens.
            if (value.size() > 160) value.resize(160);
            pool_.push_back(value);
        }
    }

    void changed() {
        for (auto& [key, stream] : streams_) keep_always(key.first, stream);
    }

    void add_value() {
        const auto& value = any_value();
        const auto owner = std::string{sessions[pick(std::size(sessions))]};
        secrets::released::add(owner, value);
        released_[owner].insert(value);
        log_ += "  add " + owner + " '" + printable(value) + "'\n";
        changed();
    }

    // A long value hidden for the run: one of the case's or a new token,
    // made unique so later cases never write it.
    void hide_value() {
        if (hidden_in_run().size() >= hidden_per_run) return;
        auto value = pick(2) == 0 ? any_value() : token();
        value += "~" + std::to_string(hidden_in_run().size()) + "~";
        secrets::hide(value);
        hidden_in_run().insert(value);
        pool_.push_back(value);
        log_ += "  hide '" + printable(value) + "'\n";
        changed();
    }

    void end_grant(const std::string& sid) {
        secrets::released::end(sid);
        released_.erase(sid);
        log_ += "  end " + sid + "\n";
        changed();
    }

    // ---- text

    // `deep`: JSON carried in strings too, which texts a JSON line writes
    // again as its strings leave out (the checks of a line read every
    // place a marker may end at, and such texts have many).
    std::string piece(bool deep = true) {
        switch (pick(15)) {
            case 0:
            case 1:
                return random_bytes(pick(12));
            case 2:
            case 3:
                return any_value();
            case 4: {
                const auto& value = any_value();
                return value.substr(0, pick(value.size()));
            }
            case 5: {
                const auto& value = any_value();
                return value.substr(pick(value.size()));
            }
            case 6: {  // two values, the first cut short into the second
                const auto& first = any_value();
                return first.substr(0, first.size() - pick(first.size())) + any_value();
            }
            case 7: {
                const auto& value = any_value();
                const auto part = value.substr(0, 1 + pick(value.size()));
                std::string out;
                for (std::size_t r = 0, times = 2 + pick(12); r < times; ++r) out += part;
                return out;
            }
            case 8:
                return std::string{token_starts[pick(std::size(token_starts))]} + random_bytes(pick(6));
            case 9:  // a value written in a string, escaped
                return quoted(utf8_value());
            case 10:  // a value in JSON carried in strings, two and three deep
                return deep && pick(4) == 0 ? carried(utf8_value()) : " ";
            case 11:  // a run of escaped quotes, and of backslashes before them
                return escaped_quotes();
            case 12: {  // a value in single quotes, as a language's repr shows a string
                const std::string inside = deep && pick(12) == 0 ? carried(utf8_value()) : escaped(utf8_value(), escaping(), coins());
                return "'" + inside + (pick(4) == 0 ? "" : "'");
            }
            default:
                return " ";
        }
    }

    std::string random_text(std::size_t small = 40, std::size_t large = 4000) {
        const auto size = amount(small, large);
        std::string text;
        while (text.size() < size) {
            const auto part = piece();
            text += part.empty() ? alphabet_.substr(0, 1) : part;
        }
        return text;
    }

    // A value whole UTF-8 (a JSON string can hold no other), or some text.
    std::string utf8_value() {
        for (int tries = 0; tries < 4; ++tries)
            if (const auto& value = any_value(); code_points(value)) return value;
        return "2.0";
    }
    std::string utf8_text() {
        std::string out;
        for (std::size_t i = 0, n = amount(4, 40); i < n; ++i)
            if (auto part = piece(false); code_points(part)) out += part;
        return out;
    }

    Escaping escaping() { return static_cast<Escaping>(pick(escapings)); }
    std::uint64_t coins() { return static_cast<std::uint64_t>(pick(1u << 16)) * 0x9E3779B97F4A7C15ULL; }

    // `value` as a string a writer puts in text (a traceback, an error's
    // JSON): escaped one way or another, now and then left open or broken
    // by a raw line feed.
    std::string quoted(std::string_view value) {
        std::string inside = escaped(value, escaping(), coins());
        switch (pick(6)) {
            case 0:
                return "\"" + inside;  // left open
            case 1: {
                const auto at = pick(inside.size() + 1);
                return "\"" + inside.substr(0, at) + "\n" + inside.substr(at) + "\"";
            }
            case 2:
                return "{\"key\": \"" + inside + "\"}";
            default:
                return "\"" + inside + "\"";
        }
    }

    // JSON carried in a string, carried in turn one or two levels more:
    // each level the JSON of the one inside it written as a string with
    // an escaping of its own (a backslash, too, may come out `\u005c`).
    std::string carried(std::string_view value) {
        std::string inside = escaped(value, escaping(), coins());
        for (std::size_t level = 0, levels = 1 + pick(3); level < levels; ++level) {
            // A writer that escapes every character makes a level six times
            // as long: past a few hundred bytes, only the lighter escapings.
            auto way = escaping();
            if (inside.size() > 200 && (way == Escaping::every || way == Escaping::every_upper || way == Escaping::mixed)) way = Escaping::least;
            inside = escaped(std::string{pick(2) == 0 ? "{\"k\":\"" : "{\"a\": \"x\", \"b\": \""} + inside + "\"}", way, coins());
        }
        return "\"" + inside + (pick(5) == 0 ? "" : "\"");
    }

    // Quotes escaped once or more, in a run.
    std::string escaped_quotes() {
        std::string out;
        for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) {
            out += std::string((std::size_t{1} << pick(3)) - 1, '\\') + "\"";
            if (pick(2) == 0) out += alphabet_.substr(0, 1);
        }
        return out;
    }

    // ---- checks

    // The program's way from an input to its output, run again on a
    // smaller input to shrink a fault.
    using Again = std::function<std::string(std::string_view)>;

    void check(std::string_view what, const Known& known, std::string_view in, std::string_view out, const Reading& reading = {},
               const Again& again = nullptr) {
        ++checked_;
        auto wrong = fault(known, in, out, reading);
        if (!wrong) return;
        auto message = std::string{what} + ": " + *wrong + "\n  " + printable(in) + "\ncame out\n  " + printable(out);
        if (again && !reading.units && !reading.cut) {
            // Bytes taken out while the fault stays, in halves, then
            // smaller pieces, a bounded number of tries.
            std::string small{in};
            std::string small_out{out};
            std::size_t tries = 0;
            for (std::size_t piece = std::max<std::size_t>(small.size() / 2, 1); tries < 3000; piece = std::max<std::size_t>(piece / 2, 1)) {
                for (std::size_t at = 0; at + piece <= small.size() && tries < 3000; ++tries) {
                    auto trial = small.substr(0, at) + small.substr(at + piece);
                    auto trial_out = again(trial);
                    if (auto still = fault(known, trial, trial_out, reading)) {
                        small = std::move(trial);
                        small_out = std::move(trial_out);
                        wrong = std::move(still);
                    } else {
                        at += piece;
                    }
                }
                if (piece == 1) break;
            }
            std::string standing;
            for (const auto& value : known.every)
                if (small.find(value) != std::string::npos || (value.size() <= small.size() && small.find(value.front()) != std::string::npos && value.size() < 24))
                    standing += " '" + printable(value) + "'";
            message += "\nshrunk: '" + printable(small) + "' came out '" + printable(small_out) + "': " + *wrong + "\n  (values whose first byte stands in it:" + standing + ")";
        }
        fail(std::move(message));
    }

    // Text that is not JSON, of the session or of none: an error tail, a
    // traceback, a failure text.
    void plain_text(const std::string& sid) {
        std::string text = random_text(20, 400);
        if (pick(2) == 0) text = (pick(2) == 0 ? "Traceback: ValueError: " : "error ") + text;
        const bool of_session = pick(2) == 0;
        std::string out;
        switch (pick(3)) {
            case 0:
                out = of_session ? secrets::scrub(sid, text) : secrets::scrub(text);
                break;
            case 1:
                out = of_session ? secrets::scrub_json_text(sid, "note: " + text) : secrets::scrub_json_text("note: " + text);
                text = "note: " + text;
                break;
            default: {
                const auto made = of_session ? secrets::scrubbed(sid, text) : secrets::scrubbed(text);
                out = made.text();
                break;
            }
        }
        const auto way = [&, of_session, sid](std::string_view again) {
            return of_session ? secrets::scrub(sid, again) : secrets::scrub(again);
        };
        check("plain text of " + (of_session ? sid : std::string{"no session"}), known(of_session ? sid : ""), text, out, {}, way);
        log_ += "  plain " + (of_session ? sid : std::string{"-"}) + " '" + printable(text) + "'\n";
    }

    // Standard-error lines, some past the length the reader keeps, with a
    // value standing across the cut now and then.
    void stderr_lines() {
        std::vector<std::string> lines;
        for (std::size_t i = 0, n = 1 + pick(3); i < n; ++i) {
            std::string line;
            if (pick(2) == 0) {
                // A token or a value around the cut.
                auto value = pick(2) == 0 ? token() : utf8_value();
                // Written as a string, escaped or carried deeper, now and then.
                switch (pick(4)) {
                    case 0:
                        value = "{\"k\":\"" + escaped(value, escaping(), coins()) + "\"}";
                        break;
                    case 1:
                        value = carried(value);
                        break;
                    default:
                        break;
                }
                const auto before = pick(value.size() + 40);
                line = std::string(stderr_line_bytes > before ? stderr_line_bytes - before : 0, 'x');
                line.replace(0, std::min<std::size_t>(line.size(), 7), "Bearer ");
                line += value + utf8_text();
            } else {
                line = utf8_text();
            }
            std::erase(line, '\n');
            std::erase(line, '\r');
            lines.push_back(std::move(line));
        }
        std::string bytes;
        for (const auto& line : lines) bytes += line + '\n';
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < bytes.size();) {
            const auto size = 1 + pick(pick(2) == 0 ? 64 : 9000);
            reads.push_back(bytes.substr(at, size));
            at += size;
        }
        const auto tail = stderr_tail(reads);
        if (tail.size() != lines.size()) {
            fail("the standard-error tail of " + std::to_string(lines.size()) + " lines has " + std::to_string(tail.size()));
            return;
        }
        const auto values = known("");
        for (std::size_t i = 0; i < lines.size() && !failure_; ++i) {
            std::string_view out = tail[i];
            Reading reading;
            if (lines[i].size() > stderr_line_bytes) {
                if (!out.ends_with(cut_mark)) {
                    fail("a standard-error line of " + std::to_string(lines[i].size()) + " bytes is not marked cut: " + printable(out));
                    return;
                }
                out.remove_suffix(cut_mark.size());
                reading.cut = true;
                reading.cut_at = stderr_line_bytes;
            }
            check("a standard-error line", values, lines[i], out, reading);
        }
        log_ += "  standard error, " + std::to_string(lines.size()) + " lines\n";
    }

    // A text built to grow (JSON carried in a string beside a value, escaped
    // quotes, continuation bytes before a value), at 64 KiB and then 1 MiB,
    // through a way in: the bytes the scrubber looks at stay a bounded
    // number per byte.
    void large_text(const std::string& sid) {
        std::string value = utf8_value();
        std::string repeated;
        switch (pick(4)) {
            case 0: {
                const auto byte = static_cast<unsigned char>(value.empty() ? 'a' : value[0]);
                repeated = R"({\"k\":\"v)" + (byte < 0x80 ? u_escape(byte) : std::string{"\\u00e9"}) + R"(\"} )";
                break;
            }
            case 1:
                repeated = escaped_quotes();
                break;
            case 2:
                value = any_value();
                repeated = "\x81";
                break;
            default:
                repeated = carried(value);
                break;
        }
        const auto way = pick(3);
        for (const std::size_t size : {std::size_t{64} << 10, std::size_t{1} << 20}) {
            std::string text = value + " x \"";
            while (text.size() < size) text += repeated;
            text += value;
            const auto before = secrets::bytes_looked_at();
            switch (way) {
                case 0:
                    static_cast<void>(secrets::scrub(sid, text));
                    break;
                case 1:
                    static_cast<void>(secrets::scrub_line(sid, "update", Json{{"sessionUpdate", "tool_call_update"}, {"rawOutput", text}},
                                                          secrets::ChunkText::stored));
                    break;
                default: {
                    secrets::Streams pump{sid};
                    static_cast<void>(pump.update(chunk(stream_words[0], text)));
                    static_cast<void>(pump.turn_end());
                    break;
                }
            }
            const auto looked = secrets::bytes_looked_at() - before;
            log_ += "  large text of '" + printable(repeated, 200) + "', " + std::to_string(text.size()) + " bytes, way " + std::to_string(way) + ", " +
                    std::to_string(looked) + " bytes looked at\n";
            if (looked > most_looked_at_per_byte * text.size()) {
                fail("a text of " + std::to_string(text.size()) + " bytes built of '" + printable(value, 200) + "' and '" + printable(repeated, 200) +
                     "' repeated cost " + std::to_string(looked) + " bytes looked at");
                return;
            }
        }
    }

    // ---- streams

    struct Stream {
        std::string in;
        std::string out;
        std::vector<Reading::Shown> shown;
        std::set<std::string> ever;    // every value known in its text while it ran
        std::set<std::string> always;  // those known all along
        bool begun = false;
    };

    void keep_always(const std::string& sid, Stream& stream) {
        const auto now = known(sid).every;
        stream.ever.insert(now.begin(), now.end());
        if (!stream.begun) {
            stream.always = {now.begin(), now.end()};
            stream.begun = true;
            return;
        }
        std::erase_if(stream.always, [&](const std::string& value) { return std::ranges::find(now, value) == now.end(); });
    }

    Stream& stream_of(const std::string& sid, std::size_t s) {
        auto& stream = streams_[std::pair{sid, s}];
        if (!stream.begun) keep_always(sid, stream);
        return stream;
    }

    // `text` in chunks: whole, a byte each, or pieces of random sizes; the
    // values change between them now and then.
    std::vector<std::string> chunks(const std::string& text) {
        auto mode = pick(4);
        if (mode == 1 && text.size() > 300) mode = 2;
        if (mode == 2 && text.size() > 1500) mode = 3;
        if (mode == 0 || text.empty()) return {text};
        std::vector<std::string> out;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t size = mode == 1 ? 1 : mode == 2 ? 1 + pick(8) : 1 + pick(text.size() / 3 + 1);
            out.push_back(text.substr(at, size));
            at += size;
        }
        return out;
    }

    void feed(const std::string& sid, secrets::Streams& pump) {
        const std::size_t s = pick(2);
        const auto text = random_text();
        auto& stream = stream_of(sid, s);
        const auto pieces = chunks(text);
        for (const auto& part : pieces) {
            const auto line = pump.update(chunk(stream_words[s], part));
            // A line the pump hands on is the chunk it was given, its text aside.
            if (line.at("sessionUpdate") != stream_words[s] || line.at("content").at("type") != "text") fail("stream " + sid + "/" + std::string{stream_words[s]} + ": a chunk changed its kind");
            stream.in += part;
            stream.out += text_of(line);
            stream.shown.push_back({.out = stream.out.size(), .in = stream.in.size(), .whole = false});
            // The values change now and then, also while the chunk ends
            // inside a character.
            if (pick(24) == 0) {
                if (pick(3) == 0)
                    end_grant(std::string{sessions[pick(std::size(sessions))]});
                else
                    add_value();
            }
        }
        log_ += "  chunk " + sid + "/" + std::to_string(s) + " in " + std::to_string(pieces.size()) + " '" + printable(text) + "'\n";
    }

    void turn_end(const std::string& sid, secrets::Streams& pump) {
        for (const auto& line : pump.turn_end()) {
            const std::size_t s = line.at("sessionUpdate") == stream_words[0] ? 0 : 1;
            stream_of(sid, s).out += text_of(line);
        }
        for (std::size_t s = 0; s < 2; ++s) {
            auto& stream = stream_of(sid, s);
            stream.shown.push_back({.out = stream.out.size(), .in = stream.in.size(), .whole = true});
        }
        log_ += "  turn end " + sid + "\n";
    }

    // A stored line of the session's transcript, scrubbed for a hand-off:
    // every byte kept but the values, whatever the streams hold.
    void handoff(const std::string& sid) {
        const std::size_t s = pick(2);
        const auto& stored = stream_of(sid, s).out;
        const auto from = pick(stored.size() + 1);
        const auto text = stored.substr(from, pick(std::min<std::size_t>(stored.size() - from, 2000) + 1)) + random_text();
        const auto line = secrets::scrub_line(sid, "update", chunk(stream_words[s], text), secrets::ChunkText::stored);
        check("a hand-off line", known(sid), text, text_of(line), {}, [&](std::string_view again) {
            return text_of(secrets::scrub_line(sid, "update", chunk(stream_words[s], again), secrets::ChunkText::stored));
        });
        log_ += "  hand-off " + sid + " '" + printable(text) + "'\n";
    }

    // A reply's record whose identifiers hold values: they keep the
    // session's short values and hide the rest; the text is scrubbed, and
    // so is a string in an array under an identifier.
    void reply_record(const std::string& sid) {
        const auto id = utf8_value();
        const auto text = utf8_text();
        const Json reply{{"request", 7}, {"turn", 3}, {"attempt", id}, {"stop_reason", id}, {"toolCallId", Json::array({id})}, {"text", text}};
        const auto line = secrets::scrub_line(sid, "reply", reply, secrets::ChunkText::stored);
        auto values = known(sid);
        const Known strong{.every = values.strong, .strong = values.strong, .always = std::nullopt};
        if (line.at("request") != 7 || line.at("turn") != 3 || !line.at("attempt").is_string() || !line.at("stop_reason").is_string() ||
            !line.at("toolCallId").is_array() || line.at("toolCallId").size() != 1 || !line.at("text").is_string()) {
            fail("a reply's record changed its shape: " + dumped(line));
            return;
        }
        check("a reply's attempt", strong, id, line.at("attempt").get<std::string>());
        check("a reply's stop reason", strong, id, line.at("stop_reason").get<std::string>());
        check("a string in an array under an identifier", values, id, line.at("toolCallId").at(0).get<std::string>());
        check("a reply's text", values, text, line.at("text").get<std::string>());
        log_ += "  reply " + sid + " '" + printable(id) + "' '" + printable(text) + "'\n";
    }

    // ---- JSON lines

    std::string space() {
        constexpr std::string_view spaces[] = {"", "", "", " ", "  ", "\t", " \t "};
        return std::string{spaces[pick(std::size(spaces))]};
    }

    void put(Line& line, std::string_view inside, Unit::Kind kind) {
        const auto at = line.text.size();
        line.text += "\"" + std::string{inside} + "\"";
        line.units.push_back({.at = at, .end = line.text.size(), .kind = kind});
    }

    // A string of text, values, values written with escapes, characters
    // escaped and not; now and then what the strict reader refuses.
    std::string inside(Line& line) {
        std::string out;
        for (std::size_t i = 0, n = amount(3, 12); i < n; ++i) {
            switch (pick(9)) {
                case 0:
                case 1:
                    out += escaped(utf8_value(), escaping(), coins());
                    break;
                case 2:
                    out += escaped(pick(2) == 0 ? "\xC3\xA9" : pick(2) == 0 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80", escaping());
                    break;
                case 3:
                    out += escaped("/", escaping());
                    break;
                case 4:
                    if (pick(4) == 0) {  // a lone surrogate, or a raw control byte
                        out += pick(2) == 0 ? (pick(2) == 0 ? "\\ud800" : "\\uDC00") : (pick(2) == 0 ? "\t" : "\n");
                        line.refused = true;
                    }
                    break;
                default:
                    out += escaped(utf8_text(), escaping(), coins());
                    break;
            }
        }
        return out;
    }

    void write_number(Line& line) {
        constexpr std::string_view numbers[] = {"123456789012345678901234", "1.50", "1e2", "-0", "0.000", "1E+2", "-12.5e-3",
                                                "42", "18446744073709551616", "1e400"};
        const auto at = line.text.size();
        std::string number;
        const auto& value = any_value();
        if (pick(2) == 0 && !value.empty() && std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }) && (value[0] != '0' || value.size() == 1))
            number = pick(3) == 0 ? value + digits(1 + pick(2)) : pick(3) == 0 ? "-" + value : value;
        else
            number = numbers[pick(std::size(numbers))];
        // The strict reader takes no number past a double's range, nor a
        // leading zero with digits after it.
        const auto digits_from = number.starts_with('-') ? 1u : 0u;
        if (number == "1e400" || (number.size() > digits_from + 1 && number[digits_from] == '0' && number[digits_from + 1] >= '0' && number[digits_from + 1] <= '9'))
            line.refused = true;
        line.text += number;
        line.units.push_back({.at = at, .end = line.text.size(), .kind = Unit::Kind::number});
    }

    // A value standing `depth` levels into the line; `identifier` when it
    // is a top-level identifier's.
    void write_value(Line& line, std::size_t depth, bool identifier) {
        switch (depth > 3 ? pick(3) : pick(6)) {
            case 0:
                put(line, inside(line), identifier ? Unit::Kind::identifier : Unit::Kind::text);
                break;
            case 1:
                write_number(line);
                break;
            case 2: {
                constexpr std::string_view words[] = {"true", "false", "null"};
                line.text += words[pick(std::size(words))];
                break;
            }
            case 3: {
                line.text += "[" + space();
                for (std::size_t i = 0, n = pick(4); i < n; ++i) {
                    if (i > 0) line.text += space() + "," + space();
                    write_value(line, depth + 1, false);
                }
                line.text += space() + "]";
                break;
            }
            default:
                write_object(line, depth);
                break;
        }
    }

    // An object; at the top its members named as identifiers are the
    // line's identifiers. Names are words, identifiers or values, written
    // with escapes; now and then one repeats.
    void write_object(Line& line, std::size_t depth) {
        constexpr std::string_view words[] = {"params", "text", "note", "n", "x", "_meta", "env", "rawInput", "content", "\xC3\xA9t\xC3\xA9"};
        std::vector<std::string> names;
        line.text += "{" + space();
        for (std::size_t i = 0, n = pick(6); i < n; ++i) {
            if (i > 0) line.text += space() + "," + space();
            std::string name;
            switch (pick(6)) {
                case 0:
                case 1:
                    name = identifiers[pick(std::size(identifiers))];
                    break;
                case 2:
                    name = utf8_value();
                    break;
                default:
                    name = words[pick(std::size(words))];
                    break;
            }
            if (!names.empty() && pick(10) == 0) name = names[pick(names.size())];
            if (std::ranges::find(names, name) != names.end()) line.refused = true;
            names.push_back(name);
            put(line, escaped(name, escaping(), coins()), Unit::Kind::name);
            line.text += space() + ":" + space();
            const bool identifier = depth == 0 && std::ranges::find(identifiers, name) != std::end(identifiers);
            write_value(line, depth + 1, identifier);
        }
        line.text += space() + "}";
    }

    // The relayed line of a tool call, with its numbers and escapes, and a
    // string of the case's text.
    void write_tool_call(Line& line) {
        const auto name = [&](std::string_view word) {
            put(line, word, Unit::Kind::name);
            line.text += ": ";
        };
        line.text += "{";
        name("jsonrpc");
        put(line, "2.0", Unit::Kind::identifier);
        line.text += ", ";
        name("id");
        if (pick(2) == 0) {
            put(line, escaped(utf8_value(), escaping(), coins()), Unit::Kind::identifier);
        } else {
            const auto at = line.text.size();
            line.text += "1";
            line.units.push_back({.at = at, .end = line.text.size(), .kind = Unit::Kind::number});
        }
        line.text += ", ";
        name("method");
        put(line, pick(4) == 0 ? escaped(utf8_value(), escaping()) : std::string{"tools/call"}, Unit::Kind::identifier);
        line.text += ", ";
        name("params");
        line.text += "{";
        name("n");
        write_number(line);
        line.text += ", ";
        name("s");
        put(line, R"(\u00e9\/)", Unit::Kind::text);
        line.text += ", ";
        name("t");
        put(line, inside(line), Unit::Kind::text);
        line.text += "}}";
    }

    // What the strict reader refuses, around or after a line.
    void refuse(Line& line) {
        switch (pick(5)) {
            case 0: {  // 129 levels
                Line inner;
                inner.text = std::string(129, '[');
                put(inner, inside(inner), Unit::Kind::text);
                inner.text += std::string(129, ']');
                line = std::move(inner);
                break;
            }
            case 1: {  // another value after it
                line.text += space();
                Line next;
                write_object(next, 0);
                for (auto unit : next.units) {
                    unit.at += line.text.size();
                    unit.end += line.text.size();
                    line.units.push_back(unit);
                }
                line.text += next.text;
                break;
            }
            case 2:  // trailing text
                line.text += "   x";
                break;
            default: {  // cut short
                const auto at = 1 + pick(line.text.size());
                line.text.resize(std::min(at, line.text.size()));
                std::erase_if(line.units, [&](const Unit& unit) { return unit.at >= line.text.size(); });
                for (auto& unit : line.units) unit.end = std::min(unit.end, line.text.size());
                break;
            }
        }
        line.refused = true;
    }

    // A relayed line (JSON-RPC, another JSON value, or text that is not
    // JSON) through scrub_json_text, of the session or of none.
    void json_line(const std::string& sid) {
        Line line;
        line.text = space();
        switch (pick(7)) {
            case 0:
                put(line, inside(line), Unit::Kind::text);
                break;
            case 1:
                write_value(line, 0, false);
                break;
            case 2:
                write_tool_call(line);
                break;
            default:
                write_object(line, 0);
                break;
        }
        line.text += space();
        if (pick(3) == 0) refuse(line);
        const bool of_session = pick(3) != 0;
        const auto out = of_session ? secrets::scrub_json_text(sid, line.text) : secrets::scrub_json_text(line.text);
        Reading reading;
        reading.units = line.units;
        reading.refused = line.refused;
        check("a relayed line (" + (of_session ? "session " + sid : std::string{"no session"}) + ")", known(of_session ? sid : ""), line.text, out, reading);
        log_ += "  json " + (of_session ? sid : std::string{"-"}) + " '" + printable(line.text) + "'\n";
    }

    // ---- kept texts

    struct Kept {
        std::string what;
        std::string sid;  // "" for text of no session
        std::string made;  // as it read when made
        secrets::Scrubbed scrubbed;
        std::uint64_t generation;
    };

    void keep_text(const std::string& sid) {
        constexpr std::string_view kinds[] = {"title", "detail", "lane answer", "commit subject"};
        const auto kind = std::string{kinds[pick(std::size(kinds))]};
        const auto text = pick(3) == 0 ? random_text() : utf8_text();
        // A session's texts are made with the session; a commit subject
        // now and then without one.
        const auto owner = kind != "commit subject" || pick(2) == 0 ? sid : std::string{};
        auto made = owner.empty() ? secrets::scrubbed(text) : secrets::scrubbed(owner, text);
        auto read = made.text();
        check("a kept " + kind, known(owner), text, read, {}, [&](std::string_view again) {
            return (owner.empty() ? secrets::scrubbed(again) : secrets::scrubbed(owner, again)).text();
        });
        kept_.push_back({.what = kind, .sid = owner, .made = std::move(read), .scrubbed = std::move(made), .generation = secrets::known_generation()});
        log_ += "  keep " + kind + " of " + (owner.empty() ? std::string{"no session"} : owner) + " '" + printable(text) + "'\n";
        read_kept();
    }

    // A kept text read now (and forgotten): as made, or scrubbed again
    // with the values known now.
    void read_kept() {
        if (kept_.empty()) return;
        const auto at = pick(kept_.size());
        const auto kept = kept_[at];
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(at));
        const auto read = kept.scrubbed.text();
        if (kept.generation == secrets::known_generation()) {
            if (read != kept.made) fail("a kept " + kept.what + " reads otherwise with the same values: '" + printable(read) + "', made '" + printable(kept.made) + "'");
        } else {
            check("a kept " + kept.what + " read again", known(kept.sid), kept.made, read);
        }
        if (Json(kept.scrubbed) != Json(read)) fail("a kept " + kept.what + " writes otherwise than it reads");
        log_ += "  read " + kept.what + "\n";
    }

    void fail(std::string what) {
        if (!failure_ && what.starts_with(only_)) failure_ = std::move(what);
    }

    Choices& choices_;
    std::string alphabet_;
    std::vector<std::string> pool_;
    std::map<std::string, std::set<std::string>, std::less<>> released_;
    std::map<std::pair<std::string, std::size_t>, Stream> streams_;
    std::vector<Kept> kept_;
    std::string log_;
    std::size_t checked_ = 0;
    std::optional<std::string> failure_;
    std::string only_;
};

}  // namespace corvane::scrub_oracle
