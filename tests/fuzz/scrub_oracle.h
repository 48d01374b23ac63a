#pragma once

// The scrubber's oracle, one driver for the property test (seeded choices)
// and the fuzz harness (the fuzzer's bytes as choices). A case makes known
// values (bytes 0x00-0xFF, values of 1 to 3 bytes, tokens with a vendor's
// public start, values that are starts, ends, overlaps and repeats of one
// another, up to a few hundred), releases them to three sessions and hides
// some for the run, then runs a schedule: texts of up to kilobytes fed to a
// session's streams in chunks of one byte to whole, turn ends, stored lines
// scrubbed for a hand-off, relayed JSON lines (numbers, escapes, values
// written with escapes), a session's kept texts (its title, detail, lane
// answer) and text of no session, values added and grants ended.
//
// The expectation is the rule, worked out here by naive search over the
// text and the values, never from the scanner's state:
//   - a known value (every released value of 8 bytes or more, a shorter one
//     in its own session's text alone, every value hidden for the run) is
//     replaced by the marker wherever it stands, leftmost first and, of the
//     values beginning at one place, the longest;
//   - a stream's output, chunk after chunk (markers side by side counted
//     as one), is its whole text scrubbed at
//     once, but for what a turn's end shows of the text still open (text
//     from the first place where a value may still begin or grow): from
//     the first place whose rest is a start of a value long enough to tell
//     from ordinary text, the marker; before it, each value the held text
//     holds whole is the marker and every other byte shows. What a turn's
//     end showed stays shown: later text never shows those bytes again, and
//     a value that takes in bytes shown under a marker is that marker's;
//   - a JSON line holding no known value leaves byte for byte; one holding
//     some changes in the strings that hold one, each coming out as a JSON
//     string of the scrubbed text; a top-level identifier keeps its value
//     where that is a string, while the strings inside an object or an
//     array under one are scrubbed like any other;
//   - a kept text reads as scrubbed with the values known when it was made,
//     and again with the values known when read, if they changed since.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"

namespace corvane::scrub_oracle {

namespace secrets = agents::local_secrets;
using Json = nlohmann::ordered_json;
using Values = std::vector<std::string>;

inline constexpr std::string_view marker = "[secret hidden]";
inline constexpr std::string_view sessions[] = {"a", "b", "c"};
inline constexpr std::string_view stream_words[] = {"agent_message_chunk", "agent_thought_chunk"};
// The public part a vendor's token begins with: what follows it is the
// secret. Ours first, then the common ones.
inline constexpr std::string_view token_starts[] = {"sk-ant-oat01-", "sk-ant-api03-", "github_pat_", "ghp_", "gho_",
                                                    "ghs_",          "ghu_",          "ya29.",       "xoxb-", "xoxp-"};
// From this length a released value is hidden in every session's text.
inline constexpr std::size_t shared_bytes = 8;
// Held text tells a secret's start from ordinary text once this many bytes
// follow the public part of a token (or stand without one).
inline constexpr std::size_t telling_bytes = 4;
// Values hidden for the run outlive the case, so a process hides only so
// many.
inline constexpr std::size_t hidden_per_run = 64;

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

// ---- the rule, by naive search

// The value as a JSON writer puts it inside a string (invalid UTF-8
// replaced), the quotes at both ends taken off: the string's own and any
// the value begins or ends with.
inline std::string json_form(std::string_view value) {
    const auto text = Json(std::string{value}).dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto first = text.find_first_not_of('"');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of('"') - first + 1);
}

// The length of the longest value standing at `at`; 0 for none.
inline std::size_t longest_at(const Values& values, std::string_view text, std::size_t at) {
    std::size_t longest = 0;
    for (const auto& value : values)
        if (text.substr(at).starts_with(value)) longest = std::max(longest, value.size());
    return longest;
}

// Whether `rest`, the end of a text, is a proper start of some value: more
// text may still make it one.
inline bool may_grow(const Values& values, std::string_view rest) {
    return std::ranges::any_of(values, [&](const std::string& value) { return value.size() > rest.size() && value.starts_with(rest); });
}

