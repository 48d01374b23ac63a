/*
 * Maps tools to their words through one table read in both directions, so parse_tool and name_of
 * can't drift apart; a tool added to the enum needs a row here as well.
 */
#include "agents/browser_tools/reply.h"

#include "text/words.h"

namespace corvane::agents::browser_tools {

namespace {
constexpr auto tool_names = text::words<Tool>({
    {Tool::open, "open"},
    {Tool::navigate, "navigate"},
    {Tool::click, "click"},
    {Tool::type, "type"},
    {Tool::read_page, "read_page"},
    {Tool::screenshot, "screenshot"},
    {Tool::console_errors, "console_errors"},
    {Tool::status, "status"},
});
}

std::optional<Tool> parse_tool(std::string_view name) { return tool_names.from_word(name); }

std::string_view name_of(Tool tool) { return tool_names.to_word(tool); }

}  // namespace corvane::agents::browser_tools
