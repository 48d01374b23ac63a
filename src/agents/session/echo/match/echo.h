#pragma once

// Whether the value an engine reports for an option confirms the value the
// program asked for. Claude may answer a full model id with an alias, mark
// the 1-million-token variant with a suffix, or name a model by its display
// label, so both sides of a Claude model are turned into one full id before
// they are compared. Pure functions over the advertised options list; kept
// apart so that engine-catalogue code can ask them without the session.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents::session {

// The "currentValue" text of the first option whose id is `option_id`.
[[nodiscard]] std::optional<std::string> current_value_of(const nlohmann::ordered_json& config_options,
                                                          std::string_view option_id);

// Whether `echoed` (reported or offered) satisfies `requested` for the
// option people call `word` ("model", "effort"). Identical texts always do.
[[nodiscard]] bool requested_echo_matches(engines::EngineId engine, std::string_view word, std::string_view requested,
                                          std::string_view echoed, const nlohmann::ordered_json& config_options);

// The full Claude model id a name stands for, read from the "model"
// option's choices; `scan_all` lets a name without its own choice be found
// through any choice's label.
[[nodiscard]] std::optional<std::string> claude_catalog_model(std::string_view name,
                                                              const nlohmann::ordered_json& config_options,
                                                              bool scan_all);

// The first option whose "id", or for one without "id" whose "configId",
// is "model".
[[nodiscard]] const nlohmann::ordered_json* model_option(const nlohmann::ordered_json& config_options);

// The choices (elements with a "value") of a select option's "options",
// groups walked depth first in document order.
void choice_leaves(const nlohmann::ordered_json& entries, std::vector<const nlohmann::ordered_json*>& out);

// (family, version) of a label such as "Claude Opus 4.1 (1m context)".
[[nodiscard]] std::optional<std::pair<std::string, std::string>> claude_label_version(std::string_view label);

// The sentence that refuses a start whose option the engine refused
// (`refused`) or kept at another value.
[[nodiscard]] std::string requested_option_refusal(std::string_view word, std::string_view requested,
                                                   const std::optional<std::string>& current, bool refused);

}  // namespace corvane::agents::session
