#pragma once

// Every known value found in one pass over a text, whatever their number:
// an Aho-Corasick automaton over the values' bytes, and a scan whose state
// is the text held back because it may still begin a value. A scan hides
// every byte that lies inside a value (but a start a turn's end showed,
// too short to tell), and writes one "[secret hidden]" for each run of
// values that overlap within a turn: a value that begins inside a marker
// extends that marker to its end, so no part of it shows beside the
// marker. Values side by side keep a marker each. The automaton keeps the
// values' bytes in blocks it wipes when it frees them (when it goes, and as
// it is built); a scan's held text is wiped the same way.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/signin/local_secrets/secret_text.h"

namespace corvane::agents::local_secrets {

inline constexpr std::string_view hidden_text = "[secret hidden]";

class Matcher {
public:
    using State = std::uint32_t;
    static constexpr State root = 0;

    Matcher();  // knows no value
    // Empty values are skipped; duplicates are one value.
    explicit Matcher(const std::vector<std::string_view>& values);
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;
    Matcher(Matcher&&) noexcept = default;
    Matcher& operator=(Matcher&&) noexcept = default;
    ~Matcher();

    [[nodiscard]] bool empty() const { return nodes_.size() == 1; }
    [[nodiscard]] State next(State state, unsigned char byte) const;
    // How many bytes of the text the state stands for.
    [[nodiscard]] std::size_t depth(State state) const { return nodes_[state].depth; }
    // The length of the longest value the text ends with, 0 for none.
    [[nodiscard]] std::size_t match(State state) const { return nodes_[state].match; }
    // The state of the longest text the state's ends with that more text
    // may still make a longer value of (itself when it may); the root for
    // none.
    [[nodiscard]] State growing(State state) const { return nodes_[state].growing; }
    // The state of the longest text shorter than the state's that it ends with.
    [[nodiscard]] State failure(State state) const { return nodes_[state].failure; }
    // The first place at or after `from` where a value may begin (a value
    // of the first two bytes there, or a last byte that may begin one);
    // the text's size for none.
    [[nodiscard]] std::size_t skip(std::string_view text, std::size_t from) const;
    // Whether some value holds the byte anywhere in it.
    [[nodiscard]] bool holds_byte(unsigned char byte) const { return bytes_[byte]; }

private:
    struct Edge {
        unsigned char byte;
        State to;
    };
    struct Node {
        std::uint32_t first_edge = 0;  // into edges_
        std::uint32_t edge_count = 0;
        State failure = root;
        std::uint32_t depth = 0;
        std::uint32_t match = 0;
        State growing = root;
    };
    template <typename T>
    using Wiped = std::vector<T, WipingAllocator<T>>;
    std::vector<Node> nodes_;
    Wiped<Edge> edges_;  // each node's edges together, by byte
    State from_root_[256] = {};
    // What `skip` looks at: the first byte of a value, its first two, and a
    // hash of its first four (a value of fewer bytes is found by its pair
    // alone).
    std::bitset<256> first_;
    std::bitset<256> bytes_;  // every byte of every value
    std::bitset<65536> pairs_;        // first byte << 8 | second byte
    std::bitset<65536> short_pairs_;  // the pairs of values under four bytes
    std::bitset<65536> quads_;
    // The distinct first pairs while they are few, compared sixteen places
    // at a time; empty when there are more.
    Wiped<std::pair<unsigned char, unsigned char>> few_pairs_;
    struct alignas(16) PairBlock : std::array<unsigned char, 16> {};
    Wiped<PairBlock> pair_blocks_;

    [[nodiscard]] bool may_begin_at(std::string_view text, std::size_t at) const;
    [[nodiscard]] std::size_t skip_from(std::string_view text, std::size_t from) const;
};

// The state of one text scanned in pieces: what is held back (from the
// earliest place a value may still grow from, or the first byte not yet
// shown), where it stands in the automaton, the longest value found
// beginning at each held byte, and the marker shown last with the bytes it
// stands for so far. Every byte is shown once, as itself or under a marker,
// in order; a byte is shown as itself only once no value can take it in.
// Each byte is looked at a bounded number of times, however the values
// nest in one another.
class Scan {
public:
    Scan() = default;
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan();

