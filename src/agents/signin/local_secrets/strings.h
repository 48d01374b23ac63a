#pragma once

// Where the strings of a text stand, and what its escapes read as. A text
// is read for its strings by many steps (what a string holds, where a
// string goes on past a marker, what a cut keeps); each asks `Strings`,
// which finds every string's end in one pass over the text's quotes and
// backslashes, so that no step walks a string again from each of its
// quotes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace corvane::agents::local_secrets {

// What a backslash at a place of a text stands for: an escape of JSON
// text, or (`length` 1) the backslash itself, an escape no reader takes.
struct Escape {
    std::size_t length = 1;  // bytes of the text it takes
    std::array<char, 4> bytes{'\\'};
    std::size_t count = 1;
};

// How a reader writes a lone surrogate's escape: as the three bytes its
// number gives (one that keeps it), or as U+FFFD (one that replaces it).
// Readers do both, so a text holding one is read both ways.
enum class Lone : bool { kept, replaced };

[[nodiscard]] std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at);
// A code point as UTF-8 in `out`, its byte count returned; a lone
// surrogate takes the three bytes its number gives.
std::size_t utf8(std::uint32_t code, std::array<char, 4>& out);
[[nodiscard]] Escape escape_at(std::string_view text, std::size_t at, Lone lone = Lone::kept);

// The strings of a text read from its quotes of one kind (`"`, or `'` in
// plain text, which quotes as often): a string's text begins after a quote
// and a reader stops at the next quote of its kind that no escape takes,
// at an escape no reader takes, or at the text's end.
class Strings {
public:
    // One string read from a quote on: its text is [from, stop).
    struct Run {
        std::size_t from;
        std::size_t stop;
    };

    Strings(std::string_view text, char quote);

    // Where a reader stops reading a string whose text begins at `from`.
    [[nodiscard]] std::size_t stop(std::size_t from) const;
    // The strings read one after another from the first quote on: a
    // closing quote opens the next string, and past an escape no reader
    // takes the next quote does. A string read from any quote inside one
    // of them is read in step with it (a quote inside a string is one an
    // escape took, and the place after it is an escape's edge), so these
    // are every string a reader reads from any quote, each once.
    [[nodiscard]] const std::vector<Run>& runs() const { return runs_; }
    // Whether the string `run` reads on to the text's end: it has no end
    // of its own, or it stops at an escape the text's end cut short.
    [[nodiscard]] bool open_at_end(const Run& run) const;

private:
    std::string_view text_;
    // The places of the quotes and backslashes, in order, and where a
    // reader reading from each stops.
    std::vector<std::size_t> marks_;
    std::vector<std::size_t> stops_;
    std::vector<Run> runs_;
};

}  // namespace corvane::agents::local_secrets
