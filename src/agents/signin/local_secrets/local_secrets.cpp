#include "agents/signin/local_secrets/local_secrets.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/cut.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/released/stores.h"
#include "agents/signin/local_secrets/secret_text.h"
#include "agents/signin/local_secrets/strings.h"

namespace corvane::agents::local_secrets {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view message_word = "agent_message_chunk";
constexpr std::string_view thought_word = "agent_thought_chunk";

bool is_identifier(std::string_view member) { return std::ranges::find(identifier_members, member) != std::end(identifier_members); }

// The values a text is scrubbed with: `all` in its text; `shared` (the
// long values and the run-wide tokens, the values of text of no session)
// where a session's short value cannot be told from the words the program
// and its peers match by: member names, the scalar values of a whole
// message's identifiers, numbers and the bytes between a message's strings.
struct Scope {
    const Matcher& all;
    const Matcher& shared;
};

// ---- escapes, read wherever a backslash stands, inside quotes or not

// Whether the text holds a surrogate's escape, alone or in a pair.
bool holds_surrogate(std::string_view text) {
    for (auto at = text.find("\\u"); at != std::string_view::npos; at = text.find("\\u", at + 1))
        if (const auto unit = hex4(text, at + 2); unit && *unit >= 0xD800 && *unit < 0xE000) return true;
    return false;
}

// The text as its escapes read; every other byte as it is.
WipedString decoded(std::string_view text, Lone lone = Lone::kept) {
    WipedString out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto slash = text.find('\\', at);
        if (slash == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, slash - at));
        const auto escape = escape_at(text, slash, lone);
        out.append(escape.bytes.data(), escape.count);
        at = slash + escape.length;
    }
    return out;
}

// Sixteen bytes looked at once (SSE2 on x86-64, NEON on arm64).
using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));

Block splat(char byte) {
    Block out;
    std::memset(&out, byte, sizeof(out));
    return out;
}

// The places of the sixteen where `hit` is set, one bit each.
std::uint32_t places(Mask hit) {
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof(halves));
    std::uint32_t out = 0;
    for (std::size_t half = 0; half < 2; ++half)
        for (std::uint64_t bits = halves[half]; bits != 0; bits &= bits - 1)
            out |= std::uint32_t{1} << (half * 8 + static_cast<std::size_t>(__builtin_ctzll(bits)) / 8);
    return out;
}

