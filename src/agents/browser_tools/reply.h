#pragma once

// The tools of the browser tool server and the answer of one tool call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::agents::browser_tools {

// In catalogue order.
enum class Tool : std::uint8_t { open, navigate, click, type, read_page, screenshot, console_errors, status };

// Exact, case-sensitive, whole-name match.
[[nodiscard]] std::optional<Tool> parse_tool(std::string_view name);
[[nodiscard]] std::string_view name_of(Tool tool);

struct Reply {
    std::string text;
    std::optional<std::string> body{};
    std::optional<std::string> image{};  // PNG bytes
    nlohmann::ordered_json structured{};  // null: none
    bool refused = false;

    [[nodiscard]] static Reply ok(std::string text, nlohmann::ordered_json fields) {
        return Reply{.text = std::move(text), .structured = std::move(fields)};
    }
    [[nodiscard]] static Reply refuse(std::string text) { return Reply{.text = std::move(text), .refused = true}; }
    [[nodiscard]] static Reply refuse_with(std::string text, nlohmann::ordered_json fields) {
        return Reply{.text = std::move(text), .structured = std::move(fields), .refused = true};
    }

    // The `result` of a tools/call: the text (with the compact fields on a
    // second line), the body, the image, then isError.
    [[nodiscard]] nlohmann::ordered_json to_mcp() const;
};

}  // namespace corvane::agents::browser_tools
