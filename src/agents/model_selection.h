#pragma once

// The model selection of a session start: how the model was chosen and
// what the session asks the engine for, with the deep-work outcome beside
// it. Only the six chosen fields are written; the rest still takes part in
// equality, so a change of deep-work outcome counts as a changed selection.
// TODO(launch pipeline): reading it back and the selection rules.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agents/workload/policy.h"

namespace corvane::agents::model_selection {

struct Selection {
    std::string source;  // "legacy", "fixed", "pin", "mapping" or "capacity"
    std::optional<std::string> model_type;
    std::optional<std::uint64_t> mapping_version;
    std::optional<std::string> published_at;
    std::optional<std::string> requested_model;
    std::optional<std::string> requested_effort;
    // Not written: the "type_mapping" key used (an engine's wire name) and
    // the deep-work outcome.
    std::optional<std::string> mapping_target;
    std::optional<workload::Policy> workload;
    std::optional<workload::Unavailable> workload_unavailable;

    friend bool operator==(const Selection&, const Selection&) = default;
};

// "source" always, then each present optional in field order.
[[nodiscard]] nlohmann::ordered_json to_json(const Selection& selection);

}  // namespace corvane::agents::model_selection