// Whether an escape in the text stands for a byte that some value holds,
// read once or read again (a run of backslashes reads as fewer each time,
// until the last one escapes the letter after the run), or makes a part of
// an escape when read (`\u005c` a backslash, `\u0075` the letter after
// one): only then can the text read as a value that its bytes do not show.
// Most escapes (a line break, a quote) stand for bytes no token holds, and
// then only the letter `u` after a backslash is looked at.
bool escapes_matter(const Matcher& matcher, std::string_view text) {
    // Most text holds no backslash at all.
    const auto* first = static_cast<const char*>(std::memchr(text.data(), '\\', text.size()));
    if (first == nullptr) return false;
    constexpr std::pair<char, char> simple[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
    std::bitset<256> letters;
    for (const auto& [letter, byte] : simple)
        if (matcher.holds_byte(static_cast<unsigned char>(byte))) letters.set(static_cast<unsigned char>(letter));
    const bool every_backslash = letters.any();
    // The run of backslashes ending at `last`, and the letter after it.
    const auto matters = [&](std::size_t last) {
        // A run of two or more reads as a backslash, whatever follows it.
        if (letters['\\'] && last > 0 && text[last - 1] == '\\') return true;
        if (last + 1 >= text.size()) return false;
        const char letter = text[last + 1];
        if (letter != 'u') return static_cast<bool>(letters[static_cast<unsigned char>(letter)]);
        const auto unit = hex4(text, last + 2);
        if (!unit) return false;
        // A surrogate's character is known only with its pair: taken as mattering.
        if (*unit >= 0xD800 && *unit < 0xE000) return true;
        // What makes an escape one level down is read there.
        if (*unit < 0x80 && std::string_view{"\\\"/bfnrtu"}.find(static_cast<char>(*unit)) != std::string_view::npos) return true;
        std::array<char, 4> bytes{};
        const std::size_t count = utf8(*unit, bytes);
        for (std::size_t i = 0; i < count; ++i)
            if (matcher.holds_byte(static_cast<unsigned char>(bytes[i]))) return true;
        return false;
    };
    std::size_t taken_to = 0;  // looking at every backslash: the end of the last run seen
    const auto looked_at = [&](std::size_t at) {
        if (!every_backslash) return matters(at);
        if (at < taken_to) return false;
        std::size_t last = at;
        while (last + 1 < text.size() && text[last + 1] == '\\') ++last;
        taken_to = last + 1;
        return matters(last);
    };
    const Block slash = splat('\\');
    const Block u = splat('u');
    std::size_t at = static_cast<std::size_t>(first - text.data());
    for (; at + sizeof(Block) + 1 <= text.size(); at += sizeof(Block)) {
        Block here;
        Block next;
        std::memcpy(&here, text.data() + at, sizeof(Block));
        std::memcpy(&next, text.data() + at + 1, sizeof(Block));
        Mask hit = here == slash;
        if (!every_backslash) hit &= next == u;
        for (auto found = places(hit); found != 0; found &= found - 1)
            if (looked_at(at + static_cast<std::size_t>(__builtin_ctz(found)))) return true;
    }
    for (; at < text.size(); ++at)
        if (text[at] == '\\' && (every_backslash || (at + 1 < text.size() && text[at + 1] == 'u')) && looked_at(at))
            return true;
    return false;
}

// ---- text whose escapes read as a value

// Walks a text escape by escape (a byte that is none counts as one): for
// places of its decoded text, asked in order, the place in the text of the
// edge of the escape holding them. A marker put there leaves no part of an
// escape, and takes no byte written as itself that no value holds.
class Escapes {
public:
    explicit Escapes(std::string_view text) : text_{text} {}

    // Where the escape holding decoded place `read` begins.
    std::size_t before(std::size_t read) {
        while (written_ < text_.size()) {
            const auto unit = next();
            if (read_ + unit.count > read) break;
            step(unit);
        }
        return written_;
    }
    // Where the escape holding decoded place `read - 1` ends.
    std::size_t after(std::size_t read) {
        while (written_ < text_.size() && read_ < read) step(next());
        return written_;
    }

private:
    [[nodiscard]] Escape next() const {
        if (text_[written_] == '\\') return escape_at(text_, written_);
        return Escape{.count = 1};
    }
    void step(const Escape& unit) {
        written_ += unit.length;
        read_ += unit.count;
    }

    std::string_view text_;
    std::size_t written_ = 0;
    std::size_t read_ = 0;
};

using Places = std::vector<std::pair<std::size_t, std::size_t>>;

// Two lists of places, each in order and apart, as one: places that
// overlap are one.
Places joined(const Places& a, const Places& b) {
    Places all;
    all.reserve(a.size() + b.size());
    std::ranges::merge(a, b, std::back_inserter(all));
    Places out;
    for (const auto& place : all) {
        if (!out.empty() && place.first < out.back().second)
            out.back().second = std::max(out.back().second, place.second);
        else
            out.push_back(place);
    }
    return out;
}

// Places of the decoded text of `text`, in order and apart, as the places
// of `text` that make them up.
Places widened(std::string_view text, const Places& places) {
    Escapes escapes{text};
    Places out;
    out.reserve(places.size());
    for (const auto& [from, to] : places) {
        const std::size_t begins = std::max(escapes.before(from), out.empty() ? 0 : out.back().second);
        const std::size_t ends = escapes.after(to);
        if (!out.empty() && begins < out.back().second)
            out.back().second = std::max(out.back().second, ends);
        else
            out.emplace_back(begins, ends);
    }
    return out;
}

// Where a reader stops reading one string whose text begins at `from` (at
// its closing quote, at an escape no reader takes, or at the text's end),
// walked: for a string read once, such as the bytes after a marker.
std::size_t string_stop(std::string_view text, std::size_t from, char quote = '"') {
    std::size_t at = from;
    while (at < text.size() && text[at] != quote) {
        if (text[at] != '\\') {
            ++at;
            continue;
        }
        const auto escape = escape_at(text, at);
        if (escape.length == 1) break;
        at += escape.length;
    }
    looked_at(at - from);
    return std::min(at, text.size());
}

// The quotes plain text quotes strings with.
constexpr char quotes[] = {'"', '\''};

// The places of `text` that show a value: in its bytes, and in what each
// string a reader may read from one of its quotes (double or single) on
// decodes to, which is text of its own read the same way (JSON carried in
// a string, read as deep as its escapes make more). The strings read at
// each level are where `Strings` marks them; an escape outside them is
// plain text. Each level's places are widened to whole escapes of the
// level around it. The levels are read without nesting calls, however many
// there are.
Places text_places(const Matcher& matcher, std::string_view text, Lone lone = Lone::kept) {
    struct Level {
        WipedString text;       // what the string decodes to; empty for the text itself
        std::size_t parent = 0;
        std::size_t from = 0;   // where the string's text begins in its parent's
        std::size_t length = 0; // the bytes of it a reader reads
        Places found;           // the places its strings hold, in its text
    };
    // A deque: a level's text stays where it is as more are added.
    std::deque<Level> levels(1);
    const auto text_of = [&](std::size_t level) { return level == 0 ? text : std::string_view{levels[level].text}; };
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const auto here = text_of(level);
        // A string can read as something its bytes do not show only by its
        // escapes.
        if (here.find('\\') == std::string_view::npos) continue;
        for (const char quote : quotes) {
            if (here.find(quote) == std::string_view::npos) continue;
            const Strings strings{here, quote};
            for (const auto& run : strings.runs()) {
                const auto inside = here.substr(run.from, run.stop - run.from);
                if (!escapes_matter(matcher, inside)) continue;
                auto read = decoded(inside, lone);
                levels.push_back(Level{.text = std::move(read), .parent = level, .from = run.from, .length = inside.size(), .found = {}});
            }
        }
    }
    // The deepest first: each level's places go to the level around it.
    Places out;
    for (std::size_t level = levels.size(); level-- > 0;) {
        auto& at = levels[level];
        std::ranges::sort(at.found);
        auto places = joined(hidden_places(matcher, text_of(level)), at.found);
        if (level == 0) {
            out = std::move(places);
        } else {
            auto& parent = levels[at.parent];
            for (const auto& [from, to] : widened(text_of(at.parent).substr(at.from, at.length), places))
                parent.found.emplace_back(at.from + from, at.from + to);
            wipe(at.text);
        }
    }
    return out;
}

