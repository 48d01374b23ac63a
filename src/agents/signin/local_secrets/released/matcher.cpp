#include "agents/signin/local_secrets/released/matcher.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <span>
#include <utility>

#include "agents/signin/local_secrets/secret_text.h"

namespace corvane::agents::local_secrets {

namespace {

// The public starts of tokens: what follows them is the secret.
constexpr std::string_view public_prefixes[] = {"sk-ant-oat01-", "sk-ant-api03-", "github_pat_", "ghp_", "gho_",
                                                "ghs_",          "ghu_",          "ya29.",       "xoxb-", "xoxp-"};
constexpr std::size_t secret_start_bytes = 4;
// A UTF-8 character's bytes after its first.
constexpr std::size_t most_continuation_bytes = 3;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t pair_of(unsigned char first, unsigned char second) { return (std::size_t{first} << 8) | second; }

// Sixteen bytes compared at once (SSE2 on x86-64, NEON on arm64).
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t few_pairs_limit = 16;
// Blocks looked at side by side in one step of `skip`.
constexpr std::size_t blocks_at_once = 4;

std::size_t quad_of(const char* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return (word * 2654435761U) >> 16;
}

Block block_at(const char* bytes) {
    Block block;
    std::memcpy(&block, bytes, sizeof(Block));
    return block;
}

// 0xFF at each place where `first` stands in `here` and `second` in
// `next`, the bytes one further on; 0 elsewhere. (Kept as bytes, not as a
// comparison's mask: or-ing masks, GCC 12 spends three more instructions.)
Block pair_at(Block here, Block next, Block first, Block second) {
    return reinterpret_cast<Block>((here == first) & (next == second));
}

// The places of a mask (each byte 0 or 0xFF) that are set, one bit each.
std::uint64_t places_of(Block mask) {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof(halves));
    std::uint64_t places = 0;
    for (std::size_t half = 0; half < 2; ++half)
        for (std::uint64_t bits = halves[half]; bits != 0; bits &= bits - 1)
            places |= std::uint64_t{1} << (half * 8 + static_cast<std::size_t>(__builtin_ctzll(bits)) / 8);
    return places;
}

bool none_set(Block mask) {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof(halves));
    return (halves[0] | halves[1]) == 0;
}

// Appends `bytes` to `out`. A copy of some KiB goes to the processor's
// string move, which on some processors (AMD's, through glibc 2.36's copy)
// runs ten times slower when each byte lands 1 to 63 bytes further into
// its 4 KiB page than where it is read from; which case a call meets
// depends only on where the two buffers happen to lie. There the bytes go
// in pieces the library copies with vector moves instead, called through a
// pointer so that the compiler does not put a string move of its own in
// the call's place; elsewhere in one copy.
void append_bytes(std::string& out, std::string_view bytes) {
    constexpr std::size_t piece = 1024;
    constexpr std::uintptr_t page = 4096;
    constexpr std::uintptr_t near = 64;
    static void* (*const volatile copy)(void*, const void*, std::size_t) = ::memcpy;
    if (bytes.size() <= piece) {
        out.append(bytes);
        return;
    }
    out.reserve(out.size() + bytes.size());
    const auto distance = (reinterpret_cast<std::uintptr_t>(out.data() + out.size()) - reinterpret_cast<std::uintptr_t>(bytes.data())) % page;
    if (distance == 0 || distance >= near) {
        out.append(bytes);
        return;
    }
    out.resize_and_overwrite(out.size() + bytes.size(), [&](char* data, std::size_t size) {
        char* to = data + size - bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += piece) copy(to + at, bytes.data() + at, std::min(piece, bytes.size() - at));
        return size;
    });
}

thread_local std::uint64_t looked_at_count = 0;

}  // namespace

std::uint64_t bytes_looked_at() { return looked_at_count; }

void looked_at(std::size_t bytes) { looked_at_count += bytes; }

Matcher::Matcher() : nodes_(1) {}