// `text` scrubbed whole: each value replaced, leftmost first, the longest
// at one place.
inline std::string scrubbed_whole(const Values& values, std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (const auto length = longest_at(values, text, at); length > 0) {
            out += marker;
            at += length;
        } else {
            out += text[at++];
        }
    }
    return out;
}

// Held text too short to tell from ordinary text: a start of a token's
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

// The values known, as the case released and hid them.
class Known {
public:
    // Answers whether the known values changed.
    bool add(std::string_view sid, std::string_view raw) {
        bool changed = false;
        for (auto form : {json_form(raw), std::string{raw}})
            if (!form.empty()) changed = released_[std::string{sid}].insert(std::move(form)).second || changed;
        return note(changed);
    }
    bool end(std::string_view sid) {
        const auto found = released_.find(sid);
        if (found == released_.end()) return false;
        released_.erase(found);
        return note(true);
    }
    bool hide(std::string_view value) { return note(hidden_in_run().insert(std::string{value}).second); }
    [[nodiscard]] static std::size_t hidden_count() { return hidden_in_run().size(); }

    // What text of `sid` hides ("" for text of no session).
    [[nodiscard]] const Values& of(std::string_view sid) {
        auto& kept = of_[std::string{sid}];
        if (kept.first == changes_ && kept.first != 0) return kept.second;
        std::set<std::string> out{hidden_in_run().begin(), hidden_in_run().end()};
        for (const auto& [owner, forms] : released_)
            for (const auto& form : forms)
                if (form.size() >= shared_bytes || owner == sid) out.insert(form);
        kept = {changes_, Values{out.begin(), out.end()}};
        return kept.second;
    }
    // Changes with every change of the values.
    [[nodiscard]] std::uint64_t changes() const { return changes_; }

private:
    bool note(bool changed) {
        if (changed) ++changes_;
        return changed;
    }
    static std::set<std::string>& hidden_in_run() {
        static std::set<std::string> values;
        return values;
    }

    std::map<std::string, std::set<std::string>, std::less<>> released_;
    std::uint64_t changes_ = 1;
    std::map<std::string, std::pair<std::uint64_t, Values>, std::less<>> of_;
};

// One stream as the rule sees it: every byte fed, where its open text
// begins, and what of each byte has been shown: nothing yet, the byte
// itself, or a marker standing for it.
class StreamModel {
public:
    // A chunk shows whole characters: what is final of a character the
    // open text begins inside may wait with it (how much is the stream's
    // to choose), and is judged with the values known when it shows.
    void feed(const Values& values, std::string_view chunk) {
        text_ += chunk;
        seen_.resize(text_.size(), Seen::not_yet);
        const auto [end, after_value] = walk(values, open_, text_.size(), false);
        auto shown_to = end;
        const auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80; };
        while (shown_to > std::max(open_, after_value) && shown_to < text_.size() && continues(shown_to)) --shown_to;
        waits_ = shown_to < end;
        open_ = walk(values, open_, shown_to, true).first;
    }
    // Whether final bytes may wait for the rest of their character: while
    // they may, a change of the values would judge them one way or the
    // other.
    [[nodiscard]] bool waits() const { return waits_; }

    // The open text is settled from its first byte on: from the first place
    // whose rest is a start of a value long enough to tell, one marker for
    // all of it; before that, each value the text holds whole is the marker
    // and every other byte shows.
    void turn_end(const Values& values) {
        waits_ = false;
        open_ = show_final(values, open_);
        for (std::size_t at = open_; at < text_.size();) {
            const std::string_view rest = std::string_view{text_}.substr(at);
            const bool starts_a_value = std::ranges::any_of(values, [&](const std::string& value) { return value.starts_with(rest); });
            if (starts_a_value && !too_short_to_tell(rest)) {
                show_hidden(at, rest.size());
                break;
            }
            if (const auto length = longest_at(values, text_, at); length > 0) {
                show_hidden(at, length);
                at += length;
            } else {
                show_byte(at++);
            }
        }
    }

    [[nodiscard]] const std::string& out() const { return out_; }
    [[nodiscard]] const std::string& text() const { return text_; }
    // The output in pieces each of which stands for bytes side by side in
    // the text: a value taken in by a marker a turn's end showed joins the
    // bytes shown before it with those after it.
    [[nodiscard]] std::vector<std::string_view> pieces() const {
        std::vector<std::string_view> out;
        std::size_t from = 0;
        for (const auto seam : seams_) {
            out.push_back(std::string_view{out_}.substr(from, seam - from));
            from = seam;
        }
        out.push_back(std::string_view{out_}.substr(from));
        return out;
    }