// The places of the text of a message's string (between its quotes) that
// show a value in the text a reader decodes from it, read as text in turn;
// bytes that make a value only across an escape's edge are no value.
Places string_places(const Matcher& matcher, std::string_view written, Lone lone, char quote = '"') {
    const auto inside = written.substr(0, string_stop(written, 0, quote));
    auto read = decoded(inside, lone);
    auto places = widened(inside, text_places(matcher, read, lone));
    wipe(read);
    return places;
}

// The places `read` finds in `text` by either kind of reader: read again
// with lone surrogates replaced only where the text holds one.
template <typename Read>
Places read_both_ways(std::string_view text, Read read) {
    auto places = read(Lone::kept);
    if (!holds_surrogate(text)) return places;
    return joined(places, read(Lone::replaced));
}
// The places a text shows a value at, read by either kind of reader.
Places text_places_read_both_ways(const Matcher& matcher, std::string_view text) {
    return read_both_ways(text, [&](Lone lone) { return text_places(matcher, text, lone); });
}
Places string_places_read_both_ways(const Matcher& matcher, std::string_view written, char quote = '"') {
    return read_both_ways(written, [&](Lone lone) { return string_places(matcher, written, lone, quote); });
}

// A string a reader reads from a place of a text on: its text is
// [from, stop), read in step with every string read from a quote inside
// it. `after_quote`: it begins after a quote of the text (one of `quote`'s
// kind), not at the text's start.
struct Reading {
    std::size_t from;
    std::size_t stop;
    char quote;
    bool after_quote;
};

// The strings of `text` a reader reads from any of its quotes, as
// `Strings` marks them, for each kind of quote plain text has.
std::vector<Reading> quoted_readings(std::string_view text) {
    std::vector<Reading> out;
    for (const char quote : quotes) {
        if (text.find(quote) == std::string_view::npos) continue;
        const Strings strings{text, quote};
        for (const auto& run : strings.runs()) out.push_back(Reading{.from = run.from, .stop = run.stop, .quote = quote, .after_quote = true});
    }
    return out;
}

// The places of `text` that show a value once `places` are markers, for
// the strings `readings` (and every string read from a quote inside one).
// A marker has no quote or backslash, so a reader of the output reads a
// string on through it: where a marker takes in the escape its reading
// stopped at (one no reader takes, or a closing quote), the string goes on
// past the marker, and where a marker ends inside an escape, the bytes
// after it are read afresh. The bytes after each marker, to the string's
// next stop or marker, are read as a string's text of their own (a
// marker's own bytes are never read), unless the string as it came read
// them already, from the same edge of an escape. What they hide is a
// marker in turn, so the strings are read again until no place is added.
//
// What a reader reads past a marker depends only on where the marker ends,
// so the bytes after each marker are read once a round: a string that
// comes to a marker a string before it went on from, as strings read from
// its own quotes do or one that had read on past where it stopped as it
// came, reads nothing that one did not. Within a string, a reader that
// stops past a marker (at a quote or an escape the marker's edge made)
// reads the next string from the next quote on, in step with the string
// as it came.
Places read_on(const Matcher& matcher, std::string_view text, Places places, const std::vector<Reading>& readings) {
    if (places.empty()) return places;
    constexpr std::size_t none = std::string_view::npos;
    const auto ends_at_or_after = [&](std::size_t at) {
        return static_cast<std::size_t>(std::ranges::lower_bound(places, at, {}, [](const auto& place) { return place.second; }) - places.begin());
    };
    for (;;) {
        Places more;
        // For each marker: where a reader that went on from it stopped,
        // for the kind of quote read now.
        std::vector<std::size_t> went_on;
        char kind = 0;
        for (const auto& reading : readings) {
            if (reading.quote != kind) went_on.assign(places.size(), none);
            kind = reading.quote;
            const std::size_t stopped = reading.stop;  // where the string as it came stops
            std::size_t walked = reading.from;          // an edge of an escape of it, walked forward
            std::size_t start = reading.from;
            while (start != none) {
                auto next = ends_at_or_after(start);
                // A quote a marker took opens no string: the next one does.
                if (reading.after_quote && next < places.size() && places[next].first < start) {
                    const auto quote = text.find(reading.quote, places[next].second);
                    start = quote == std::string_view::npos || quote >= stopped ? none : quote + 1;
                    continue;
                }
                if (next == places.size()) break;
                std::size_t at = start;
                bool after_marker = false;
                std::size_t ended = none;  // where this reader stopped
                std::vector<std::size_t> passed;  // the markers it went on from
                for (;;) {
                    if (after_marker && went_on[next - 1] != none) {
                        ended = went_on[next - 1];
                        break;
                    }
                    const std::size_t end = next == places.size() ? text.size() : std::max(places[next].first, at);
                    const auto segment = text.substr(at, end - at);
                    const std::size_t stop = string_stop(segment, 0, reading.quote);
                    if (after_marker) {
                        passed.push_back(next - 1);
                        if (walked < at) walked = std::max(walked, start);
                        while (walked < at && walked < stopped) walked += text[walked] == '\\' ? escape_at(text, walked).length : 1;
                        if (walked != at || at > stopped)
                            for (const auto& [from, to] : string_places_read_both_ways(matcher, segment.substr(0, stop), reading.quote))
                                more.emplace_back(at + from, at + to);
                    }
                    if (stop < segment.size() || next == places.size()) {
                        ended = at + stop;
                        break;
                    }
                    at = places[next].second;
                    after_marker = true;
                    ++next;
                }
                for (const auto k : passed) went_on[k] = ended;
                // The next string of this one's: from the next quote on.
                if (ended >= stopped) break;
                const auto quote = text.find(reading.quote, ended);
                start = quote == std::string_view::npos || quote >= stopped ? none : quote + 1;
            }
        }
        if (more.empty()) return places;
        std::ranges::sort(more);
        auto grown = joined(places, more);
        if (grown == places) return places;
        places = std::move(grown);
    }
}

