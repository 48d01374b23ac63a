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

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t pair_of(unsigned char first, unsigned char second) { return (std::size_t{first} << 8) | second; }

// Sixteen bytes compared at once (SSE2 on x86-64, NEON on arm64).
using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));
constexpr std::size_t few_pairs_limit = 16;

std::size_t quad_of(const char* bytes) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes, sizeof(word));
    return (word * 2654435761U) >> 16;
}

}  // namespace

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
        nodes_[at].matched = at;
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
    // longest one its failure's text ends with.
    std::deque<State> queue;
    for (const auto& edge : std::span{edges_}.subspan(nodes_[root].first_edge, nodes_[root].edge_count))
        queue.push_back(edge.to);
    while (!queue.empty()) {
        const State at = queue.front();
        queue.pop_front();
        const Node node = nodes_[at];
        for (const auto& edge : std::span{edges_}.subspan(node.first_edge, node.edge_count)) {
            auto& child = nodes_[edge.to];
            child.failure = at == root ? root : next(node.failure, edge.byte);
            if (child.match == 0) {
                child.match = nodes_[child.failure].match;
                child.matched = nodes_[child.failure].matched;
            }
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

std::uint64_t Matcher::block_hits(const char* bytes) const {
    Block here;
    Block next;
    std::memcpy(&here, bytes, sizeof(Block));
    std::memcpy(&next, bytes + 1, sizeof(Block));
    Mask hit{};
    const auto* firsts = reinterpret_cast<const Block*>(pair_blocks_.data());
    const std::size_t count = pair_blocks_.size() / 2;
    for (std::size_t i = 0; i < count; ++i) hit |= (here == firsts[2 * i]) & (next == firsts[2 * i + 1]);
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof(halves));
    if ((halves[0] | halves[1]) == 0) return 0;
    // One bit per place: the halves' bytes are 0 or 0xFF.
    std::uint64_t places = 0;
    for (std::size_t half = 0; half < 2; ++half)
        for (std::uint64_t bits = halves[half]; bits != 0; bits &= bits - 1)
            places |= std::uint64_t{1} << (half * 8 + static_cast<std::size_t>(__builtin_ctzll(bits)) / 8);
    return places;
}

std::size_t Matcher::skip(std::string_view text, std::size_t from) const {
    const std::size_t size = text.size();
    if (from >= size) return size;
    std::size_t at = from;
    if (!pair_blocks_.empty()) {
        for (; at + sizeof(Block) + 1 <= size; at += sizeof(Block)) {
            for (auto places = block_hits(text.data() + at); places != 0; places &= places - 1) {
                const std::size_t place = at + static_cast<std::size_t>(__builtin_ctzll(places));
                if (place >= from && may_begin_at(text, place)) return place;
            }
        }
    }
    for (; at + 1 < size; ++at)
        if (may_begin_at(text, at)) return at;
    if (!first_[static_cast<unsigned char>(text[at])]) return size;
    return at;
}

Scan::~Scan() { wipe(held_); }

void Scan::marker(std::string& out) {
    out.append(hidden_text);
    ++hidden_;
}

bool Scan::marked(Span span) const {
    return std::ranges::any_of(shown_hidden_, [&](const Span& shown) { return shown.from < span.to && span.from < shown.to; });
}

void Scan::flush(std::string& out) {
    // Bytes a turn's end showed are not written twice.
    std::size_t from = run_;
    if (shown_to_ > start_ + from) from = static_cast<std::size_t>(std::min<std::uint64_t>(shown_to_ - start_, front_));
    if (front_ > from) out.append(held_, from, front_ - from);
    run_ = front_;
}

void Scan::hide_front(std::size_t length, std::string& out) {
    flush(out);
    // A value whose bytes a turn's end showed as the marker is that
    // marker's; one shown whole, or not shown, gets one after them.
    if (!marked(Span{.from = start_ + front_, .to = start_ + front_ + length})) marker(out);
    if (places_ != nullptr) places_->emplace_back(start_ + front_, start_ + front_ + length);
    front_ += length;
    run_ = front_;
}

void Scan::compact() {
    if (front_ == 0 || run_ < front_) return;
    const std::size_t before = held_.size();
    held_.erase(0, front_);
    // The bytes the erase moved stay in the buffer past its end.
    ::explicit_bzero(held_.data() + held_.size(), before - held_.size());
    longest_.erase(longest_.begin(), longest_.begin() + static_cast<std::ptrdiff_t>(front_));
    start_ += front_;
    run_ = 0;
    front_ = 0;
    std::erase_if(shown_hidden_, [&](const Span& span) { return span.to <= start_; });
}

void Scan::step(const Matcher& matcher, char byte, std::string& out) {
    held_.push_back(byte);
    longest_.push_back(0);
    state_ = matcher.next(state_, static_cast<unsigned char>(byte));
    // Every value the text ends with, each one at the place it begins.
    for (auto value = matcher.matched(state_); value != Matcher::root; value = matcher.matched(matcher.failure(value))) {
        auto& longest = longest_[held_.size() - matcher.depth(value)];
        longest = std::max(longest, static_cast<std::uint32_t>(matcher.depth(value)));
    }
    settle(matcher, out);
}

void Scan::settle(const Matcher& matcher, std::string& out) {
    for (;;) {
        const std::size_t progress = held_.size() - matcher.depth(state_);
        if (front_ < progress) {
            // Nothing in progress begins here: the longest value found here
            // is the one there is.
            if (const std::size_t length = longest_[front_]; length > 0) {
                hide_front(length, out);
                // Values never overlap: what was in progress inside the
                // value is looked at again from past its end.
                while (held_.size() - matcher.depth(state_) < front_) state_ = matcher.failure(state_);
            } else {
                ++front_;
            }
            continue;
        }
        // In progress is a value no other goes past.
        if (front_ == progress && front_ < held_.size() && matcher.leaf(state_)) {
            hide_front(held_.size() - front_, out);
            state_ = Matcher::root;
        }
        return;
    }
}

void Scan::feed(const Matcher& matcher, std::string_view text, std::string& out) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (!holds() && state_ == Matcher::root) {
            flush(out);
            compact();
            const auto next = matcher.skip(text, at);
            out.append(text.substr(at, next - at));
            start_ += next - at;
            at = next;
            if (at == text.size()) break;
        }
        step(matcher, text[at], out);
        ++at;
    }
    // A chunk's text stays whole characters: one the held text begins
    // inside is held whole.
    while (front_ > run_ && front_ < held_.size() && continuation(held_[front_])) --front_;
    flush(out);
    compact();
}