Matcher::Matcher(const std::vector<std::string_view>& values) : nodes_(1) {
    // The trie first, each node's edges in a list of its own.
    std::vector<Wiped<Edge>> children(1);
    bool many_pairs = false;
    for (const auto value : values) {
        if (value.empty()) continue;
        State at = root;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            bytes_.set(byte);
            auto& edges = children[at];
            const auto found = std::ranges::find(edges, byte, &Edge::byte);
            if (found != edges.end()) {
                at = found->to;
                continue;
            }
            const auto next = static_cast<State>(nodes_.size());
            nodes_.push_back(Node{.depth = nodes_[at].depth + 1});
            children[at].push_back(Edge{.byte = byte, .to = next});
            children.emplace_back();
            at = next;
        }
        nodes_[at].match = static_cast<std::uint32_t>(value.size());
        const auto first = static_cast<unsigned char>(value[0]);
        first_.set(first);
        if (value.size() == 1) {
            for (std::size_t second = 0; second < 256; ++second) {
                pairs_.set(pair_of(first, static_cast<unsigned char>(second)));
                short_pairs_.set(pair_of(first, static_cast<unsigned char>(second)));
            }
        } else {
            const auto pair = pair_of(first, static_cast<unsigned char>(value[1]));
            pairs_.set(pair);
            if (value.size() < 4)
                short_pairs_.set(pair);
            else
                quads_.set(quad_of(value.data()));
            const std::pair bytes{first, static_cast<unsigned char>(value[1])};
            if (std::ranges::find(few_pairs_, bytes) == few_pairs_.end()) few_pairs_.push_back(bytes);
        }
        if (value.size() == 1 || few_pairs_.size() > few_pairs_limit) many_pairs = true;
    }
    if (many_pairs) few_pairs_.clear();
    // Each pair's bytes repeated across a block, first then second.
    for (const auto& [first, second] : few_pairs_) {
        pair_blocks_.emplace_back();
        pair_blocks_.back().fill(first);
        pair_blocks_.emplace_back();
        pair_blocks_.back().fill(second);
    }
    edges_.reserve(nodes_.size());
    for (State at = 0; at < nodes_.size(); ++at) {
        auto& edges = children[at];
        std::ranges::sort(edges, {}, &Edge::byte);
        nodes_[at].first_edge = static_cast<std::uint32_t>(edges_.size());
        nodes_[at].edge_count = static_cast<std::uint32_t>(edges.size());
        edges_.insert(edges_.end(), edges.begin(), edges.end());
        if (!edges.empty()) ::explicit_bzero(edges.data(), edges.size() * sizeof(Edge));
    }
    for (const auto& edge : std::span{edges_}.subspan(nodes_[root].first_edge, nodes_[root].edge_count))
        from_root_[edge.byte] = edge.to;

    // Failure links breadth first; a node's match is its own value or the
    // longest one its failure's text ends with, and what may still grow is
    // its own text or what may grow of its failure's.
    std::deque<State> queue;
    for (const auto& edge : std::span{edges_}.subspan(nodes_[root].first_edge, nodes_[root].edge_count)) {
        if (nodes_[edge.to].edge_count > 0) nodes_[edge.to].growing = edge.to;
        queue.push_back(edge.to);
    }
    while (!queue.empty()) {
        const State at = queue.front();
        queue.pop_front();
        const Node node = nodes_[at];
        for (const auto& edge : std::span{edges_}.subspan(node.first_edge, node.edge_count)) {
            auto& child = nodes_[edge.to];
            child.failure = at == root ? root : next(node.failure, edge.byte);
            if (child.match == 0) child.match = nodes_[child.failure].match;
            child.growing = child.edge_count > 0 ? edge.to : nodes_[child.failure].growing;
            queue.push_back(edge.to);
        }
    }
}

Matcher::~Matcher() {
    for (auto& block : pair_blocks_) block.fill(0);
    for (auto& pair : few_pairs_) pair = {};
    if (!edges_.empty()) ::explicit_bzero(edges_.data(), edges_.size() * sizeof(Edge));
    ::explicit_bzero(from_root_, sizeof(from_root_));
    first_.reset();
    bytes_.reset();
    pairs_.reset();
    short_pairs_.reset();
    quads_.reset();
}