// `text` appended to `out` with each place `places` names the marker, once.
void hidden_into(std::string_view text, const Places& places, std::string& out) {
    std::size_t copied = 0;
    for (const auto& [from, to] : places) {
        out.append(text, copied, from - copied);
        out += hidden_text;
        copied = to;
    }
    out.append(text, copied);
}

// ---- texts

// Plain text (an error tail, a traceback, a failure) with each place that
// shows a value the marker, once.
std::string text_with(const Matcher& matcher, std::string_view text) {
    std::string out;
    if (matcher.empty() || !escapes_matter(matcher, text)) {
        static_cast<void>(scrub_into(matcher, text, out));
        return out;
    }
    out.reserve(text.size());
    auto places = text_places_read_both_ways(matcher, text);
    if (!places.empty()) places = read_on(matcher, text, std::move(places), quoted_readings(text));
    hidden_into(text, places, out);
    return out;
}

// Where the marker begins that a cut end shows `text` ending under, in
// any reading of the bytes it kept: as they are, and what each string that
// runs on to the cut decodes to, read the same way at every level its
// escapes make; the text's size when no reading ends in a value or in the
// start of one long enough to tell.
std::size_t cut_hidden_from(const Matcher& matcher, std::string_view text) {
    struct Level {
        WipedString text;  // what the string decodes to; empty for the text itself
        std::size_t parent = 0;
        std::size_t from = 0;    // where the string's text begins in its parent's
        std::size_t length = 0;  // the bytes of it a reader reads
    };
    std::deque<Level> levels(1);
    const auto text_of = [&](std::size_t level) { return level == 0 ? text : std::string_view{levels[level].text}; };
    std::size_t hidden_from = text.size();
    for (std::size_t level = 0; level < levels.size(); ++level) {
        const auto here = text_of(level);
        if (std::size_t place = hidden_end(matcher, here); place < here.size()) {
            // The place in the text of the escape holding it, level by level.
            for (std::size_t at = level; at != 0; at = levels[at].parent)
                place = levels[at].from + Escapes{text_of(levels[at].parent).substr(levels[at].from, levels[at].length)}.before(place);
            hidden_from = std::min(hidden_from, place);
        }
        for (const char quote : quotes) {
            const Strings strings{here, quote};
            if (strings.runs().empty() || !strings.open_at_end(strings.runs().back())) continue;
            const auto run = strings.runs().back();
            const auto inside = here.substr(run.from, run.stop - run.from);
            // Read whenever it has escapes: one the cut made short reads as
            // nothing, at its level or one its escapes make, so what is
            // read before it is where the string ends.
            if (run.stop == here.size() && inside.find('\\') == std::string_view::npos) continue;
            levels.push_back(Level{.text = decoded(inside), .parent = level, .from = run.from, .length = inside.size()});
        }
    }
    for (auto& level : levels) wipe(level.text);
    return hidden_from;
}

// The places of a string's text (`written`, from `offset` of the line)
// where a value stands in the line's bytes as they are written (`line`,
// in order; `next` the first that may reach the string): one begun before
// its opening quote or ended by its closing one, or one whose bytes run
// into an escape. The quotes stay with the line's structure, and a place
// cuts no escape (an escape is one character): it is widened to the whole
// escapes at its edges, and one lying inside a single escape shows no
// value (a reader reads the character the escape stands for).
Places written_places(std::string_view written, std::size_t offset, const Places& line, std::size_t& next) {
    while (next < line.size() && line[next].second <= offset) ++next;
    Places out;
    // The escape (or byte) holding a place of the text, walked forward.
    std::size_t unit = 0;
    std::size_t past = 0;
    const auto walk_to = [&](std::size_t place) {
        while (past <= place) {
            unit = past;
            past += written[unit] == '\\' ? escape_at(written, unit).length : 1;
        }
    };
    for (std::size_t k = next; k < line.size() && line[k].first < offset + written.size(); ++k) {
        const auto [raw_from, raw_to] = line[k];
        const std::size_t from = raw_from > offset ? raw_from - offset : 0;
        const std::size_t to = std::min(raw_to - offset, written.size());
        if (from >= to) continue;
        walk_to(from);
        const std::size_t begins = unit;
        walk_to(to - 1);
        const bool inside = raw_from >= offset && raw_to <= offset + written.size();  // no quote in it
        if (inside && begins == unit && past - unit > 1) continue;
        if (!out.empty() && begins < out.back().second)
            out.back().second = std::max(out.back().second, past);
        else
            out.emplace_back(begins, past);
    }
    return out;
}

