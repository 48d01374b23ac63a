#pragma once

// Capacity reconciliation: accounts that are no longer on the engine rows
// lose their capacity-cache entry and every remembered usage fact.

#include <vector>

namespace corvane::agents {

namespace capacity {
class CapacityState;
}
namespace engines {
struct EngineReadiness;
}
namespace profiles {
class ProfilesState;
}

// Takes `capacity_sync` for the whole run. The cache is saved in the
// accounts' data folder.
void reconcile_capacity(capacity::CapacityState& capacity, profiles::ProfilesState& accounts,
                        const std::vector<engines::EngineReadiness>& rows);
// The caller holds `capacity_sync`.
void reconcile_capacity_locked(capacity::CapacityState& capacity, profiles::ProfilesState& accounts,
                               const std::vector<engines::EngineReadiness>& rows);

}  // namespace corvane::agents
