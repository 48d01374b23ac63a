#pragma once

// Capacity reconciliation: accounts that are no longer on the engine rows
// lose their capacity-cache entry and every remembered usage fact.

#include <vector>

namespace corvane::agents {

class AgentsState;

namespace engines {
struct EngineReadiness;
}
namespace profiles {
class ProfilesState;
}

// Takes `capacity_sync` for the whole run.
void reconcile_capacity(AgentsState& state, profiles::ProfilesState& accounts,
                        const std::vector<engines::EngineReadiness>& rows);
// The caller holds `capacity_sync`.
void reconcile_capacity_locked(AgentsState& state, profiles::ProfilesState& accounts,
                               const std::vector<engines::EngineReadiness>& rows);

}  // namespace corvane::agents