// A string's text between its quotes, scrubbed with `matcher` for what it
// reads as (a peer reads the string, not its escapes) and for its bytes as
// they stand (`raw`, from written_places).
void string_into(const Matcher& matcher, std::string_view written, const Places& raw, std::string& out) {
    if (raw.empty() && !escapes_matter(matcher, written)) {
        out += written;
        return;
    }
    const std::vector<Reading> itself{Reading{.from = 0, .stop = string_stop(written, 0), .quote = '"', .after_quote = false}};
    hidden_into(written, read_on(matcher, written, joined(string_places_read_both_ways(matcher, written), raw), itself), out);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

// The bytes between two strings of a message, scrubbed with the shared
// values, and `edges` hidden too (the parts of these bytes of values the
// line holds across a quote beside them, as the line's bytes found them):
// a number holding one is no number any more, it becomes a string of its
// text with every value of its scope hidden, so the message stays JSON.
void between_into(Scope scope, std::string_view bytes, const Places& edges, std::string& out) {
    if (bytes.empty()) return;
    const Matcher& shared = scope.shared;
    if (edges.empty() && (shared.empty() || shared.skip(bytes, 0) == bytes.size())) {
        out += bytes;
        return;
    }
    const auto apart = [&](std::size_t at) { return is_space(bytes[at]) || is_structural(bytes[at]); };
    const auto places = joined(hidden_places(shared, bytes), edges);
    std::size_t copied = 0;
    for (std::size_t next = 0; next < places.size();) {
        const auto to = places[next].second;
        if (to <= copied) {
            ++next;
            continue;
        }
        const auto from = std::max(places[next].first, copied);
        std::size_t word_from = from;
        while (word_from > copied && !apart(word_from - 1)) --word_from;
        std::size_t word_to = to;
        while (word_to < bytes.size() && !apart(word_to)) ++word_to;
        bool inside = true;
        for (std::size_t at = from; at < to && inside; ++at) inside = !apart(at);
        const char first = bytes[word_from];
        if (!inside || !(first == '-' || (first >= '0' && first <= '9'))) {
            out.append(bytes, copied, from - copied);
            out += hidden_text;
            copied = to;
            ++next;
            continue;
        }
        // The number's places, and every value of the scope in its text,
        // each the marker, inside its string.
        const auto word = bytes.substr(word_from, word_to - word_from);
        Places inside_word;
        for (; next < places.size() && places[next].first < word_to && places[next].second <= word_to; ++next)
            inside_word.emplace_back(std::max(places[next].first, word_from) - word_from, places[next].second - word_from);
        out.append(bytes, copied, word_from - copied);
        out += '"';
        hidden_into(word, joined(inside_word, hidden_places(scope.all, word)), out);
        out += '"';
        copied = word_to;
    }
    out.append(bytes, copied);
}

// Whether `text` is one JSON number or literal and nothing else.
bool lone_scalar(std::string_view text) {
    if (text == "true" || text == "false" || text == "null") return true;
    std::size_t at = 0;
    const auto digits = [&] {
        const auto from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > from;
    };
    if (at < text.size() && text[at] == '-') ++at;
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!digits())
        return false;
    if (at < text.size() && text[at] == '.' && (++at, !digits())) return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        if (!digits()) return false;
    }
    return at == text.size();
}

// Whether the text is a message (an object, an array or a string, after a
// byte-order mark and spacing, or a lone number or literal) rather than
// plain text.
bool message_shaped(std::string_view text) {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    std::size_t at = text.starts_with(mark) ? mark.size() : 0;
    while (at < text.size() && is_space(text[at])) ++at;
    if (at < text.size() && (text[at] == '{' || text[at] == '[' || text[at] == '"')) return true;
    std::size_t end = text.size();
    while (end > at && is_space(text[end - 1])) --end;
    return end > at && lone_scalar(text.substr(at, end - at));
}

