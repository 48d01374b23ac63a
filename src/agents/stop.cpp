#include "agents/stop.h"

namespace corvane::agents {

void emergency_stop(framework::App& app) {
    // TODO(agent side): nothing registers the agent state yet, so there is
    // nothing to stop.
    static_cast<void>(app);
}

}  // namespace corvane::agents
