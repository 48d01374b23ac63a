#pragma once

// The ids of platform-ordered engine steps.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::engine_step {

// The value as a step id: a text of exactly 32 hexadecimal digits, either
// case, kept as given; none for anything else.
[[nodiscard]] std::optional<std::string> step_id(const nlohmann::ordered_json& value);

}  // namespace corvane::agents::engine_step
