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

std::string attempts_key(const AgentProvenance& source, std::uint64_t request) {
    return fmt::format("{}\n{}\n{}\n{}", request, source.ownership_epoch, source.origin, source.owner);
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

Attempts::Attempts(const std::vector<Input>& stored, const std::vector<Input>& unsaved) {
    std::unordered_set<std::string> replaced;
    for (const auto& in : unsaved) replaced.insert(record_identity(in));
    const auto add = [&](const Input& in) {
        if (replaceable_attempt(in) == nullptr) return;
        by_request_[attempts_key(in.source, in.origin.request()->request)].push_back(
            Held{.record = &in, .owes = owes_answer(in)});
    };
    for (const auto& in : stored)
        if (replaced.empty() || !replaced.contains(record_identity(in))) add(in);
    for (const auto& in : unsaved) add(in);
}

const std::vector<Attempts::Held>* Attempts::of(const AgentProvenance& source, std::uint64_t request) const {
    const auto found = by_request_.find(attempts_key(source, request));
    return found != by_request_.end() ? &found->second : nullptr;
}

bool Attempts::owes(const AgentProvenance& source, std::uint64_t request,
                    const std::optional<std::string>& attempt) const {
    const auto* held = of(source, request);
    if (held == nullptr || !attempt) return false;
    return std::any_of(held->begin(), held->end(),
                       [&](const Held& h) { return h.owes && *replaceable_attempt(*h.record) == *attempt; });
}

bool Attempts::other_held(const AgentProvenance& source, std::uint64_t request,
                          const std::optional<std::string>& attempt) const {
    const auto* held = of(source, request);
    if (held == nullptr || !attempt) return false;
    return std::any_of(held->begin(), held->end(), [&](const Held& h) { return *replaceable_attempt(*h.record) != *attempt; });
}

bool Attempts::other_owes(const Input& in) const {
    if (replaceable_attempt(in) == nullptr) return false;
    const auto* held = of(in.source, in.origin.request()->request);
    if (held == nullptr) return false;
    return std::any_of(held->begin(), held->end(),
                       [&](const Held& h) { return h.owes && other_attempt(*h.record, in); });
}

}  // namespace corvane::agents::refresh_store