// A whole message's text, read in one pass whether or not it parses: each
// string is read for what it holds (its escapes read, at any depth, a
// repeated member or a bad number beside it, cut short or followed by more)
// and written again only when it holds a value; every other byte stays as
// it came. A member name, and the scalar value of a top-level identifier,
// are scrubbed with the shared values; other strings with all of them.
std::string message_with(Scope scope, std::string_view text, const std::vector<bool>& ends_none = {}) {
    const auto string_end = [&](std::size_t at) { return text[at] == '"' && (ends_none.empty() || !ends_none[at]); };
    std::string out;
    out.reserve(text.size());
    // The line's bytes as they are written, read once for each set of values.
    const bool same = &scope.all == &scope.shared;
    const Places raw_all = hidden_places(scope.all, text);
    const Places raw_shared = same ? Places{} : hidden_places(scope.shared, text);
    std::size_t next_all = 0;
    std::size_t next_shared = 0;
    // The parts in [from, to) of the line's values (with the shared values)
    // that run on across its edges, in the bytes between two strings.
    const Places& raw_between = same ? raw_all : raw_shared;
    std::size_t next_between = 0;
    const auto edges = [&](std::size_t from, std::size_t to) {
        while (next_between < raw_between.size() && raw_between[next_between].second <= from) ++next_between;
        Places out;
        for (std::size_t k = next_between; k < raw_between.size() && raw_between[k].first < to; ++k) {
            const auto [place_from, place_to] = raw_between[k];
            if (place_from >= from && place_to <= to) continue;  // found in the bytes themselves
            out.emplace_back(std::max(place_from, from) - from, std::min(place_to, to) - from);
        }
        return out;
    };
    std::vector<char> open;  // the brackets around the place, innermost last
    bool name_next = false;  // in an object, where a member's name stands
    bool identifier = false;  // the top-level member whose value comes next is an identifier
    std::size_t between = 0;  // the first byte after the last string
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (!string_end(at)) {
            switch (c) {
                case '{':
                case '[':
                    open.push_back(c);
                    name_next = c == '{';
                    identifier = false;
                    break;
                case '}':
                case ']':
                    if (!open.empty()) open.pop_back();
                    name_next = false;
                    identifier = false;
                    break;
                case ',':
                    name_next = !open.empty() && open.back() == '{';
                    identifier = false;
                    break;
                case ':': name_next = false; break;
                default: break;
            }
            ++at;
            continue;
        }
        between_into(scope, text.substr(between, at - between), edges(between, at), out);
        std::size_t end = at + 1;
        bool crossed = false;  // a quote that ends no string: a value's, hidden with every value
        while (end < text.size() && !string_end(end)) {
            crossed = crossed || text[end] == '"';
            end += text[end] == '\\' ? 2 : 1;
        }
        end = std::min(end, text.size());
        const auto written = text.substr(at + 1, end - at - 1);
        const bool in_object = !open.empty() && open.back() == '{';
        const bool name = in_object && name_next;
        const bool top = in_object && open.size() == 1;
        out += '"';
        const bool shared = !crossed && (name || (top && identifier));
        string_into(shared ? scope.shared : scope.all, written,
                    shared && !same ? written_places(written, at + 1, raw_shared, next_shared) : written_places(written, at + 1, raw_all, next_all),
                    out);
        if (end < text.size()) out += '"';
        if (name) {
            name_next = false;
            if (top) {
                auto read = decoded(written);
                identifier = is_identifier(std::string_view{read});
                wipe(read);
            }
        } else {
            identifier = false;
        }
        at = end + 1;
        between = at;
    }
    if (between < text.size()) between_into(scope, text.substr(between), edges(between, text.size()), out);
    return out;
}

// Whether the quote at `at` is followed, after spacing, by what follows a
// string's end in a message (a separator, a bracket, or the end of the
// text; an opening bracket where a line holds one message after another):
// a quote that ends a string there is the line's own, not one a writer
// left unescaped.
bool structure_follows(std::string_view text, std::size_t at) {
    ++at;
    while (at < text.size() && is_space(text[at])) ++at;
    return at == text.size() || is_structural(text[at]);
}

// Where the strings of a line end as it is read from its start: the
// closing quote of each.
std::vector<bool> closing_quotes(std::string_view text) {
    std::vector<bool> out(text.size(), false);
    for (auto at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size()) break;
        out[end] = true;
        at = end;
    }
    return out;
}

// The quotes that end no string (true at their places; empty for none):
// those of each value whose bytes hold a quote that ends a string as the
// line is read but is followed by no structure (a writer that did not
// escape it). The line is then read with the value inside one string, and
// hidden there whole with every value. The value's quotes taken stop
// before a quote the line's structure follows (`"xa" ,` of a value `a" `,
// or the quote after `b` of `"xa"b",` of a value `a"b"`), which is a
// string's end as the line was written: taking it would read every later
// string out of step. A value's first byte is such a quote as well (a
// password pasted unescaped, `""secret"`). A quote at a value's last byte,
// one that begins a string, or one before such a stop is left to the
// line's structure: the value's bytes in the string, and those between
// strings, are hidden there (see written_places and between_into), and the
// line is read as it came.
std::vector<bool> across_quotes(const Matcher& matcher, std::string_view text) {
    std::vector<bool> ends_none;
    std::vector<bool> closing;
    for (const auto& [from, to] : hidden_places(matcher, text)) {
        if (closing.empty()) closing = closing_quotes(text);
        bool across = false;
        std::size_t stop = to;
        // (A backslash before it in the place reads it as escaped there: a
        // value's escaped form matched across the edge of an escape of the
        // line, such as the second backslash of `\\`, holds no quote.)
        for (std::size_t at = from; at < to; ++at) {
            if (text[at] != '"' || (at > from && text[at - 1] == '\\')) continue;
            if (structure_follows(text, at)) {
                stop = at;
                break;
            }
            if (closing[at] && at + 1 < to) across = true;
        }
        if (!across) continue;
        if (ends_none.empty()) ends_none.assign(text.size(), false);
        for (std::size_t at = from; at < stop; ++at)
            if (text[at] == '"' && (at > from ? text[at - 1] != '\\' : closing[at])) ends_none[at] = true;
    }
    return ends_none;
}