    // Appends to `out` what `text` lets show now.
    void feed(const Matcher& matcher, std::string_view text, std::string& out);
    // The text ended: the rest, resolved, appended to `out`.
    void finish(std::string& out);
    // A turn ended, the text goes on: every byte held is shown now, as if
    // the text ended here, but for the first place whose rest is a start
    // of a value long enough to tell (see `may_begin_value`): from there on
    // the held text is under a marker. What a turn's end showed stays
    // shown, and what it printed stands for no later byte: a value that
    // began before it (in bytes it showed whole, or under its marker, the
    // rest of a start it hid included) hides the bytes after it under a
    // new marker printed where they stand.
    void turn_end(const Matcher& matcher, std::string& out);
    // The values changed: the held text is scanned again with `matcher`.
    void rematch(const Matcher& matcher, std::string& out);
    // How many markers this scan has written.
    [[nodiscard]] std::size_t hidden() const { return hidden_; }
    // Whether text is held, or a value may still grow from shown bytes:
    // the state belongs to the automaton it was scanned with.
    [[nodiscard]] bool holds() const { return front_ < held_.size() || state_ != Matcher::root; }
    // Where the marker the text shown so far ends under begins, in the
    // whole text; none when its last byte was shown whole.
    [[nodiscard]] std::optional<std::uint64_t> ends_hidden_from() const;
    // Each marker written from now on noted in `places`: the place in the
    // whole text scanned of the first byte it stands for and of the byte
    // after its last, as far as it is extended.
    void note_places(std::vector<std::pair<std::uint64_t, std::uint64_t>>* places) { places_ = places; }

private:
    void step(const Matcher& matcher, char byte, std::string& out);
    // A value found in held_[from, to).
    void found(std::size_t from, std::size_t to);
    // Shows what no later text can change.
    void settle(const Matcher& matcher, std::string& out);
    // Shows every held byte, as if the text ended.
    void show_all(std::string& out);
    // Whether the byte before front_ was shown under the last marker.
    [[nodiscard]] bool after_marker() const;
    // Appends the bytes passed since the last marker.
    void flush(std::string& out);
    // Frees the bytes no value may still take in.
    void compact(const Matcher& matcher);
    // Prints a marker for the places [from, to) of the whole text, and
    // makes it the last one.
    void open_marker(std::uint64_t from, std::uint64_t to, std::string& out);
    // The last marker stands for the places up to `to` too.
    void extend_marker(std::uint64_t to);

    WipedString held_;                    // from front_ on, not yet shown
    std::vector<std::uint32_t> longest_;  // for each byte of held_
    std::size_t front_ = 0;
    std::size_t run_ = 0;       // the first shown byte of held_ not yet written
    std::uint64_t start_ = 0;   // the place of held_[0] in the whole text
    Matcher::State state_ = Matcher::root;
    // The places the last marker stands for so far, in the whole text.
    std::uint64_t marked_from_ = 0;
    std::uint64_t marked_to_ = 0;
    // Whether a value may still extend the last marker: not once a turn's
    // end printed it.
    bool marker_open_ = false;
    std::size_t hidden_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>>* places_ = nullptr;
};

// `text` held back at a turn's end that may be the start of a value: at
// least 4 bytes past the public prefix a vendor begins its tokens with
// (ours, "sk-ant-oat01-", and the common ones), or 4 bytes without one.
[[nodiscard]] bool may_begin_value(std::string_view text);

// Where the marker begins that a turn's end shows `text` ending under (a
// value at its end, or a start of one long enough to tell, with the
// values it overlaps); the text's size when its last byte shows whole.
[[nodiscard]] std::size_t hidden_end(const Matcher& matcher, std::string_view text);

// The bytes this thread's scans for a value's start and walks along a
// string have looked at so far, counted by `looked_at`: a test shows what
// a text costs by counting them.
[[nodiscard]] std::uint64_t bytes_looked_at();
void looked_at(std::size_t bytes);

// One pass over `text`, written to `out`; answers whether a value occurred.
bool scrub_into(const Matcher& matcher, std::string_view text, std::string& out);
// Where one pass over `text` puts its markers: for each, the place of the
// first byte it stands for and of the byte after its last, in order.
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> hidden_places(const Matcher& matcher, std::string_view text);
// One pass over `text`: none when no value occurs in it.
[[nodiscard]] std::optional<std::string> replaced(const Matcher& matcher, std::string_view text);

}  // namespace corvane::agents::local_secrets
