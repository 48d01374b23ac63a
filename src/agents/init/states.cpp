#include "agents/init/states.h"

#include <utility>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/state.h"
#include "agents/disk/repos_state.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/options/state.h"
#include "agents/engines/state.h"
#include "agents/inbox/inbox_state.h"
#include "agents/lanes/records/state.h"
#include "agents/provisioning/login_shell.h"
#include "agents/provisioning/quarantine.h"
#include "agents/queue/refresh/context_refresh.h"
#include "agents/runtime/inventory/report_claims.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/stop/flags.h"
#include "agents/signin/login/logins.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "machine/handout.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    const auto data_dir = stores.data_dir;
    auto index = std::move(stores.index);
    auto repos = std::move(stores.repos);
    auto profiles = std::move(stores.profiles);
    auto outbox = std::move(stores.outbox);
    auto lost_summaries = std::move(stores.lost_summaries);
    durable::FileOps& lane_ops = deps.lane_ops != nullptr ? *deps.lane_ops : durable::system_ops();
    auto* runtime = deps.runtime;
    auto capture = std::move(deps.capture);
    auto refresh = std::move(stores.refresh);
    auto learned = std::move(stores.options);
    auto catalogs = std::move(stores.catalogs);
    auto ledger = std::move(stores.ledger);
    app.manage<AgentsState>(std::move(stores), std::move(deps));
    const auto& agents = app.state<AgentsState>();
    app.manage<SessionsState>(data_dir, agents.clock(), std::move(index));
    app.manage<capacity::CapacityState>(std::move(ledger));
    app.manage<repos::ReposState>(std::move(repos), data_dir);
    app.manage<profiles::ProfilesState>(std::move(profiles), data_dir);
    app.manage<personal_jobs::State>(lane_ops);
    app.manage<inbox::InboxState>(std::move(outbox), std::move(lost_summaries));
    app.manage<inventory::ReportClaims>();
    app.manage<login::Logins>(agents.clock(), agents.headless());
    app.manage<shellenv::LoginShell>(runtime, agents.home(), std::move(capture));
    app.manage<StopFlags>();
    app.manage<machine::AgentsHandout>();
    app.manage<context_refresh::RefreshState>(std::move(refresh));
    app.manage<engines::EnginesState>();
    app.manage<gate::Gate>(agents.clock());
    app.manage<quarantine::VerdictCache>();
    app.manage<options::OptionsState>(agents.data_dir(), std::move(learned), std::move(catalogs));
}

}  // namespace corvane::agents
