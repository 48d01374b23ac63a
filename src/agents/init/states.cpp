#include "agents/init/states.h"

#include <utility>

#include "framework/app.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    app.manage<AgentsState>(std::move(stores), std::move(deps));
}

}  // namespace corvane::agents
