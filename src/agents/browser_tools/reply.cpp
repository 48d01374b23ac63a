#include "agents/browser_tools/reply.h"

#include <array>

namespace corvane::agents::browser_tools {

namespace {
constexpr std::array<std::string_view, 8> tool_names{"open",      "navigate",   "click",          "type",
                                                     "read_page", "screenshot", "console_errors", "status"};
}

std::optional<Tool> parse_tool(std::string_view name) {
    for (std::size_t i = 0; i < tool_names.size(); ++i)
        if (tool_names[i] == name) return static_cast<Tool>(i);
    return std::nullopt;
}

std::string_view name_of(Tool tool) { return tool_names[static_cast<std::size_t>(tool)]; }

}  // namespace corvane::agents::browser_tools
