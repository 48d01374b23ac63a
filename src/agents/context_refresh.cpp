/*
 * Answers questions about sessions from the journal index and the refresh queue, such as which are
 * live and which one finally took another over. Queue lookups run inside with_store and return
 * values, so no pointer into the store outlives its lock.
 */
#include "agents/context_refresh.h"

#include <set>

#include "agents/journal.h"

namespace corvane::agents::context_refresh {

std::unique_ptr<RefreshState> RefreshState::load(const std::filesystem::path& path, durable::FileOps& ops) {
    return std::make_unique<RefreshState>(refresh_store::Store::load(path, ops));
}

// Copies the shared pointers, in session id order, so callers can use the sessions without the
// lock while the map changes.
std::vector<std::shared_ptr<session::Session>> RefreshState::successors() const {
    std::lock_guard lock{successors_mutex_};
    std::vector<std::shared_ptr<session::Session>> out;
    for (const auto& [sid, session] : successors_) out.push_back(session);
    return out;
}

void recover_lost(RefreshState& state, const journal::Index& index) {
    static_cast<void>(state);
    static_cast<void>(index);
}

refresh_store::Sids live_sessions(const journal::Index& index) {
    refresh_store::Sids live;
    // Only these two states end a session; any other text, even an unknown one, counts as live.
    for (const auto& entry : index.sessions)
        if (entry.state != "exited" && entry.state != "failed") live.insert(entry.sid);
    return live;
}

std::map<std::string, nlohmann::ordered_json> snapshot_rows(const refresh_store::Store& store) {
    static_cast<void>(store);
    return {};
}

std::optional<nlohmann::ordered_json> snapshot(RefreshState& state, const std::string& sid) {
    return state.with_store([&](const refresh_store::Store& store) -> std::optional<nlohmann::ordered_json> {
        auto rows = snapshot_rows(store);
        auto found = rows.find(sid);
        if (found == rows.end()) return std::nullopt;
        return found->second;
    });
}

// Follows one link per round: with A to B complete and B to C promoted, asking for A gives C.
std::string successor(RefreshState& state, const std::string& sid) {
    return state.with_store([&](const refresh_store::Store& store) {
        std::string current = sid;
        // Starts with `sid` itself, so links A to B and B to A end at B.
        std::set<std::string> seen{current};
        for (;;) {
            const refresh_store::Operation* next = nullptr;
            // Scans to the end without a break, which relies on newer operations standing later in
            // the list.
            for (const auto& operation : store.data().operations)
                if (operation.source_sid == current && !operation.target_sid.empty() &&
                    (operation.phase == "promoted" || operation.phase == "complete"))
                    next = &operation;  // the newest record wins
            // A cycle in a hand-edited queue must not spin forever.
            if (next == nullptr || !seen.insert(next->target_sid).second) return current;
            current = next->target_sid;
        }
    });
}

}  // namespace corvane::agents::context_refresh
