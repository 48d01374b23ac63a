#pragma once

// The browser tool server's wire forms: the eight tools, the answer every
// tool call ends with and its MCP result, the tool catalogue, and the
// JSON-RPC answer lines.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::agents::browser_tools {

inline constexpr std::string_view server_name = "redezidid_browser";

class Tool {
public:
    // In catalogue order.
    enum Value : std::uint8_t { open, navigate, click, type, read_page, screenshot, console_errors, status };

    constexpr Tool(Value value) : value_{value} {}  // NOLINT: a tool is its value
    constexpr operator Value() const { return value_; }

    // Exact, case-sensitive and whole; any other text names no tool.
    [[nodiscard]] static std::optional<Tool> parse(std::string_view name);
    [[nodiscard]] std::string_view name() const;

private:
    Value value_;
};

// The answer of one tool call. `body` and `image` are set only where a tool
// returns them.
struct Reply {
    std::string text;
    std::optional<std::string> body;
    std::optional<std::string> image;  // PNG bytes
    nlohmann::ordered_json structured;  // null: none
    bool refused = false;

    [[nodiscard]] static Reply ok(std::string text, nlohmann::ordered_json fields);
    [[nodiscard]] static Reply refuse(std::string text);
    [[nodiscard]] static Reply refuse_with(std::string text, nlohmann::ordered_json fields);

    // The `result` of a tools/call: the text (with the compact fields on a
    // second line), the body, the image, then isError.
    [[nodiscard]] nlohmann::ordered_json to_mcp() const;
};

[[nodiscard]] nlohmann::ordered_json why_schema();
// The element target's schema with `extra` (name to schema) appended in order.
[[nodiscard]] nlohmann::ordered_json target_schema(const nlohmann::ordered_json& extra);
// The eight tool descriptors, built anew on every call.
[[nodiscard]] nlohmann::ordered_json tools_list();

// Compact answer lines, without a line end.
[[nodiscard]] std::string rpc_result(const nlohmann::ordered_json& id, const nlohmann::ordered_json& result);
[[nodiscard]] std::string rpc_error(const nlohmann::ordered_json& id, std::int64_t code, std::string_view message);

}  // namespace corvane::agents::browser_tools
