#include "agents/connection/engine_step/step_id/step_id.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane::agents::engine_step {

std::optional<std::string> step_id(const nlohmann::ordered_json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != 32) return std::nullopt;
    // Not std::isxdigit: it follows the locale, which the GUI sets.
    const bool hex = std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
    if (!hex) return std::nullopt;
    return text;
}

}  // namespace corvane::agents::engine_step
