#pragma once

// The claims of the platform's report requests and the inventory's
// collection, one per application; start-up registers it beside the agents
// state.

#include <functional>
#include <vector>

#include "agents/runtime/inventory/inventory.h"
#include "rt/locked.h"

namespace corvane::agents::inventory {

struct ReportClaims {
    // Claims of the platform's report requests.
    rt::Locked<Asks> report_asks;
    // Collects the inventory over the live sessions, which sit above this
    // module: start-up installs it (`install_collect`); until then a beat
    // carries no inventory.
    std::function<Inventory(SessionsState&, context_refresh::RefreshState&, const auth::AuthContext&,
                            const std::vector<Parked>&)>
        collect_sessions;
};

}  // namespace corvane::agents::inventory