private:
    enum class Seen : unsigned char { not_yet, whole, hidden };

    // Shows what no later text can change from `at` on; answers where the
    // open text begins.
    std::size_t show_final(const Values& values, std::size_t at) { return walk(values, at, text_.size(), true).first; }
    // Goes over what no later text can change from `at`, up to `limit`,
    // showing it when `show`; answers where it stopped and where the last
    // value it met ends (`at` for none).
    std::pair<std::size_t, std::size_t> walk(const Values& values, std::size_t at, std::size_t limit, bool show) {
        std::size_t after_value = at;
        while (at < limit && !may_grow(values, std::string_view{text_}.substr(at))) {
            if (const auto length = longest_at(values, text_, at); length > 0) {
                if (show) show_hidden(at, length);
                at += length;
                after_value = at;
            } else {
                if (show) show_byte(at);
                ++at;
            }
        }
        return {at, after_value};
    }
    void show_byte(std::size_t at) {
        if (seen_[at] != Seen::not_yet) return;
        out_ += text_[at];
        seen_[at] = Seen::whole;
    }
    // The bytes from `at` under a marker: the one a turn's end already
    // showed for some of them, or a new one. Either way they stay under it.
    void show_hidden(std::size_t at, std::size_t length) {
        const auto span = std::span{seen_}.subspan(at, length);
        if (std::ranges::find(span, Seen::hidden) == span.end())
            out_ += marker;
        else
            seams_.push_back(out_.size());
        std::ranges::fill(span, Seen::hidden);
    }

    std::string text_;
    std::vector<Seen> seen_;
    std::size_t open_ = 0;
    bool waits_ = false;
    std::string out_;
    std::vector<std::size_t> seams_;  // places in `out_`
};

