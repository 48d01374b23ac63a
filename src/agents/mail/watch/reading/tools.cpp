#include "agents/mail/watch/reading/tools.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agents/google/extension.h"
#include "agents/google/mcp.h"
#include "agents/mail/watch/reading/ids/ids.h"
#include "agents/orders/records/text.h"
#include "agents/runtime/fields/json_fields.h"
#include "json/reader.h"
#include "text/case.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::watch {

namespace {

namespace asio = boost::asio;

constexpr std::size_t most_label_chars = 100;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The sign-in problems the helper reports only in its text, whatever
// wraps it.
ToolFailure failure_of(std::string_view text) {
    const std::string lower = text::lower(text);
    constexpr std::array<std::string_view, 3> sign_in{"authenticat", "invalid_grant", "no browser available"};
    for (const auto word : sign_in)
        if (lower.find(word) != std::string::npos) return ToolFailure::needs_sign_in;
    return ToolFailure::call_failed;
}

std::string_view text_field(const Json& object, std::string_view key) {
    const auto* found = fields::text_member(object, key);
    return found != nullptr ? std::string_view{*found} : std::string_view{};
}

Json string_array(const std::vector<std::string>& items) {
    Json array = Json::array();
    for (const auto& item : items) array.push_back(item);
    return array;
}

}  // namespace

std::string_view to_message(ToolFailure failure) {
    switch (failure) {
        case ToolFailure::timeout: return timeout_word;
        case ToolFailure::call_failed: return call_failed;
        case ToolFailure::needs_sign_in: return needs_sign_in;
    }
    return {};
}

const std::string& read_only_features() { return google::default_switch_list(); }

asio::awaitable<ToolResult> tool(google::Mcp& mcp, std::string name, Json arguments) {
    co_return co_await tool_within(mcp, std::move(name), std::move(arguments), tool_deadline);
}

asio::awaitable<ToolResult> tool_within(google::Mcp& mcp, std::string name, Json arguments,
                                        std::chrono::nanoseconds deadline) {
    Json params = Json::object();
    params["name"] = std::move(name);
    params["arguments"] = std::move(arguments);
    auto answer = co_await mcp.request("tools/call", std::move(params), deadline);
    if (!answer) {
        const bool late = answer.error() == google::McpFailure::sign_in_timeout;
        co_return std::unexpected(late ? ToolFailure::timeout : ToolFailure::call_failed);
    }
    bool failed = false;
    if (answer->is_object()) {
        const auto flag = answer->find("isError");
        failed = flag != answer->end() && flag->is_boolean() && flag->get<bool>();
    }
    const auto text = google::tool_text(*answer);
    if (!text) {
        if (failed) co_return std::unexpected(ToolFailure::call_failed);
        co_return Json{};
    }
    auto parsed = json::parse(*text);
    Json value = parsed ? std::move(*parsed) : Json{};
    if (!failed && !(value.is_object() && value.contains("error"))) co_return value;
    co_return std::unexpected(failure_of(*text));
}

asio::awaitable<std::expected<void, std::string_view>> modify(google::Mcp& mcp, std::vector<std::string> ids,
                                                              std::vector<std::string> add,
                                                              std::vector<std::string> remove) {
    Json arguments = Json::object();
    arguments["messageIds"] = string_array(ids);
    if (!add.empty()) arguments["addLabelIds"] = string_array(add);
    if (!remove.empty()) arguments["removeLabelIds"] = string_array(remove);
    auto result = co_await tool(mcp, "gmail_batchModify", std::move(arguments));
    if (!result) co_return std::unexpected(to_message(result.error()));
    if (const auto* status = fields::text_member(*result, "status"); status != nullptr && *status == "success")
        co_return std::expected<void, std::string_view>{};
    co_return std::unexpected(call_failed);
}

bool system_name(std::string_view name) {
    const auto trimmed = text::trim(name, text::separator_space);
    if (trimmed.empty()) return false;
    std::string upper(trimmed);
    std::ranges::transform(upper, upper.begin(), ascii_upper);
    constexpr std::array<std::string_view, 9> own{"INBOX",  "SPAM",    "TRASH",     "DRAFT", "SENT",
                                                  "CHAT",   "UNREAD",  "STARRED",   "IMPORTANT"};
    return std::ranges::find(own, upper) != own.end() || upper.starts_with("CATEGORY_");
}

FoundLabel find_label(const Json& labels, std::string_view name) {
    const auto wanted = text::trim(name, text::separator_space);
    if (system_name(wanted)) return {.kind = LabelKind::system};
    struct Label {
        std::string_view type, id, name;
    };
    std::vector<Label> user;
    if (const auto* list = fields::member(labels, "labels"); list != nullptr && list->is_array()) {
        for (const auto& item : *list) {
            if (!item.is_object()) continue;
            const Label label{text_field(item, "type"), text_field(item, "id"), text_field(item, "name")};
            if (label.type == "system") {
                if (text::equal_ignoring_case(label.name, wanted) || text::equal_ignoring_case(label.id, wanted))
                    return {.kind = LabelKind::system};
                continue;
            }
            if (gmail_id(label.id)) user.push_back(label);
        }
    }
    for (const auto& label : user)
        if (label.name == wanted) return {.kind = LabelKind::id, .id = std::string{label.id}};
    for (const auto& label : user)
        if (text::equal_ignoring_case(label.name, wanted)) return {.kind = LabelKind::id, .id = std::string{label.id}};
    return {};
}

std::expected<std::string, std::string_view> label_name(const Json* value) {
    if (value == nullptr || !value->is_string()) return std::unexpected(bad_args);
    const auto& name = value->get_ref<const std::string&>();
    if (text::trim(name, text::separator_space).empty() || orders::char_count(name) > most_label_chars ||
        web::has_control_character(name))
        return std::unexpected(bad_args);
    return name;
}

}  // namespace corvane::agents::watch