void Scan::finish(std::string& out) {
    // Nothing goes on: the longest value at each place is the one there is.
    while (front_ < held_.size()) {
        if (const std::size_t length = longest_[front_]; length > 0)
            hide_front(length, out);
        else
            ++front_;
    }
    flush(out);
    compact();
    state_ = Matcher::root;
    shown_to_ = start_;
    shown_hidden_.clear();
}

void Scan::turn_end(const Matcher& matcher, std::string& out) {
    flush(out);
    const std::size_t end = held_.size();
    // The held text from each place on, taken as it would be if the text
    // ended here, but for where it may be the start of a value: its found
    // values the marker and the rest whole, and from the first place whose
    // rest is a longer start of a value, the marker.
    Matcher::State suffix = state_;
    std::size_t at = front_;
    const auto show_hidden = [&](std::size_t from, std::size_t to) {
        const Span span{.from = start_ + from, .to = start_ + to};
        if (!marked(span)) marker(out);
        shown_hidden_.push_back(span);
    };
    while (at < end) {
        while (suffix != Matcher::root && end - matcher.depth(suffix) < at) suffix = matcher.failure(suffix);
        if (suffix != Matcher::root && end - matcher.depth(suffix) == at &&
            may_begin_value(std::string_view{held_}.substr(at))) {
            show_hidden(at, end);
            break;
        }
        if (const std::size_t length = longest_[at]; length > 0) {
            show_hidden(at, at + length);
            at += length;
            continue;
        }
        if (start_ + at >= shown_to_) out.push_back(held_[at]);
        ++at;
    }
    shown_to_ = std::max(shown_to_, start_ + end);
    // Bytes no value may begin at were held only to keep a character
    // whole; shown now, they are passed, and values added later leave them
    // as they were shown.
    if (const std::size_t progress = end - matcher.depth(state_); front_ < progress) {
        front_ = progress;
        run_ = front_;
    }
    compact();
}

void Scan::rematch(const Matcher& matcher, std::string& out) {
    flush(out);
    WipedString held{std::string_view{held_}.substr(front_)};
    ::explicit_bzero(held_.data() + front_, held_.size() - front_);
    held_.resize(front_);
    longest_.resize(front_);
    compact();
    state_ = Matcher::root;
    for (const char byte : held) step(matcher, byte, out);
    wipe(held);
}

bool may_begin_value(std::string_view text) {
    std::size_t past = text.size();
    for (const auto prefix : public_prefixes) {
        if (prefix.starts_with(text)) return false;
        if (text.starts_with(prefix)) past = std::min(past, text.size() - prefix.size());
    }
    return past >= secret_start_bytes;
}

bool scrub_into(const Matcher& matcher, std::string_view text, std::string& out) {
    const auto first = matcher.skip(text, 0);
    out.reserve(out.size() + text.size());
    out.append(text.substr(0, first));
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