// `text` with each run of markers side by side written as one: how many
// stand together is not the rule's to say.
inline std::string markers_as_one(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with(marker)) {
            out += marker;
            while (text.substr(at).starts_with(marker)) at += marker.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

// ---- text as the case writes it

// Bytes for a log: printable ones as they are, the rest escaped.
inline std::string printable(std::string_view bytes, std::size_t limit = 4096) {
    std::string out;
    for (const unsigned char c : bytes.substr(0, limit)) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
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

inline std::string u_escape(char32_t unit) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
    return escaped;
}

// A JSON line as written, and where its strings stand in it.
struct JsonLine {
    struct String {
        std::size_t at;       // of the opening quote
        std::size_t size;     // the quotes included
        std::string decoded;  // what the string says
        bool identifier;      // a top-level member the message is matched by
        bool member_name;
    };
    std::string text;
    std::vector<String> strings;
};

// What `line` should come out as, with `values`: none when it leaves as it
// came, else a note of the first place it does not.
inline std::optional<std::string> json_line_fault(const Values& values, const JsonLine& line, std::string_view out) {
    const auto changes = [&](const JsonLine::String& s) {
        return !s.identifier && scrubbed_whole(values, s.decoded) != s.decoded;
    };
    if (std::ranges::none_of(line.strings, changes)) {
        if (out == line.text) return std::nullopt;
        return "a line holding no known value changed";
    }
    std::size_t in_at = 0;
    std::size_t out_at = 0;
    for (const auto& s : line.strings) {
        const auto between = std::string_view{line.text}.substr(in_at, s.at - in_at);
        if (std::string_view{out}.substr(out_at, between.size()) != between)
            return "bytes outside the strings changed before offset " + std::to_string(s.at);
        out_at += between.size();
        const auto literal = std::string_view{line.text}.substr(s.at, s.size);
        in_at = s.at + s.size;
        if (!changes(s)) {
            if (std::string_view{out}.substr(out_at, literal.size()) != literal)
                return "a string holding no known value changed: " + std::string{literal};
            out_at += literal.size();
            continue;
        }
        // A string that changes: any JSON string of its scrubbed text.
        std::size_t end = out_at + 1;
        if (out_at >= out.size() || out[out_at] != '"') return "no string at offset " + std::to_string(out_at);
        while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
        if (end >= out.size()) return "a string left open at offset " + std::to_string(out_at);
        const auto written = std::string{out.substr(out_at, end + 1 - out_at)};
        out_at = end + 1;
        const auto read = Json::parse(written, nullptr, false);
        // As a JSON writer puts it: a value cut out of a character leaves
        // the character's other bytes replaced.
        const auto expected = Json::parse(Json(scrubbed_whole(values, s.decoded)).dump(-1, ' ', false, Json::error_handler_t::replace)).get<std::string>();
        if (!read.is_string()) return "not a JSON string: " + written;
        const auto& said = read.get_ref<const std::string&>();
        // A member name holding a value may keep it (names are the
        // message's own) or hide it.
        if (said != expected && !(s.member_name && said == s.decoded))
            return "the string " + std::string{literal} + " came out " + written + ", not " + Json(expected).dump();
    }
    if (std::string_view{out}.substr(out_at) != std::string_view{line.text}.substr(in_at)) return "bytes after the last string changed";
    return std::nullopt;
}

// ---- the case

inline Json chunk(std::string_view word, std::string_view text) {
    return Json{{"sessionUpdate", word}, {"content", {{"type", "text"}, {"text", text}}}};
}

inline std::string text_of(const Json& line) { return line.at("content").at("text").get<std::string>(); }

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
        started_ = true;
        const auto steps = 10 + pick(50);
        for (std::size_t step = 0; step < steps && !failure_; ++step) {
            const auto sid = std::string{sessions[pick(std::size(sessions))]};
            switch (pick(20)) {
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
                    json_line(sid);
                    break;
                case 6:
                    reply_record(sid);
                    break;
                case 7:
                    add_value();
                    break;
                case 8:
                    if (pick(3) == 0)
                        hide_value();
                    else
                        end_grant(sid);
                    break;
                case 9:
                case 10:
                    keep_text(sid);
                    break;
                case 11:
                    read_kept();
                    break;
                default:
                    feed(sid, *pumps.at(sid));
                    break;
            }
        }
        // The pumps end: what they hold is shown as at a turn's end.
        for (const auto sid : sessions)
            if (!failure_) turn_end(std::string{sid}, *pumps.find(sid)->second);
        for (const auto sid : sessions)
            for (std::size_t s = 0; s < 2 && !failure_; ++s) {
                const auto key = std::pair{std::string{sid}, s};
                const auto& model = models_[key];
                if (const auto& out = outputs_[key]; markers_as_one(out) != markers_as_one(model.out())) {
                    const auto [differs, _] = std::ranges::mismatch(out, model.out());
                    const auto at = static_cast<std::size_t>(differs - out.begin());
                    const auto from = at > 80 ? at - 80 : 0;
                    fail("stream " + std::string{sid} + "/" + std::string{stream_words[s]} + " differs at byte " + std::to_string(at) +
                         ": output ..." + printable(out.substr(from, 200)) + "\nexpected ..." + printable(model.out().substr(from, 200)) +
                         "\nwhole output\n  " + printable(out) + "\nexpected\n  " + printable(model.out()) + "\ninput\n  " +
                         printable(model.text()));
                }
                else
                    for (const auto piece : model.pieces()) no_value_in(sid, piece, "a stream's output");
            }
        while (!kept_.empty() && !failure_) read_kept();
        pumps.clear();
        secrets::released::end_all();
        if (!failure_) return std::nullopt;
        return *failure_ + "\nschedule:\n" + log_;
    }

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

    void choose_alphabet() {
        alphabet_.clear();
        switch (pick(5)) {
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
        for (std::size_t i = 0, n = 6 + pick(30); i < n; ++i) out += token_bytes[pick(token_bytes.size())];
        return out;
    }

    const std::string& any_value() { return pool_[pick(pool_.size())]; }

    void make_pool() {
        for (std::size_t i = 0, n = 1 + amount(6, 300); i < n; ++i) {
            std::string value;
            switch (pool_.empty() ? pick(3) : pick(9)) {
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
                default:
                    value = random_bytes(1 + pick(3));
                    break;
            }
            // Values made of others stay the size of tokens.
            if (value.size() > 160) value.resize(160);
            pool_.push_back(value);
        }
    }

    // The values change only while no stream's bytes wait for the rest of
    // a character (StreamModel::waits).
    [[nodiscard]] bool values_may_change() {
        const bool waiting = std::ranges::any_of(models_, [](const auto& entry) { return entry.second.waits(); });
        if (waiting) log_ += "  (the values stay: a stream waits for a character's end)\n";
        return !waiting;
    }

    void add_value() {
        if (!values_may_change()) return;
        const auto& value = any_value();
        const auto owner = std::string{sessions[pick(std::size(sessions))]};
        secrets::released::add(owner, value);
        known_.add(owner, value);
        log_ += "  add " + owner + " '" + printable(value) + "'\n";
        if (!started_) since_start_.emplace_back(owner, value);
    }

    // A long value hidden for the run: one of the case's or a new token,
    // made unique so later cases never write it.
    void hide_value() {
        if (Known::hidden_count() >= hidden_per_run || !values_may_change()) return;
        auto value = pick(2) == 0 ? any_value() : token();
        value += "~" + std::to_string(Known::hidden_count()) + "~";
        secrets::hide(value);
        known_.hide(value);
        pool_.push_back(value);
        log_ += "  hide '" + printable(value) + "'\n";
        if (!started_) since_start_.emplace_back("", value);
    }

    void end_grant(const std::string& sid) {
        if (!values_may_change()) return;
        secrets::released::end(sid);
        known_.end(sid);
        std::erase_if(since_start_, [&](const auto& entry) { return entry.first == sid; });
        log_ += "  end " + sid + "\n";
    }

    std::string piece() {
        switch (pick(10)) {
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
            default:
                return " ";
        }
    }

    std::string random_text() {
        const auto size = amount(40, 4000);
        std::string text;
        while (text.size() < size) {
            const auto part = piece();
            text += part.empty() ? alphabet_.substr(0, 1) : part;
        }
        return text;
    }

    // `text` in chunks: whole, a byte each, or pieces of random sizes.
    std::vector<std::string> chunks(const std::string& text) {
        // Small pieces of a short text: each chunk is a line of its own.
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
        const auto key = std::pair{sid, s};
        const auto pieces = chunks(text);
        for (const auto& part : pieces) {
            const auto line = pump.update(chunk(stream_words[s], part));
            // A line the pump hands on is the chunk it was given, its text aside.
            if (line.at("sessionUpdate") != stream_words[s] || line.at("content").at("type") != "text") fail("a chunk changed its kind");
            outputs_[key] += text_of(line);
            models_[key].feed(known_.of(sid), part);
        }
        log_ += "  chunk " + sid + "/" + std::to_string(s) + " in " + std::to_string(pieces.size()) + " '" + printable(text) + "'\n";
    }

    void turn_end(const std::string& sid, secrets::Streams& pump) {
        for (const auto& line : pump.turn_end()) {
            const std::size_t s = line.at("sessionUpdate") == stream_words[0] ? 0 : 1;
            outputs_[std::pair{sid, s}] += text_of(line);
        }
        for (std::size_t s = 0; s < 2; ++s) models_[std::pair{sid, s}].turn_end(known_.of(sid));
        log_ += "  turn end " + sid + "\n";
    }

    // A stored line of the session's transcript, scrubbed for a hand-off:
    // every byte kept but the values, whatever the streams hold.
    void handoff(const std::string& sid) {
        const std::size_t s = pick(2);
        const auto& stored = outputs_[std::pair{sid, s}];
        const auto from = pick(stored.size() + 1);
        const auto text = stored.substr(from, pick(std::min<std::size_t>(stored.size() - from, 2000) + 1)) + random_text();
        const auto line = secrets::scrub_line(sid, "update", chunk(stream_words[s], text), secrets::ChunkText::stored);
        const auto expected = scrubbed_whole(known_.of(sid), text);
        if (text_of(line) != expected)
            fail("a hand-off line '" + printable(text) + "' came out '" + printable(text_of(line)) + "', not '" + printable(expected) + "'");
        log_ += "  hand-off " + sid + " '" + printable(text) + "'\n";
    }

    // A reply's record whose identifiers hold values: the identifiers stay,
    // the text is scrubbed, and so is a string in an array under an
    // identifier.
    void reply_record(const std::string& sid) {
        const auto id = utf8_value();
        const auto text = utf8_text();
        const Json reply{{"request", 7}, {"turn", 3}, {"attempt", id}, {"stop_reason", id}, {"toolCallId", Json::array({id})}, {"text", text}};
        const auto line = secrets::scrub_line(sid, "reply", reply, secrets::ChunkText::stored);
        if (line.at("attempt") != id || line.at("stop_reason") != id || line.at("request") != 7)
            fail("a reply's identifiers changed: " + line.dump(-1, ' ', false, Json::error_handler_t::replace));
        else if (line.at("toolCallId") != Json::array({scrubbed_whole(known_.of(sid), id)}))
            fail("a string in an array under an identifier, '" + printable(id) + "', came out " +
                 line.at("toolCallId").dump(-1, ' ', false, Json::error_handler_t::replace));
        else if (line.at("text") != scrubbed_whole(known_.of(sid), text))
            fail("a reply's text '" + printable(text) + "' came out " + line.at("text").dump(-1, ' ', false, Json::error_handler_t::replace));
        log_ += "  reply " + sid + " '" + printable(id) + "' '" + printable(text) + "'\n";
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
            if (auto part = piece(); code_points(part)) out += part;
        return out;
    }

    // ---- JSON lines

    std::string space() {
        constexpr std::string_view spaces[] = {"", "", "", " ", "  ", "\t", " \t "};
        return std::string{spaces[pick(std::size(spaces))]};
    }

    // One code point of a string, as written (escaped now and then, or
    // always) and as said.
    void write_point(char32_t point, bool escape, std::string& written, std::string& said) {
        said += utf8(point);
        if (point == '"' || point == '\\') {
            written += '\\';
            written += static_cast<char>(point);
        } else if (point == '/' && (escape || pick(2) == 0)) {
            written += "\\/";
        } else if (point < 0x20 || escape || pick(8) == 0) {
            constexpr std::string_view short_forms = "\b\f\n\r\t";
            constexpr std::string_view shortened = "bfnrt";
            const auto found = point < 0x80 ? short_forms.find(static_cast<char>(point)) : std::string_view::npos;
            if (found != std::string_view::npos && pick(2) == 0) {
                written += '\\';
                written += shortened[found];
            } else if (point >= 0x10000) {
                written += u_escape(0xD800 + ((point - 0x10000) >> 10));
                written += u_escape(0xDC00 + ((point - 0x10000) & 0x3FF));
            } else {
                written += u_escape(point);
            }
        } else {
            written += utf8(point);
        }
    }

    static void put_string(JsonLine& line, std::string written, std::string said, bool identifier, bool member_name) {
        line.strings.push_back(
            {.at = line.text.size(), .size = written.size(), .decoded = std::move(said), .identifier = identifier, .member_name = member_name});
        line.text += written;
    }

    void write_name(JsonLine& line, std::string_view name) {
        std::string written = "\"";
        std::string said;
        if (const auto points = code_points(name))
            for (const auto point : *points) write_point(point, false, written, said);
        put_string(line, written + '"', said, false, true);
    }

    // A string of text, values, values written with escapes, characters
    // escaped and not.
    void write_string(JsonLine& line, bool identifier) {
        std::string written = "\"";
        std::string said;
        for (std::size_t i = 0, n = amount(3, 12); i < n; ++i) {
            bool escape = false;
            std::string part;
            switch (pick(6)) {
                case 0:
                    part = utf8_value();
                    break;
                case 1:  // a value, every character of it escaped
                    part = utf8_value();
                    escape = true;
                    break;
                case 2:
                    part = pick(2) == 0 ? "\xC3\xA9" : pick(2) == 0 ? "\xE2\x82\xAC" : "\xF0\x9F\x98\x80";
                    break;
                case 3:
                    part = "/";
                    break;
                default:
                    part = utf8_text();
                    break;
            }
            if (const auto points = code_points(part))
                for (const auto point : *points) write_point(point, escape, written, said);
        }
        put_string(line, written + '"', said, identifier, false);
    }

    void write_number(JsonLine& line) {
        constexpr std::string_view numbers[] = {"123456789012345678901234", "1.50", "1e2", "-0", "0.000", "1E+2", "-12.5e-3",
                                                "42", "18446744073709551616", "3.141592653589793238462643"};
        line.text += numbers[pick(std::size(numbers))];
    }

    // A value standing `depth` levels into the line (0 for the line itself);
    // `identifier` when it is a top-level identifier's, which it keeps only
    // as a string: inside an object or an array under one, strings are text.
    void write_value(JsonLine& line, std::size_t depth, bool identifier) {
        switch (depth > 3 ? pick(3) : pick(6)) {
            case 0:
                write_string(line, identifier);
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

    // Of its members, a line's own (depth 0) named as identifiers keep
    // their values where those are strings.
    void write_object(JsonLine& line, std::size_t depth) {
        constexpr std::string_view names[] = {"jsonrpc", "id",   "method", "params", "sessionId", "sessionUpdate", "turn",
                                              "text",    "note", "n",      "x",      "e",         "s",             "_meta",
                                              "cost",    "content", "\xC3\xA9t\xC3\xA9"};
        std::vector<std::string_view> left{std::begin(names), std::end(names)};
        line.text += "{" + space();
        for (std::size_t i = 0, n = pick(6); i < n; ++i) {
            if (i > 0) line.text += space() + "," + space();
            const auto at = pick(left.size());
            const auto name = left[at];
            left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
            write_name(line, name);
            line.text += space() + ":" + space();
            const bool named =
                depth == 0 && std::ranges::find(secrets::identifier_members, name) != std::end(secrets::identifier_members);
            write_value(line, depth + 1, named);
        }
        line.text += space() + "}";
    }

    // The relayed line of a tool call, with its numbers and escapes, and a
    // string of the case's text.
    void write_tool_call(JsonLine& line) {
        const auto name = [&](std::string_view word) {
            put_string(line, "\"" + std::string{word} + "\"", std::string{word}, false, true);
            line.text += ": ";
        };
        line.text += "{";
        name("jsonrpc");
        put_string(line, "\"2.0\"", "2.0", true, false);
        line.text += ", ";
        name("id");
        line.text += "1, ";
        name("method");
        put_string(line, "\"tools/call\"", "tools/call", true, false);
        line.text += ", ";
        name("params");
        line.text += "{";
        name("n");
        line.text += "123456789012345678901234, ";
        name("x");
        line.text += "1.50, ";
        name("e");
        line.text += "1e2, ";
        name("s");
        put_string(line, R"("\u00e9\/")", "\xC3\xA9/", false, false);
        line.text += ", ";
        name("t");
        write_string(line, false);
        line.text += "}}";
    }

    // A relayed line (JSON-RPC, another JSON value, or text that is not
    // JSON) through scrub_json_text, of the session or of none.
    void json_line(const std::string& sid) {
        JsonLine line;
        line.text = space();
        bool json = true;
        switch (pick(8)) {
            case 0:
                write_string(line, false);
                break;
            case 1:
                write_value(line, 0, false);
                break;
            case 2:
                line.text = "note: " + utf8_text();
                json = false;
                break;
            case 3:
                write_tool_call(line);
                break;
            default:
                write_object(line, 0);
                break;
        }
        line.text += space();
        const bool of_session = pick(3) != 0;
        const auto out = of_session ? secrets::scrub_json_text(sid, line.text) : secrets::scrub_json_text(line.text);
        const auto& values = known_.of(of_session ? sid : "");
        std::optional<std::string> fault;
        if (!json) {
            if (out != scrubbed_whole(values, line.text)) fault = "text that is not JSON came out otherwise than scrubbed";
        } else {
            fault = json_line_fault(values, line, out);
        }
        if (fault)
            fail("a relayed line (" + (of_session ? "session " + sid : std::string{"no session"}) + "): " + *fault + "\n  " +
                 printable(line.text) + "\ncame out\n  " + printable(out));
        log_ += "  json " + (of_session ? sid : std::string{"-"}) + " '" + printable(line.text) + "'\n";
    }

    // ---- kept texts

    struct Kept {
        std::string what;
        std::string sid;  // "" for text of no session
        std::string text;
        secrets::Scrubbed scrubbed;
        Values then;
        std::uint64_t changes;
    };

    void keep_text(const std::string& sid) {
        constexpr std::string_view kinds[] = {"title", "detail", "lane answer", "commit subject"};
        const auto kind = std::string{kinds[pick(std::size(kinds))]};
        const auto text = pick(3) == 0 ? random_text() : utf8_text();
        // A session's texts are made with the session; a commit subject
        // now and then without one.
        const auto owner = kind != "commit subject" || pick(2) == 0 ? sid : std::string{};
        auto made = owner.empty() ? secrets::scrubbed(text) : secrets::scrubbed(owner, text);
        kept_.push_back({.what = kind, .sid = owner, .text = text, .scrubbed = std::move(made), .then = known_.of(owner), .changes = known_.changes()});
        log_ += "  keep " + kind + " of " + (owner.empty() ? std::string{"no session"} : owner) + " '" + printable(text) + "'\n";
        read_kept();
    }

    // A kept text read now (and forgotten).
    void read_kept() {
        if (kept_.empty()) return;
        const auto at = pick(kept_.size());
        const auto kept = kept_[at];
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(at));
        auto expected = scrubbed_whole(kept.then, kept.text);
        if (kept.changes != known_.changes()) expected = scrubbed_whole(known_.of(kept.sid), expected);
        const auto read = kept.scrubbed.text();
        if (read != expected)
            fail("a kept " + kept.what + " of " + (kept.sid.empty() ? std::string{"no session"} : "session " + kept.sid) + " '" +
                 printable(kept.text) + "' reads '" + printable(read) + "', not '" + printable(expected) + "'");
        if (Json(kept.scrubbed) != Json(expected)) fail("a kept " + kept.what + " writes otherwise than it reads");
        log_ += "  read " + kept.what + "\n";
    }

    // No value known since the start shows between the markers of `out`.
    void no_value_in(std::string_view sid, std::string_view out, std::string_view what) {
        Values always;
        for (const auto& [owner, value] : since_start_) {
            if (owner.empty()) {
                always.push_back(value);  // hidden for the run, as it is
                continue;
            }
            for (auto form : {json_form(value), value})
                if (!form.empty() && (form.size() >= shared_bytes || owner == sid)) always.push_back(std::move(form));
        }
        for (const auto& value : always) {
            for (std::size_t from = 0; from <= out.size();) {
                const auto next = std::min(out.find(marker, from), out.size());
                if (out.substr(from, next - from).find(value) != std::string_view::npos) {
                    fail(std::string{what} + " shows '" + printable(value) + "': " + printable(out));
                    return;
                }
                from = next + marker.size();
            }
        }
    }

    void fail(std::string what) {
        if (!failure_) failure_ = std::move(what);
    }

    Choices& choices_;
    std::string alphabet_;
    std::vector<std::string> pool_;
    Known known_;
    std::vector<std::pair<std::string, std::string>> since_start_;  // (owner or "" for hidden, value)
    bool started_ = false;
    std::map<std::pair<std::string, std::size_t>, std::string> outputs_;
    std::map<std::pair<std::string, std::size_t>, StreamModel> models_;
    std::vector<Kept> kept_;
    std::string log_;
    std::optional<std::string> failure_;
};

}  // namespace corvane::scrub_oracle
