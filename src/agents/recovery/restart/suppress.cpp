// Suppression: a stop, a sign-out or a quit ends the interrupted recovery
// and refresh work it concerns, with the stop recorded on the sessions.

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "agents/accounts/profiles/state.h"
#include "agents/recovery/restart/recovery.h"
#include "framework/app.h"

namespace corvane::agents::recovery {

namespace {

bool matches(const refresh_store::Operation& op, std::optional<std::uint64_t> agent, const OwnerFilter& owners) {
    if (op.is_closed()) return false;
    if (agent && *agent != op.agent) return false;
    if (!owners.api_base || !owners.owner) return true;
    return op.source.origin != *owners.api_base || op.source.owner != *owners.owner;
}

}  // namespace

void suppress_matching(framework::App& app, std::optional<std::uint64_t> agent, const supervisor::StopReason& reason,
                       const OwnerFilter& owners) {
    auto* found = app.try_state<SessionsState>();
    if (found == nullptr) return;
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto& sessions = *found;
    const auto rows = sessions.index.with([](const journal::Index& index) { return index.sessions; });
    const auto accounts = app.state<profiles::ProfilesState>().profiles.copy();
    auto matching = refresh.with_store([&](refresh_store::Store& store) {
        static_cast<void>(classify(store, rows, accounts, sessions.data_dir()));
        std::vector<refresh_store::Operation> out;
        for (const auto& op : store.data().operations)
            if (matches(op, agent, owners)) out.push_back(op);
        return out;
    });
    if (matching.empty()) return;

    std::vector<context_refresh::OperationPair> invalidated;
    for (const auto& op : matching) invalidated.emplace_back(op.operation, op.target_sid);
    static_cast<void>(refresh.invalidate(invalidated));

    const auto fact = reason.fact();
    const auto stop = session::to_json(fact);
    sessions.index.with([&](journal::Index& index) {
        for (const auto& op : matching)
            for (auto& entry : index.sessions) {
                if (entry.sid != op.source_sid && entry.sid != op.target_sid) continue;
                entry.stop = stop;
                entry.detail = std::string{stopped_text};
            }
        // The index reports its own write failures.
        static_cast<void>(index.save(sessions.index_path()));
    });
    refresh.with_store([&](refresh_store::Store& store) {
        for (const auto& op : matching) static_cast<void>(store.cancel_queued(op));
    });
}

}  // namespace corvane::agents::recovery