Matcher::State Matcher::next(State state, unsigned char byte) const {
    for (;;) {
        if (state == root) return from_root_[byte];
        const Node& node = nodes_[state];
        const auto* first = edges_.data() + node.first_edge;
        const auto* last = first + node.edge_count;
        const auto* found = std::lower_bound(first, last, byte, [](const Edge& edge, unsigned char b) { return edge.byte < b; });
        if (found != last && found->byte == byte) return found->to;
        state = node.failure;
    }
}

bool Matcher::may_begin_at(std::string_view text, std::size_t at) const {
    const auto pair = pair_of(static_cast<unsigned char>(text[at]), static_cast<unsigned char>(text[at + 1]));
    if (!pairs_[pair]) return false;
    // Near the end four bytes are not there to look at: the pair decides.
    return short_pairs_[pair] || at + 4 > text.size() || quads_[quad_of(text.data() + at)];
}

std::size_t Matcher::skip(std::string_view text, std::size_t from) const {
    const std::size_t found = skip_from(text, from);
    if (found > from) looked_at(found - from);
    return found;
}

std::size_t Matcher::skip_from(std::string_view text, std::size_t from) const {
    const std::size_t size = text.size();
    if (from >= size) return size;
    std::size_t at = from;
    if (!pair_blocks_.empty()) {
        const auto* pairs = reinterpret_cast<const Block*>(pair_blocks_.data());
        const std::size_t count = pair_blocks_.size() / 2;
        const char* bytes = text.data();
        // Four blocks at a time: each pair's bytes are loaded once for the
        // four and compared with each side by side, and one test clears all
        // four, so that a pair more costs a few compares per block rather
        // than a wait on the one before it.
        constexpr std::size_t stride = blocks_at_once * sizeof(Block);
        for (; at + stride + 1 <= size; at += stride) {
            const char* here = bytes + at;
            const Block here0 = block_at(here);
            const Block here1 = block_at(here + sizeof(Block));
            const Block here2 = block_at(here + 2 * sizeof(Block));
            const Block here3 = block_at(here + 3 * sizeof(Block));
            const Block next0 = block_at(here + 1);
            const Block next1 = block_at(here + sizeof(Block) + 1);
            const Block next2 = block_at(here + 2 * sizeof(Block) + 1);
            const Block next3 = block_at(here + 3 * sizeof(Block) + 1);
            Block hit[blocks_at_once] = {};
            for (std::size_t i = 0; i < count; ++i) {
                const Block first = pairs[2 * i];
                const Block second = pairs[2 * i + 1];
                hit[0] |= pair_at(here0, next0, first, second);
                hit[1] |= pair_at(here1, next1, first, second);
                hit[2] |= pair_at(here2, next2, first, second);
                hit[3] |= pair_at(here3, next3, first, second);
            }
            if (none_set((hit[0] | hit[1]) | (hit[2] | hit[3]))) continue;
            for (std::size_t block = 0; block < blocks_at_once; ++block) {
                for (auto places = places_of(hit[block]); places != 0; places &= places - 1) {
                    const std::size_t place = at + block * sizeof(Block) + static_cast<std::size_t>(__builtin_ctzll(places));
                    if (may_begin_at(text, place)) return place;
                }
            }
        }
        for (; at + sizeof(Block) + 1 <= size; at += sizeof(Block)) {
            const Block here = block_at(bytes + at);
            const Block next = block_at(bytes + at + 1);
            Block hit{};
            for (std::size_t i = 0; i < count; ++i) hit |= pair_at(here, next, pairs[2 * i], pairs[2 * i + 1]);
            for (auto places = places_of(hit); places != 0; places &= places - 1) {
                const std::size_t place = at + static_cast<std::size_t>(__builtin_ctzll(places));
                if (may_begin_at(text, place)) return place;
            }
        }
    }
    for (; at + 1 < size; ++at)
        if (may_begin_at(text, at)) return at;
    if (!first_[static_cast<unsigned char>(text[at])]) return size;
    return at;
}

Scan::~Scan() { wipe(held_); }

