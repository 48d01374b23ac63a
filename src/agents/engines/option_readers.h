#pragma once

// Readers over the configuration options an engine's adapter advertises:
// pure functions of the JSON list, shared by every caller that must find an
// option without knowing the engine.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::engines {

// The id of the reasoning-effort option: by category first, then by id.
[[nodiscard]] std::optional<std::string> effort_option_of(const nlohmann::ordered_json& config_options);
// The current model and the effort levels it offers.
[[nodiscard]] std::optional<std::pair<std::string, std::vector<std::string>>> effort_levels_of(
    const nlohmann::ordered_json& config_options);
// The values that option offers; empty when none.
[[nodiscard]] std::vector<std::string> select_values_of(const nlohmann::ordered_json& config_options,
                                                        std::string_view option_id);
// Appends the choice values found in `choices`, groups flattened in
// document order.
void collect_select_values(const nlohmann::ordered_json* choices, std::vector<std::string>& out);

}  // namespace corvane::agents::engines
