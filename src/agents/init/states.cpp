#include "agents/init/states.h"

#include <utility>

#include "agents/runtime/state/sessions.h"
#include "framework/app.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    auto index = std::move(stores.index);
    auto data_dir = stores.data_dir;
    app.manage<AgentsState>(std::move(stores), std::move(deps));
    auto& agents = app.state<AgentsState>();
    app.manage<SessionsState>(std::move(data_dir), agents.clock(), std::move(index));
}

}  // namespace corvane::agents