void Scan::open_marker(std::uint64_t from, std::uint64_t to, std::string& out) {
    flush(out);
    out.append(hidden_text);
    ++hidden_;
    marked_from_ = from;
    marked_to_ = to;
    marker_open_ = true;
    if (places_ != nullptr) places_->emplace_back(from, to);
}

void Scan::extend_marker(std::uint64_t to) {
    if (to <= marked_to_) return;
    marked_to_ = to;
    if (places_ != nullptr) places_->back().second = to;
}

bool Scan::after_marker() const {
    const std::uint64_t place = start_ + front_;
    return marked_from_ < place && place <= marked_to_;
}

void Scan::flush(std::string& out) {
    if (front_ > run_) append_bytes(out, std::string_view{held_}.substr(run_, front_ - run_));
    run_ = front_;
}

void Scan::found(std::size_t from, std::size_t to) {
    if (from >= front_) {
        longest_[from] = std::max(longest_[from], static_cast<std::uint32_t>(to - from));
        return;
    }
    if (to <= front_) return;
    // A value that began in bytes already shown: it takes in the last
    // marker's bytes and goes on under it, or, past bytes shown whole or a
    // marker a turn's end printed, hides the rest under a marker of its
    // own where that rest begins.
    if (marker_open_ && after_marker()) {
        extend_marker(start_ + to);
    } else {
        longest_[front_] = std::max(longest_[front_], static_cast<std::uint32_t>(to - front_));
    }
}

void Scan::step(const Matcher& matcher, char byte, std::string& out) {
    held_.push_back(byte);
    longest_.push_back(0);
    state_ = matcher.next(state_, static_cast<unsigned char>(byte));
    // The longest value the text ends with stands for every shorter one
    // ending here: each lies inside it.
    if (const std::size_t length = matcher.match(state_); length > 0) found(held_.size() - length, held_.size());
    settle(matcher, out);
}

void Scan::settle(const Matcher& matcher, std::string& out) {
    // Where the longest text that may still grow into a value begins: no
    // value found later begins before it.
    const std::size_t growing = held_.size() - matcher.depth(matcher.growing(state_));
    while (front_ < held_.size()) {
        const std::uint64_t place = start_ + front_;
        if (place < marked_to_) {
            // Under the marker: a value beginning here extends it.
            extend_marker(place + longest_[front_]);
            run_ = ++front_;
            continue;
        }
        if (longest_[front_] > 0) {
            // A value begins here: its own marker, unless one growing from
            // under the last marker may still join the two.
            if (marker_open_ && after_marker() && growing < front_) return;
            open_marker(place, place + longest_[front_], out);
            run_ = ++front_;
            continue;
        }
        if (front_ >= growing) return;
        ++front_;
    }
}

void Scan::show_all(std::string& out) {
    while (front_ < held_.size()) {
        const std::uint64_t place = start_ + front_;
        if (place < marked_to_) {
            extend_marker(place + longest_[front_]);
        } else if (longest_[front_] > 0) {
            open_marker(place, place + longest_[front_], out);
        } else {
            ++front_;
            continue;
        }
        run_ = ++front_;
    }
    flush(out);
}

void Scan::compact(const Matcher& matcher) {
    const std::size_t growing = held_.size() - matcher.depth(matcher.growing(state_));
    const std::size_t keep = std::min(run_, growing);
    if (keep == 0) return;
    const std::size_t before = held_.size();
    held_.erase(0, keep);
    // The bytes the erase moved stay in the buffer past its end.
    ::explicit_bzero(held_.data() + held_.size(), before - held_.size());
    longest_.erase(longest_.begin(), longest_.begin() + static_cast<std::ptrdiff_t>(keep));
    start_ += keep;
    front_ -= keep;
    run_ -= keep;
}

