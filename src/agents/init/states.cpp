#include "agents/init/states.h"

#include <utility>

#include "agents/provisioning/login_shell.h"
#include "agents/runtime/stop/flags.h"
#include "agents/signin/login/logins.h"
#include "framework/app.h"
#include "machine/handout.h"

namespace corvane::agents {

void manage_states(framework::App& app, Stores stores, StateDeps deps) {
    auto* runtime = deps.runtime;
    auto capture = deps.capture;
    app.manage<AgentsState>(std::move(stores), std::move(deps));
    const auto& agents = app.state<AgentsState>();
    app.manage<login::Logins>(agents.clock(), agents.headless());
    app.manage<shellenv::LoginShell>(runtime, agents.home(), std::move(capture));
    app.manage<StopFlags>();
    app.manage<machine::AgentsHandout>();
}

}  // namespace corvane::agents
