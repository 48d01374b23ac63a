#pragma once

// The session layer's rule for whether an engine honoured a requested
// option value, kept apart so that engine-catalogue code can ask it
// without the session records.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors.h"

namespace corvane::agents::session {

// Whether the value an engine echoed or offered for an option satisfies the
// requested one. Identical texts always do.
// TODO(session lifecycle): Claude's model-name rule (aliases, "[1m]"
// variants, names from the model catalog) for its "model" option.
[[nodiscard]] bool requested_echo_matches(engines::EngineId engine, std::string_view option_id,
                                          std::string_view requested, std::string_view echoed,
                                          const nlohmann::ordered_json& advertised);
inline constexpr bool echo_rules_are_stand_in = true;

}  // namespace corvane::agents::session
