#pragma once

// The one way the mail readers call a tool of the Google helper: a
// `tools/call` request within a deadline whose answer is a JSON value or one
// short failure word, and the Gmail label helpers the plans use.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::google {
class Mcp;
}

namespace corvane::agents::watch {

using Json = nlohmann::ordered_json;

// Failure words of the reading layer.
inline constexpr std::string_view timeout_word = "timeout";
inline constexpr std::string_view call_failed = "call_failed";
inline constexpr std::string_view needs_sign_in = "needs_sign_in";
inline constexpr std::string_view bad_args = "bad_args";

inline constexpr std::chrono::seconds tool_deadline{60};

// What a direct run that only reads passes the helper: every tool that
// writes or sends switched off.
[[nodiscard]] const std::string& read_only_features();

// Why a tool call gave no answer; its word is timeout_word, call_failed or
// needs_sign_in.
enum class ToolFailure { timeout, call_failed, needs_sign_in };
[[nodiscard]] std::string_view to_message(ToolFailure failure);

// A tool's answer, or why not. The connection stays usable after any
// failure.
using ToolResult = std::expected<Json, ToolFailure>;

[[nodiscard]] boost::asio::awaitable<ToolResult> tool(google::Mcp& mcp, std::string name, Json arguments);
[[nodiscard]] boost::asio::awaitable<ToolResult> tool_within(google::Mcp& mcp, std::string name, Json arguments,
                                                             std::chrono::nanoseconds deadline);

// Adds and removes labels on messages; a failure word when the helper did
// not answer "success".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string_view>> modify(google::Mcp& mcp,
                                                                                   std::vector<std::string> ids,
                                                                                   std::vector<std::string> add,
                                                                                   std::vector<std::string> remove);

enum class LabelKind { system, id, not_found };
struct FoundLabel {
    LabelKind kind = LabelKind::not_found;
    std::string id{};  // the user label's id when `kind` is id
    friend bool operator==(const FoundLabel&, const FoundLabel&) = default;
};

// The label `name` names in a `gmail_listLabels` reply.
[[nodiscard]] FoundLabel find_label(const Json& labels, std::string_view name);
// One of Gmail's own labels, in any letter case.
[[nodiscard]] bool system_name(std::string_view name);
// The label a plan names (null when absent), exactly as given, or "bad_args".
[[nodiscard]] std::expected<std::string, std::string_view> label_name(const Json* value);

}  // namespace corvane::agents::watch
