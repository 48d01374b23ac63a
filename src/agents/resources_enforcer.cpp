#include "agents/resources_enforcer.h"

namespace corvane::agents::resources {

std::expected<void, std::string> Enforcer::prepare(process::Command& command, const Slot& slot) {
    static_cast<void>(command);
    static_cast<void>(slot);
    return {};
}

std::expected<void, std::string> Enforcer::attach(std::string_view sid, pid_t pid) {
    static_cast<void>(sid);
    static_cast<void>(pid);
    return {};
}

void Enforcer::release(std::string_view sid) {
    static_cast<void>(sid);
}

Enforcer& enforcer() {
    static Enforcer shared;
    return shared;
}

}  // namespace corvane::agents::resources
