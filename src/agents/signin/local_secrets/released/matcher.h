#pragma once

// Every known value found in one pass over a text, whatever their number:
// an Aho-Corasick automaton over the values' bytes, and a scan whose state
// is the text held back because it may still begin a value. A scan replaces
// each value by "[secret hidden]", leftmost first and, of the values
// beginning at one place, the longest. The automaton keeps the values'
// bytes, and wipes them when it goes.

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // Whether no value goes on past the state's text.
    [[nodiscard]] bool leaf(State state) const { return nodes_[state].edge_count == 0; }
    // The first place at or after `from` where a value may begin (a value
    // of the first two bytes there, or a last byte that may begin one);
    // the text's size for none.
    [[nodiscard]] std::size_t skip(std::string_view text, std::size_t from) const;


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
    };
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;  // each node's edges together, by byte
    State from_root_[256] = {};
    // What `skip` looks at: the first byte of a value, its first two, and a
    // hash of its first four (a value of fewer bytes is found by its pair
    // alone).
    std::bitset<256> first_;
    std::bitset<65536> pairs_;        // first byte << 8 | second byte
    std::bitset<65536> short_pairs_;  // the pairs of values under four bytes
    std::bitset<65536> quads_;
    // The distinct first pairs while they are few, compared sixteen places
    // at a time; empty when there are more.
    std::vector<std::pair<unsigned char, unsigned char>> few_pairs_;
    struct alignas(16) PairBlock : std::array<unsigned char, 16> {};
    std::vector<PairBlock> pair_blocks_;

    [[nodiscard]] bool may_begin_at(std::string_view text, std::size_t at) const;
    // The places of the sixteen from `bytes` where a first pair stands, one bit each.
    [[nodiscard]] std::uint64_t block_hits(const char* bytes) const;
};

// The state of one text scanned in pieces: what is held back, where it
// stands in the automaton, the value found that a longer or earlier one in
// progress may still take over, and the start of the held text already
// shown at a turn's end (as itself or as the marker).
class Scan {
public:
    Scan() = default;
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    ~Scan();

    // Appends to `out` what `text` lets show now.
    void feed(const Matcher& matcher, std::string_view text, std::string& out);
    // The text ended: the rest, resolved, appended to `out`.
    void finish(const Matcher& matcher, std::string& out);
    // A turn ended, the text goes on: what is held is shown now, whole when
    // it cannot begin a value, as the marker when it may. Either way it is
    // remembered, so a value it turns out to begin stays hidden.
    void turn_end(const Matcher& matcher, std::string& out);
    // The values changed: the held text is scanned again with `matcher`.
    void rematch(const Matcher& matcher, std::string& out);
    // How many markers this scan has written.
    [[nodiscard]] std::size_t hidden() const { return hidden_; }
    [[nodiscard]] bool holds() const { return !held_.empty(); }

private:
    struct Found {
        std::size_t start;
        std::size_t length;
    };
    void step(const Matcher& matcher, char byte, std::string& out);
    void resolve(const Matcher& matcher, std::string& out);
    // Scans `text` (held text taken over, wiped after) again from the
    // automaton's root; what a turn's end showed of it stays shown.
    void rescan(const Matcher& matcher, std::string text, std::string& out);
    void pass(std::size_t count, std::string& out);
    void drop(std::size_t count);
    void marker(std::string& out);
    [[nodiscard]] std::string take_held();

    std::string held_;
    Matcher::State state_ = Matcher::root;
    std::optional<Found> found_;
    std::size_t shown_ = 0;  // leading bytes of held_ already shown at a turn's end
    bool shown_hidden_ = false;  // and shown as the marker, which stands for all of them
    std::size_t hidden_ = 0;
};

// `text` held back at a turn's end that may be the start of a value: at
// least 4 bytes past the public prefix a vendor begins its tokens with
// (ours, "sk-ant-oat01-", and the common ones), or 4 bytes without one.
[[nodiscard]] bool may_begin_value(std::string_view text);

// One pass over `text`, written to `out`; answers whether a value occurred.
bool scrub_into(const Matcher& matcher, std::string_view text, std::string& out);
// One pass over `text`: none when no value occurs in it.
[[nodiscard]] std::optional<std::string> replaced(const Matcher& matcher, std::string_view text);

}  // namespace corvane::agents::local_secrets
