#include "agents/recovery/status/status.h"

#include <utility>

#include "agents/queue/context_refresh/state/refresh_state.h"
#include "agents/recovery/status/store_check.h"

namespace corvane::agents::recovery {

namespace {

constexpr std::string_view unreadable_text =
    "The saved agent input queue cannot be read. No new input or automatic recovery is allowed until the saved "
    "queue is repaired.";

}  // namespace

Successors::Successors(const std::vector<refresh_store::Operation>& operations) {
    for (const auto& op : operations)
        if (op.phase == refresh_store::Phase::promoted || op.phase == refresh_store::Phase::complete)
            next_.try_emplace(op.source_sid, op.target_sid);
}

const std::string& Successors::heir(const std::string& sid) {
    if (auto cached = cache_.find(sid); cached != cache_.end()) return cached->second;
    std::string current = sid;
    std::set<std::string> visited;
    while (visited.insert(current).second) {
        auto next = next_.find(current);
        if (next == next_.end()) break;
        current = next->second;
    }
    return cache_.insert_or_assign(sid, std::move(current)).first->second;
}

std::optional<std::string> health_sentence(const refresh_store::Store& store) {
    const auto cause = store.freeze();
    if (!cause) return std::nullopt;
    if (*cause == refresh_store::FreezeCause::unreadable) return std::string{unreadable_text};
    return std::string{refresh_store::fault_sentence(*cause)};
}

DecorationSnapshot DecorationSnapshot::make(const refresh_store::Store& store) {
    DecorationSnapshot snapshot;
    const auto& data = store.data();
    for (auto op = data.operations.rbegin(); op != data.operations.rend(); ++op) {
        if (!op->recovery || op->is_closed()) continue;
        snapshot.recovery_texts_.try_emplace(op->source_sid, op->detail);
        snapshot.recovery_texts_.try_emplace(op->target_sid, op->detail);
    }
    Successors successors{data.operations};
    for (const auto& in : data.inputs) {
        if (!refresh_store::cancel_unreported(in)) continue;
        snapshot.cancelling_.insert(in.sid);
        snapshot.cancelling_.insert(successors.heir(in.holder()));
        if (in.rebind) snapshot.cancelling_.insert(in.rebind->target_sid);
    }
    snapshot.health_text_ = health_sentence(store);
    return snapshot;
}

void DecorationSnapshot::decorate(session::SessionSummary& summary) const {
    if (health_text_ && summary.anchor.is_agent()) {
        summary.detail = health_text_;
        return;
    }
    if (auto found = recovery_texts_.find(summary.sid); found != recovery_texts_.end()) {
        summary.detail = found->second;
        return;
    }
    if (cancelling_.contains(summary.sid)) summary.detail = std::string{cancelling_text};
}

std::expected<void, std::string> check_store(context_refresh::RefreshState& refresh) {
    auto sentence = refresh.with_store([](const refresh_store::Store& store) { return health_sentence(store); });
    if (sentence) return std::unexpected(std::move(*sentence));
    return {};
}

std::expected<void, std::string> AppStoreCheck::check_store() { return recovery::check_store(refresh_); }

}  // namespace corvane::agents::recovery
