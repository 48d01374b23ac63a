#pragma once

// The browser tools' reading of the page driver's values: the target of a
// click or type call, and a console read cleaned for the agent.

#include <cstdint>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "agents/browser_tools/browser_driver/driver.h"
#include "agents/browser_tools/reply.h"

namespace corvane::agents::browser_tools {

// The target named by a click or type call's arguments, or the refusal.
[[nodiscard]] std::expected<browser_driver::Target, Reply> target_of(const nlohmann::ordered_json& args);

struct CleanConsole {
    nlohmann::ordered_json entries;  // array of {level, text}
    std::uint64_t dropped = 0;
};
// The warnings and errors worth giving back from a console read, or none
// when the page no longer holds what the capture keeps.
[[nodiscard]] std::optional<CleanConsole> clean_console(const nlohmann::ordered_json& record);

}  // namespace corvane::agents::browser_tools
