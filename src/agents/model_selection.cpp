#include "agents/model_selection.h"

#include <nlohmann/json.hpp>

namespace corvane::agents::model_selection {

nlohmann::ordered_json to_json(const Selection& s) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["source"] = s.source;
    if (s.model_type) out["model_type"] = *s.model_type;
    if (s.mapping_version) out["mapping_version"] = *s.mapping_version;
    if (s.published_at) out["published_at"] = *s.published_at;
    if (s.requested_model) out["requested_model"] = *s.requested_model;
    if (s.requested_effort) out["requested_effort"] = *s.requested_effort;
    return out;
}

}  // namespace corvane::agents::model_selection
