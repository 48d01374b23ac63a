#include "agents/init/states.h"

#include <utility>

#include "agents/engines/state.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/options/state.h"
#include "agents/provisioning/quarantine.h"
#include "framework/app.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    auto learned = std::move(stores.options);
    auto catalogs = std::move(stores.catalogs);
    app.manage<AgentsState>(std::move(stores), std::move(deps));
    const auto& agents = app.state<AgentsState>();
    app.manage<engines::EnginesState>();
    app.manage<gate::Gate>(agents.clock());
    app.manage<quarantine::VerdictCache>();
    app.manage<options::OptionsState>(agents.data_dir(), std::move(learned), std::move(catalogs));
}

}  // namespace corvane::agents
