#include "agents/init/states.h"

#include <utility>

#include "agents/queue/refresh/context_refresh.h"
#include "framework/app.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    auto refresh = std::move(stores.refresh);
    app.manage<AgentsState>(std::move(stores), std::move(deps));
    app.manage<context_refresh::RefreshState>(std::move(refresh));
}

}  // namespace corvane::agents
