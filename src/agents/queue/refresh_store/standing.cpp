// A request's standing, record by record: the questions every path asks of
// a record of the queue, and the index of attempts a pass asks them through.

#include "agents/queue/refresh_store/refresh_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace corvane::agents::refresh_store {

namespace {

// The attempt a record holds its platform request under, when it can have
// another: none for a record without one, and none for a recovery
// continuation, which carries the attempt its restart was made for.
const std::string* replaceable_attempt(const Input& in) {
    const auto* asked = in.origin.request();
    if (asked == nullptr || !asked->attempt || asked->recovery) return nullptr;
    return &*asked->attempt;
}

std::string record_identity(const Input& in) {
    return fmt::format("{}\n{}\n{}\n{}", in.id, in.source.ownership_epoch, in.source.origin, in.source.owner);
}

}  // namespace

bool turn_started(const Input& input) {
    const auto state = input.state.known();
    if (!state) return false;
    switch (*state) {
        case InputState::dispatched:
        case InputState::awaiting_reply:
        case InputState::uncertain: return true;
        case InputState::queued:
        case InputState::completed:
        case InputState::returned:
        case InputState::parked:
        case InputState::cancelled: return false;
    }
    return false;
}

bool turn_in_doubt(const Input& input) {
    return turn_started(input) && input.state != InputState::awaiting_reply;
}

bool unanswered_turn(const Input& input) { return input.origin.request() != nullptr && turn_in_doubt(input); }

bool is_ended(const Input& input) {
    return input.state == InputState::completed || input.state == InputState::returned ||
           input.state == InputState::parked;
}

bool unstarted(Standing standing) {
    switch (standing) {
        case Standing::queued:
        case Standing::dispatched: return true;
        case Standing::unknown:
        case Standing::awaiting_reply:
        case Standing::uncertain:
        case Standing::completed:
        case Standing::exhausted:
        case Standing::returned:
        case Standing::parked:
        case Standing::cancelled:
        case Standing::cancel_pending:
        case Standing::refused_owed:
        case Standing::refused_told: return false;
    }
    return false;
}

bool owes_answer(const Input& input) { return input.notice_owed || !input.is_settled(); }

bool other_attempt(const Input& a, const Input& b) {
    const auto* first = replaceable_attempt(a);
    const auto* second = replaceable_attempt(b);
    return first != nullptr && second != nullptr && *first != *second &&
           a.origin.request()->request == b.origin.request()->request && a.source == b.source;
}

session::CancelFound cancel_finds(const Input& input) {
    using session::CancelFound;
    // A cancel saved only after the input was dispatched again would mark an
    // input its turn answers; one ended by another path (restart recovery,
    // a notice the platform took, a park) already has its answer, which a
    // cancel would overwrite: both stay as they are.
    if (turn_started(input) || is_ended(input) || !input.state.known()) return CancelFound::answered;
    return CancelFound::cancelled;
}

std::size_t Attempts::KeyHash::operator()(const Key& key) const {
    auto hash = std::hash<std::uint64_t>{}(key.request);
    const auto mix = [&](std::size_t more) { hash ^= more + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(std::hash<std::uint64_t>{}(key.source->ownership_epoch));
    mix(std::hash<std::string>{}(key.source->origin));
    mix(std::hash<std::uint64_t>{}(key.source->owner));
    return hash;
}

Attempts::Attempts(const std::vector<Input>& stored, const std::vector<Input>& unsaved) {
    std::unordered_set<std::string> replaced;
    for (const auto& in : unsaved) replaced.insert(record_identity(in));
    by_request_.reserve(stored.size() + unsaved.size());
    const auto add = [&](const Input& in) {
        if (replaceable_attempt(in) == nullptr) return;
        by_request_.emplace(Key{.request = in.origin.request()->request, .source = &in.source},
                            Held{.record = &in, .owes = owes_answer(in)});
    };
    for (const auto& in : stored)
        if (replaced.empty() || !replaced.contains(record_identity(in))) add(in);
    for (const auto& in : unsaved) add(in);
}

std::pair<Attempts::Index::const_iterator, Attempts::Index::const_iterator> Attempts::of(
    const AgentProvenance& source, std::uint64_t request) const {
    return by_request_.equal_range(Key{.request = request, .source = &source});
}

bool Attempts::owes(const AgentProvenance& source, std::uint64_t request,
                    const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    const auto [first, last] = of(source, request);
    return std::any_of(first, last, [&](const auto& found) {
        return found.second.owes && *replaceable_attempt(*found.second.record) == *attempt;
    });
}

bool Attempts::other_held(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    const auto [first, last] = of(source, request);
    return std::any_of(first, last,
                       [&](const auto& found) { return *replaceable_attempt(*found.second.record) != *attempt; });
}

bool Attempts::other_owes(const Input& in) const {
    if (replaceable_attempt(in) == nullptr) return false;
    const auto [first, last] = of(in.source, in.origin.request()->request);
    return std::any_of(first, last,
                       [&](const auto& found) { return found.second.owes && other_attempt(*found.second.record, in); });
}

}  // namespace corvane::agents::refresh_store
