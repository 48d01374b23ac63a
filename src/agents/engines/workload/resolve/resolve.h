#pragma once

// The deep-work choice of one session start: whether the policy its type
// mapping carries applies, does not apply, or cannot be carried by the
// engine's installed versions. It reads the start's model selection, so it
// sits above it.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/workload/policy.h"

namespace corvane::agents::engines {
struct AdapterState;
}
namespace corvane::agents::model_selection {
struct Selection;
}

namespace corvane::agents::workload {

struct ResolveInput {
    const model_selection::Selection& selection;
    const Json& launch_settings;  // the agent's settings, holding "type_mapping"
    engines::EngineId engine;
    bool bound_account;  // false on one of the agent's backup accounts
    const engines::AdapterState& adapter;
    std::string_view cli_version;
    const Json* catalog;  // the account scope's advertised options; none when unknown
};

// Every outcome but an Unavailable is silent: the start goes on with the
// selection it already has.
[[nodiscard]] Resolved resolve(const ResolveInput& in);

}  // namespace corvane::agents::workload
