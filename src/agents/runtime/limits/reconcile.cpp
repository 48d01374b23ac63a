#include "agents/runtime/limits/reconcile.h"

#include <string>

#include "agents/capacity/capacity.h"
#include "agents/capacity/state.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/state.h"

namespace corvane::agents {

void reconcile_capacity_locked(capacity::CapacityState& capacity, profiles::ProfilesState& accounts,
                               const std::vector<engines::EngineReadiness>& rows) {
    auto labelled = rows;
    accounts.profiles.with([&](const profiles::Profiles& registry) { registry.apply_labels(labelled); });
    const auto removed = capacity.ledger.with([&](capacity::Ledger& ledger) {
        auto keys = ledger.reconcile(labelled);
        static_cast<void>(ledger.save(accounts.data_dir() / "agents" / "capacity.json"));
        return keys;
    });
    for (const auto& key : removed) {
        // Account ids may hold "/" themselves; only the first one separates.
        const auto slash = key.find('/');
        if (slash == std::string::npos) continue;
        const auto engine = engines::parse_engine(std::string_view{key}.substr(0, slash));
        if (!engine) continue;
        const capacity::AccountKey account{std::string{engines::wire_name(*engine)}, key.substr(slash + 1)};
        capacity.limits.with([&](auto& map) { map.erase(account); });
        capacity.limits_read_at.with([&](auto& map) { map.erase(account); });
        capacity.probes.with([&](auto& map) { map.erase(account); });
        capacity.probe_errors.with([&](auto& map) { map.erase(account); });
    }
}

void reconcile_capacity(capacity::CapacityState& capacity, profiles::ProfilesState& accounts,
                        const std::vector<engines::EngineReadiness>& rows) {
    std::lock_guard sync{capacity.capacity_sync};
    reconcile_capacity_locked(capacity, accounts, rows);
}

}  // namespace corvane::agents
