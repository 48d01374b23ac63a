#include "agents/init/states.h"

#include <utility>

#include "agents/inbox/inbox_state.h"
#include "agents/runtime/inventory/report_claims.h"
#include "framework/app.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    auto outbox = std::move(stores.outbox);
    auto lost_summaries = std::move(stores.lost_summaries);
    app.manage<AgentsState>(std::move(stores), std::move(deps));
    app.manage<inbox::InboxState>(std::move(outbox), std::move(lost_summaries));
    app.manage<inventory::ReportClaims>();
}

}  // namespace corvane::agents
