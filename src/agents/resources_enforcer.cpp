#include "agents/resources_enforcer.h"

namespace corvane::agents::resources {

std::expected<void, std::string> Enforcer::prepare(process::Command& command, const Slot& slot) {
    // TODO(#resource-protection): no resource scopes exist yet, so a command
    // needs no preparation.
    static_cast<void>(command);
    static_cast<void>(slot);
    return {};
}

Enforcer& enforcer() {
    static Enforcer shared;
    return shared;
}

}  // namespace corvane::agents::resources
