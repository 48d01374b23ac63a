// A request's standing, record by record: the questions every path asks of
// a record of the queue, and the index of attempts a pass asks them through.

#include "agents/queue/refresh_store/refresh_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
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

// A settled input's standing: what it was told, then how it ended.
Standing ended_standing(const Input& in, InputState state) {
    if (state == InputState::parked) return Standing::parked;
    if (owes_notice(in)) return Standing::refused_owed;
    if (in.refusal) return Standing::refused_told;
    switch (state) {
        case InputState::completed:
            // Settled by the reconcile ceiling at launch: the platform never confirmed its outcome.
            return in.reconcile_attempts >= reconcile_ceiling ? Standing::exhausted : Standing::completed;
        case InputState::returned: return Standing::returned;
        case InputState::cancelled: return Standing::cancelled;
        case InputState::queued:
        case InputState::dispatched:
        case InputState::awaiting_reply:
        case InputState::uncertain:
        case InputState::parked: break;
    }
    return Standing::completed;
}

}  // namespace

bool owes_notice(const Input& input) { return input.notice_owed && input.refusal.has_value(); }

Standing standing_of(const Input& in) {
    const auto state = in.state.known();
    // A word a newer build wrote is left to that build's reconcile.
    if (!state) return Standing::uncertain;
    if (cancel_unreported(in)) return Standing::cancel_pending;
    switch (*state) {
        case InputState::queued: return Standing::queued;
        case InputState::dispatched: return Standing::dispatched;
        // A reply an earlier build saved over a refusal it still owed the
        // notice of: the refusal is the answer.
        case InputState::awaiting_reply: return owes_notice(in) ? Standing::refused_owed : Standing::awaiting_reply;
        case InputState::uncertain: return Standing::uncertain;
        case InputState::completed:
        case InputState::returned:
        case InputState::parked:
        case InputState::cancelled: return ended_standing(in, *state);
    }
    return Standing::uncertain;
}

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

bool cancel_unreported(const Input& input) {
    return input.cancel_pending && input.state == InputState::cancelled;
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

bool owes_answer(const Input& input) { return owes_notice(input) || !input.is_settled(); }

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

Attempts::Attempts(const std::vector<Input>& stored, const std::vector<Input>& unsaved)
    : stored_{&stored}, alone_(stored.size(), false) {
    // A refusal kept in memory stands for the file's record of the same
    // input, in that record's place; one the file does not hold yet comes
    // after every record of it, where its save appends it.
    std::unordered_map<std::string, std::uint32_t> stored_at;
    for (const auto& in : unsaved) stored_at.emplace(record_identity(in), 0);
    held_.reserve(stored.size() + unsaved.size());
    const auto add = [&](const Input& in, std::uint32_t order) {
        const auto* attempt = replaceable_attempt(in);
        if (attempt == nullptr) return;
        const auto request = in.origin.request()->request;
        held_.push_back(Held{.record = &in,
                             .attempt = attempt,
                             .request = request,
                             .hash = hash_of(in.source, request),
                             .order = order,
                             .owes = owes_answer(in)});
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
    // At most two thirds full, so that a look-up seldom probes far.
    std::size_t size = 16;
    while (size * 2 < held_.size() * 3) size *= 2;
    slots_.resize(size);
    const auto mask = size - 1;
    // Every record of one hash lies between its first slot and the next
    // free one, so placing a record passes each record of its request.
    std::vector<bool> shared(held_.size(), false);
    for (std::size_t i = 0; i < held_.size(); ++i) {
        const auto& held = held_[i];
        const auto tag = static_cast<std::uint32_t>(held.hash >> 32);
        auto at = held.hash & mask;
        for (; slots_[at].at != 0; at = (at + 1) & mask) {
            if (slots_[at].tag != tag) continue;
            const auto other = slots_[at].at - 1;
            if (held_[other].hash == held.hash && held_[other].request == held.request &&
                held_[other].record->source == held.record->source)
                shared[i] = shared[other] = true;
        }
        slots_[at] = Slot{.tag = tag, .at = static_cast<std::uint32_t>(i + 1)};
    }
    for (std::size_t i = 0; i < held_.size(); ++i)
        if (const auto at = stored_at_of(held_[i].record); !shared[i] && at) alone_[*at] = true;
}

std::optional<std::size_t> Attempts::stored_at_of(const Input* record) const {
    // Pointers into another list compare in the total order of std::less.
    const std::less<const Input*> before;
    const auto* first = stored_->data();
    if (before(record, first) || !before(record, first + stored_->size())) return std::nullopt;
    return static_cast<std::size_t>(record - first);
}

template <typename Pred>
bool Attempts::any_of(const AgentProvenance& source, std::uint64_t request, Pred pred, const Input* self) const {
    const auto hash = hash_of(source, request);
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const auto mask = slots_.size() - 1;
    for (auto at = hash & mask; slots_[at].at != 0; at = (at + 1) & mask) {
        if (slots_[at].tag != tag) continue;
        const auto& held = held_[slots_[at].at - 1];
        if (held.hash != hash || held.request != request) continue;
        if ((held.record == self || held.record->source == source) && pred(held)) return true;
    }
    return false;
}

bool Attempts::owes(const AgentProvenance& source, std::uint64_t request,
                    const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    return any_of(source, request, [&](const Held& held) { return held.owes && *held.attempt == *attempt; });
}

bool Attempts::newer_held(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    std::uint32_t latest = 0;
    const auto own = [&](const Held& held) {
        if (*held.attempt == *attempt) latest = std::max(latest, held.order);
        return false;
    };
    static_cast<void>(any_of(source, request, own));
    return any_of(source, request, [&](const Held& held) {
        return *held.attempt != *attempt && held.order > latest;
    });
}

bool Attempts::other_owes(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    if (!attempt) return false;
    return any_of(source, request, [&](const Held& held) { return held.owes && *held.attempt != *attempt; });
}

bool Attempts::other_owes(const Input& in) const {
    if (replaceable_attempt(in) == nullptr) return false;
    if (const auto at = stored_at_of(&in); at && alone_[*at]) return false;
    return any_of(
        in.source, in.origin.request()->request,
        [&](const Held& held) { return held.owes && other_attempt(*held.record, in); }, &in);
}

}  // namespace corvane::agents::refresh_store
