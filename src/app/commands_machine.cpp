// The pages' machine presence command: this computer as the platform knows
// it, answered at once from the shared state.

#include "app/bindings.h"
#include "framework/app.h"
#include "machine/presence.h"
#include "machine/state.h"

namespace corvane::app::commands {

namespace {

Answer machine_status(framework::App& app, const CommandCall&) {
    const auto status = machine::machine_status(app.state<machine::MachineState>());
    return status ? machine::to_json(*status) : json::Value(nullptr);
}

const Binding machine_table[] = {
    {"machine_status", {.sync = &machine_status}},
};

}  // namespace

std::span<const Binding> machine_bindings() { return machine_table; }

}  // namespace corvane::app::commands