// The text of a whole message, or plain text when it is none. A clean line
// takes one pass over its bytes and one over its backslashes.
std::string json_text(Scope scope, std::string_view text) {
    if (scope.all.empty()) return std::string{text};
    if (!message_shaped(text)) return text_with(scope.all, text);
    std::string raw;
    const bool holds = scrub_into(scope.all, text, raw);
    if (!holds && !escapes_matter(scope.all, text)) return raw;
    if (holds && scope.all.holds_byte('"')) {
        if (const auto ends_none = across_quotes(scope.all, text); !ends_none.empty()) return message_with(scope, text, ends_none);
    }
    return message_with(scope, text);
}

// ---- parsed JSON

// A string of parsed JSON scrubbed as the plain text it is (a tool's
// output quoting JSON); none when it holds no value.
std::optional<std::string> text_replaced(const Matcher& matcher, const std::string& text) {
    if (matcher.skip(text, 0) == text.size() && !escapes_matter(matcher, text)) return std::nullopt;
    auto out = text_with(matcher, text);
    if (out == text) return std::nullopt;
    return out;
}

// A number whose text holds a value becomes a string of its text with the
// values hidden.
void number_with(Scope scope, Json& value) {
    const Matcher& shared = scope.shared;
    if (shared.empty()) return;
    std::array<char, 24> buffer{};
    std::string dumped;
    std::string_view text;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        const auto [end, error] = value.is_number_unsigned()
                                      ? std::to_chars(buffer.begin(), buffer.end(), value.get<std::uint64_t>())
                                      : std::to_chars(buffer.begin(), buffer.end(), value.get<std::int64_t>());
        text = std::string_view{buffer.data(), static_cast<std::size_t>(end - buffer.data())};
    } else {
        dumped = value.dump();
        text = dumped;
    }
    if (!replaced(shared, text)) return;
    // No number any more: a string of its text, with every value of the
    // scope hidden.
    if (auto out = replaced(scope.all, text)) value = std::move(*out);
}

// An object's member names that hold a shared value, hidden. Two names
// hidden alike would repeat a member, which the strict reader refuses: the
// later one goes.
void names_with(const Matcher& shared, Json& object) {
    if (shared.empty()) return;
    bool any = false;
    for (const auto& [name, element] : object.items())
        if (text_replaced(shared, name)) any = true;
    if (!any) return;
    Json::object_t again;
    for (auto& [name, element] : object.get_ref<Json::object_t&>()) {
        auto shown = text_replaced(shared, name);
        std::string key = shown ? std::move(*shown) : name;
        if (again.find(key) == again.end()) again.emplace(std::move(key), std::move(element));
    }
    object = std::move(again);
}

void walk(Scope scope, Json& value) {
    if (value.is_string()) {
        if (auto out = text_replaced(scope.all, value.get_ref<const std::string&>())) value = std::move(*out);
    } else if (value.is_number()) {
        number_with(scope, value);
    } else if (value.is_array()) {
        for (auto& element : value) walk(scope, element);
    } else if (value.is_object()) {
        names_with(scope.shared, value);
        for (auto& element : value) walk(scope, element);
    }
}

// Whether a top-level member of a whole message is an identifier the
// program matches it by: its scalar value keeps a session's short values.
// The strings inside an object or an array under one are text like any
// other.
bool identifies(std::string_view member, const Json& value) { return is_identifier(member) && !value.is_structured(); }

// A whole message: every string and name, a top-level identifier's scalar
// value with the shared values alone.
void walk_message(Scope scope, Json& value) {
    if (!value.is_object()) {
        walk(scope, value);
        return;
    }
    names_with(scope.shared, value);
    for (auto& [member, element] : value.items())
        walk(identifies(member, element) ? Scope{scope.shared, scope.shared} : scope, element);
}

// The chunk's text of a message or thought update, if it is one.
Json* chunk_text(Json& update, std::string_view* word = nullptr) {
    if (!update.is_object()) return nullptr;
    const auto kind = update.find("sessionUpdate");
    if (kind == update.end() || !kind->is_string()) return nullptr;
    const auto& name = kind->get_ref<const std::string&>();
    if (name != message_word && name != thought_word) return nullptr;
    const auto content = update.find("content");
    if (content == update.end() || !content->is_object()) return nullptr;
    const auto text = content->find("text");
    if (text == content->end() || !text->is_string()) return nullptr;
    if (word != nullptr) *word = name == message_word ? message_word : thought_word;
    return &*text;
}

}  // namespace

void hide(std::string_view value) { released::hide(value); }

std::uint64_t known_generation() { return released::generation(); }