void Scan::feed(const Matcher& matcher, std::string_view text, std::string& out) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!holds()) {
            auto next = matcher.skip(text, at);
            // A value may begin inside a character: the character is held
            // whole with it (its continuation bytes are three at most).
            for (std::size_t back = 0;
                 back < most_continuation_bytes && next > at && next < text.size() && continuation(text[next]); ++back)
                --next;
            if (next > at) {
                flush(out);
                compact(matcher);
                append_bytes(out, text.substr(at, next - at));
                start_ += next - at;
                at = next;
                if (at == text.size()) break;
            }
        }
        step(matcher, text[at], out);
        ++at;
    }
    // A chunk's text stays whole characters: one the held text begins
    // inside is held whole, to be judged with the values known when it
    // shows.
    while (front_ > run_ && front_ < held_.size() && continuation(held_[front_])) --front_;
    flush(out);
    compact(matcher);
}

void Scan::finish(std::string& out) {
    show_all(out);
    wipe(held_);
    held_.clear();
    longest_.clear();
    start_ += front_;
    front_ = 0;
    run_ = 0;
    state_ = Matcher::root;
    marker_open_ = false;
}

void Scan::turn_end(const Matcher& matcher, std::string& out) {
    const std::size_t end = held_.size();
    // The first place whose rest is a start of a value long enough to
    // tell: from there on, the marker. The automaton's state and its
    // failures are the rests that are starts, longest first.
    for (auto suffix = state_; suffix != Matcher::root; suffix = matcher.failure(suffix)) {
        const std::size_t length = matcher.depth(suffix);
        if (length > end) continue;  // a whole value, found already
        if (may_begin_value(std::string_view{held_}.substr(end - length))) {
            found(end - length, end);
            break;
        }
    }
    show_all(out);
    // What the turn's end printed stands for no later byte: a value going
    // on past it is hidden from there under a marker of its own.
    marker_open_ = false;
    compact(matcher);
}

void Scan::rematch(const Matcher& matcher, std::string& out) {
    // Bytes shown stay as they were shown; the rest, and the values that
    // may grow from shown bytes into it, are looked for again (the front
    // stays, so a value found wholly in shown bytes is passed by).
    flush(out);
    WipedString held{std::string_view{held_}};
    wipe(held_);
    held_.clear();
    longest_.clear();
    state_ = Matcher::root;
    for (const char byte : held) step(matcher, byte, out);
    wipe(held);
    flush(out);
    compact(matcher);
}

bool may_begin_value(std::string_view text) {
    std::size_t past = text.size();
    for (const auto prefix : public_prefixes) {
        if (prefix.starts_with(text)) return false;
        if (text.starts_with(prefix)) past = std::min(past, text.size() - prefix.size());
    }
    return past >= secret_start_bytes;
}

std::optional<std::uint64_t> Scan::ends_hidden_from() const {
    if (!after_marker()) return std::nullopt;
    return marked_from_;
}

std::size_t hidden_end(const Matcher& matcher, std::string_view text) {
    Scan scan;
    std::string shown;
    scan.feed(matcher, text, shown);
    scan.turn_end(matcher, shown);
    wipe(shown);
    const auto from = scan.ends_hidden_from();
    return from ? static_cast<std::size_t>(*from) : text.size();
}

bool scrub_into(const Matcher& matcher, std::string_view text, std::string& out) {
    const auto first = matcher.skip(text, 0);
    out.reserve(out.size() + text.size());
    append_bytes(out, text.substr(0, first));
    if (first == text.size()) return false;
    Scan scan;
    scan.feed(matcher, text.substr(first), out);
    scan.finish(out);
    return scan.hidden() > 0;
}

std::vector<std::pair<std::size_t, std::size_t>> hidden_places(const Matcher& matcher, std::string_view text) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> noted;
    if (matcher.skip(text, 0) == text.size()) return {};
    Scan scan;
    scan.note_places(&noted);
    std::string out;
    scan.feed(matcher, text, out);
    scan.finish(out);
    std::vector<std::pair<std::size_t, std::size_t>> places;
    places.reserve(noted.size());
    for (const auto& [from, to] : noted) places.emplace_back(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    return places;
}

std::optional<std::string> replaced(const Matcher& matcher, std::string_view text) {
    if (matcher.skip(text, 0) == text.size()) return std::nullopt;
    std::string out;
    if (!scrub_into(matcher, text, out)) return std::nullopt;
    return out;
}

}  // namespace corvane::agents::local_secrets
