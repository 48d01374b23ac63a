// A request's standing, record by record: the questions every path asks of
// a record of the queue, and the index of attempts a pass asks them through.

#include "agents/queue/refresh_store/refresh_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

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

bool is_open(const Input& input) { return input.state == InputState::queued || turn_started(input); }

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

std::size_t Attempts::hash_of(const AgentProvenance& source, std::uint64_t request) {
    auto hash = std::hash<std::uint64_t>{}(request);
    const auto mix = [&](std::size_t more) { hash ^= more + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(std::hash<std::uint64_t>{}(source.ownership_epoch));
    mix(std::hash<std::string>{}(source.origin));
    mix(std::hash<std::uint64_t>{}(source.owner));
    return hash;
}

Attempts::Attempts(const std::vector<Input>& stored, const std::vector<Input>& unsaved) {
    // A refusal kept in memory stands for the file's record of the same
    // input, in that record's place; one the file does not hold yet comes
    // after every record of it, where its save appends it.
    std::unordered_map<std::string, std::uint32_t> stored_at;
    for (const auto& in : unsaved) stored_at.emplace(record_identity(in), 0);
    held_.reserve(stored.size() + unsaved.size());
    const auto add = [&](const Input& in, std::uint32_t order) {
        if (replaceable_attempt(in) != nullptr)
            held_.push_back(Held{.record = &in, .owes = owes_answer(in), .order = order});
    };
    std::uint32_t order = 0;
    for (const auto& in : stored) {
        ++order;
        if (!stored_at.empty())
            if (const auto found = stored_at.find(record_identity(in)); found != stored_at.end()) {
                found->second = order;
                continue;
            }
        add(in, order);
    }
    for (const auto& in : unsaved) {
        const auto found = stored_at.find(record_identity(in));
        add(in, found != stored_at.end() && found->second != 0 ? found->second : ++order);
    }
    std::size_t size = 16;
    while (size < held_.size() * 2) size *= 2;
    slots_.resize(size);
    const auto mask = size - 1;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        const auto& in = *held_[i].record;
        const auto hash = hash_of(in.source, in.origin.request()->request);
        auto at = hash & mask;
        while (slots_[at].at != 0) at = (at + 1) & mask;
        slots_[at] = Slot{.hash = hash, .at = static_cast<std::uint32_t>(i + 1)};
    }
}

template <typename Pred>
bool Attempts::any_of(const AgentProvenance& source, std::uint64_t request, Pred pred) const {
    const auto hash = hash_of(source, request);
    const auto mask = slots_.size() - 1;
    for (auto at = hash & mask; slots_[at].at != 0; at = (at + 1) & mask) {
        if (slots_[at].hash != hash) continue;
        const auto& held = held_[slots_[at].at - 1];
        if (held.record->origin.request()->request == request && held.record->source == source && pred(held))
            return true;
    }
    return false;
}

bool Attempts::owes(const AgentProvenance& source, std::uint64_t request,
                    const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    return any_of(source, request,
                  [&](const Held& held) { return held.owes && *replaceable_attempt(*held.record) == *attempt; });
}

bool Attempts::newer_held(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    std::uint32_t latest = 0;
    const auto own = [&](const Held& held) {
        if (*replaceable_attempt(*held.record) == *attempt) latest = std::max(latest, held.order);
        return false;
    };
    static_cast<void>(any_of(source, request, own));
    return any_of(source, request, [&](const Held& held) {
        return *replaceable_attempt(*held.record) != *attempt && held.order > latest;
    });
}

bool Attempts::other_owes(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    return any_of(source, request,
                  [&](const Held& held) { return held.owes && *replaceable_attempt(*held.record) != *attempt; });
}

bool Attempts::other_owes(const Input& in) const {
    if (replaceable_attempt(in) == nullptr) return false;
    return any_of(in.source, in.origin.request()->request,
                  [&](const Held& held) { return held.owes && other_attempt(*held.record, in); });
}

}  // namespace corvane::agents::refresh_store