OutputHold::OutputHold(std::string sid) : sid_{std::move(sid)} { released::hold(*sid_); }

OutputHold::~OutputHold() {
    if (sid_) released::release(*sid_);
}

// The text, its generation and the values it is scrubbed with come from
// one snapshot: a change made meanwhile leaves the text marked older, so it
// is scrubbed again when read.
Scrubbed scrubbed(std::string_view text) {
    const auto snapshot = released::snapshot();
    return Scrubbed{text_with(snapshot->every, text), snapshot->generation, std::string{}};
}

Scrubbed scrubbed(std::string_view sid, std::string_view text) {
    const auto snapshot = released::snapshot();
    return Scrubbed{text_with(snapshot->of(sid), text), snapshot->generation, std::string{sid}};
}

std::string Scrubbed::text() const {
    if (text_.empty()) return text_;
    const auto snapshot = released::snapshot();
    if (generation_ == snapshot->generation) return text_;
    return text_with(sid_.empty() ? snapshot->every : snapshot->of(sid_), text_);
}

std::string scrub(std::string_view text) { return text_with(released::snapshot()->every, text); }

// What comes before the hidden end is scrubbed as any text: no value that
// overlaps the end begins in it, the end's marker stands for those.
std::string scrub_cut_off(std::string_view start) {
    const auto snapshot = released::snapshot();
    const auto from = cut_hidden_from(snapshot->every, start);
    if (from == start.size()) return text_with(snapshot->every, start);
    return text_with(snapshot->every, start.substr(0, from)) + std::string{hidden_text};
}

std::string scrub(std::string_view sid, std::string_view text) { return text_with(released::snapshot()->of(sid), text); }

void scrub_strings(Json& value) {
    const auto snapshot = released::snapshot();
    walk(Scope{snapshot->every, snapshot->every}, value);
}

void scrub_strings(std::string_view sid, Json& value) {
    const auto snapshot = released::snapshot();
    walk(Scope{snapshot->of(sid), snapshot->every}, value);
}

std::string scrub_json_text(std::string_view text) {
    const auto snapshot = released::snapshot();
    return json_text(Scope{snapshot->every, snapshot->every}, text);
}

std::string scrub_json_text(std::string_view sid, std::string_view text) {
    const auto snapshot = released::snapshot();
    return json_text(Scope{snapshot->of(sid), snapshot->every}, text);
}

Json scrub_line(std::string_view sid, std::string_view kind, const Json& value, ChunkText chunk) {
    const auto snapshot = released::snapshot();
    const Scope scope{snapshot->of(sid), snapshot->every};
    Json out = value;
    if (scope.all.empty()) return out;
    bool streamed = false;
    switch (chunk) {
        case ChunkText::streamed:
            streamed = kind == "update" && chunk_text(out) != nullptr;
            break;
        case ChunkText::stored:
            break;
    }
    if (!streamed) {
        walk_message(scope, out);
        return out;
    }
    // Its stream let the chunk's text show; scrubbed again, a value that
    // joins with the marker would be hidden twice. The names are hidden
    // first: a name hidden makes its object again.
    names_with(scope.shared, out);
    if (const auto content = out.find("content"); content != out.end() && content->is_object())
        names_with(scope.shared, *content);
    const Json* text = chunk_text(out);
    for (auto& [member, element] : out.items()) {
        if (identifies(member, element)) {
            walk(Scope{scope.shared, scope.shared}, element);
        } else if (text == nullptr || member != "content") {
            walk(scope, element);
        } else {
            for (auto& [inner, part] : element.items())
                if (&part != text) walk(scope, part);
        }
    }
    return out;
}

Streams::Streams(std::string sid) : sid_{std::move(sid)} {
    message_.snapshot = released::snapshot();
    thought_.snapshot = message_.snapshot;
}

Streams::~Streams() = default;

const Matcher& Streams::matcher(Stream& stream, std::string& out) {
    auto now = released::snapshot();
    if (now->generation != stream.snapshot->generation) {
        stream.snapshot = std::move(now);
        if (stream.scan.holds()) stream.scan.rematch(stream.snapshot->of(sid_), out);
    }
    return stream.snapshot->of(sid_);
}

Json Streams::update(Json update) {
    Json out = std::move(update);
    std::string_view word;
    Json* text = chunk_text(out, &word);
    if (text == nullptr) return out;
    Stream& stream = word == message_word ? message_ : thought_;
    std::string shown;
    shown.reserve(text->get_ref<const std::string&>().size());
    const Matcher& current = matcher(stream, shown);
    stream.scan.feed(current, text->get_ref<const std::string&>(), shown);
    *text = std::move(shown);
    return out;
}

std::vector<Json> Streams::turn_end() {
    std::vector<Json> lines;
    for (const auto word : {message_word, thought_word}) {
        Stream& stream = word == message_word ? message_ : thought_;
        std::string shown;
        const Matcher& current = matcher(stream, shown);
        stream.scan.turn_end(current, shown);
        if (shown.empty()) continue;
        lines.push_back(Json{{"sessionUpdate", word}, {"content", {{"type", "text"}, {"text", std::move(shown)}}}});
    }
    return lines;
}

}  // namespace corvane::agents::local_secrets
