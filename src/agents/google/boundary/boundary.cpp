/*
 * Confines a session to one helper server and a set of Google servers, first by asking and then by
 * checking. claude_boundary builds the options that request the limits, and boundary_of compares
 * the engine's init message with them, returning the first difference as text or none when all
 * agree. helper_allows judges single tool names, also for boundary_of, and claude_owner finds the
 * server behind a name. A name that fits no server, or more than one, is refused.
 */
#include "agents/google/boundary/boundary.h"

#include <algorithm>
#include <array>
#include <expected>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvane::agents::google {

using Json = nlohmann::ordered_json;

namespace {

// The read tools of a Google server; every other tool there may change the
// person's data and is refused.
constexpr std::array<std::string_view, 23> read_tools{
    "docs_getSuggestions",   "docs_getText",          "drive_findFolder",        "drive_search",
    "drive_getComments",     "calendar_list",         "calendar_listEvents",     "calendar_getEvent",
    "calendar_findFreeTime", "gmail_search",          "gmail_get",               "gmail_listLabels",
    "people_getUserProfile", "people_getMe",          "people_getUserRelations", "slides_getText",
    "slides_getMetadata",    "sheets_getText",        "sheets_getMetadata",      "sheets_getRange",
    "time_getCurrentDate",   "time_getCurrentTime",   "time_getTimeZone",
};

// The engine's own tools, every one denied to a confined session.
constexpr std::array<std::string_view, 56> engine_tools{
    "Agent", "Artifact", "AskUserQuestion", "Bash", "ClaudeDesign", "CronCreate", "CronDelete", "CronList",
    "DesignSync", "Edit", "EndConversation", "EnterPlanMode", "EnterWorktree", "ExitPlanMode", "ExitWorktree",
    "Glob", "Grep", "ListAgents", "ListMcpResourcesTool", "LSP", "Monitor", "NotebookEdit", "OfferChromeSetup",
    "PowerShell", "Projects", "propose_skills", "ProposeGoal", "PushNotification", "Read",
    "ReadMcpResourceDirTool", "ReadMcpResourceTool", "ReadNotifications", "RemoteTrigger", "ReportFindings",
    "ScheduleWakeup", "SendFeedback", "SendMessage", "SendUserFile", "SendUserMessage", "ShareOnboardingGuide",
    "ShowOnboardingRolePicker", "Skill", "SubagentHandback", "Task", "TaskCreate", "TaskGet", "TaskList",
    "TaskStop", "TaskUpdate", "TodoWrite", "ToolSearch", "WaitForMcpServers", "WebFetch", "WebSearch", "Workflow",
    "Write",
};

// Helper tools a session never gets from a Google server.
constexpr std::array<std::string_view, 6> never_tools{
    "auth_clear", "auth_refreshToken", "gmail_downloadAttachment", "drive_downloadFile", "slides_getImages",
    "slides_getSlideThumbnail",
};

// The entries of `tools` are used as server names here, next to the helper's own server.
std::vector<std::string> servers_of(const session::HelperBoundary& boundary) {
    std::vector<std::string> servers{boundary.server};
    servers.insert(servers.end(), boundary.tools.begin(), boundary.tools.end());
    return servers;
}

std::string quoted_list(std::vector<std::string> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        // Dumping each name as JSON adds the quotes and escapes any inside it, so a name holding a
        // comma still reads as one entry.
        out += Json(names[i]).dump();
    }
    return out + "]";
}

// A member that must be a list of names: the names, or the reason it is not.
std::expected<std::vector<std::string>, std::string> names_at(const Json& observed, const char* key) {
    const auto found = observed.find(key);
    // A missing member and one of the wrong type give the same reason. An empty array is a valid,
    // empty result, which callers must tell apart from the error.
    if (found == observed.end() || !found->is_array()) return std::unexpected(fmt::format("no {} list", key));
    std::vector<std::string> names;
    for (const auto& element : *found) {
        if (!element.is_string()) return std::unexpected(fmt::format("{} holds a non-name", key));
        names.push_back(element.get<std::string>());
    }
    return names;
}

}  // namespace

// Splits "mcp__server__tool" by trying the known servers, since either part may itself hold "__".
// With the single server "a", "mcp__a__b__c" belongs to "a" with the tool "b__c".
std::optional<ToolOwner> claude_owner(std::string_view tool_name, const std::vector<std::string>& servers) {
    constexpr std::string_view prefix = "mcp__";
    if (servers.empty() || tool_name.size() < prefix.size() || !tool_name.starts_with(prefix)) return std::nullopt;
    const auto rest = tool_name.substr(prefix.size());
    const auto matches = [&](const std::string& server) {
        // The strict comparison asks for at least one character of tool name after the second
        // "__".
        return rest.size() > server.size() + 2 && rest.starts_with(server) &&
               rest.substr(server.size(), 2) == "__";
    };
    const auto first = std::find_if(servers.begin(), servers.end(), matches);
    if (first == servers.end()) return std::nullopt;
    // A second match makes the owner ambiguous: with servers "a" and "a__b", "mcp__a__b__c" fits
    // both and gets none. A server listed twice also matches twice, so the names must be distinct.
    if (std::find_if(std::next(first), servers.end(), matches) != servers.end()) return std::nullopt;
    return ToolOwner{*first, std::string{rest.substr(first->size() + 2)}};
}

bool helper_allows(const std::optional<std::string>& tool, const std::optional<std::string>& server,
                   const session::HelperBoundary& boundary) {
    if (!tool || !server) return false;
    const auto owner = claude_owner(*tool, servers_of(boundary));
    // The server given by the caller must agree with the one read from the tool's name; neither is
    // enough alone.
    if (!owner || owner->server != *server) return false;
    // Every tool of the helper's own server is allowed. On the other servers the exact name must
    // be in read_tools, so "drive_search" passes and "drive_downloadFile" does not.
    if (owner->server == boundary.server) return true;
    return std::find(read_tools.begin(), read_tools.end(), owner->tool) != read_tools.end();
}

std::optional<std::string> boundary_of(const Json& observed, const session::HelperBoundary& boundary) {
    // A returned text means a mismatch and none means agreement, so a caller must not read an
    // empty result as a failure.
    if (!observed.is_object()) return "not the engine's init message";
    const auto servers = servers_of(boundary);
    auto tools = names_at(observed, "tools");
    if (!tools) return tools.error();
    for (const auto& tool : *tools) {
        // The engine's own tools, such as "Read", lack the "mcp__" prefix, have no owner and so
        // end the check here.
        const auto owner = claude_owner(tool, servers);
        if (!owner || !helper_allows(tool, owner->server, boundary))
            return fmt::format("a tool the helper may not have: {}", tool);
    }
    const auto rows = observed.find("mcp_servers");
    if (rows == observed.end() || !rows->is_array()) return "no mcp_servers list";
    std::vector<std::string> seen;
    for (const auto& row : *rows) {
        // For a row that is no object `name` is set to its end, and the next line tests the kind
        // of the row before it uses `name`.
        const auto name = row.is_object() ? row.find("name") : row.end();
        if (!row.is_object() || name == row.end() || !name->is_string()) return "an mcp_servers row has no name";
        seen.push_back(name->get<std::string>());
    }
    auto wanted = servers;
    // Sorting makes the order irrelevant but keeps duplicates, so a server reported twice differs
    // from one wanted once, and a missing server is as much a mismatch as an extra one.
    std::sort(seen.begin(), seen.end());
    std::sort(wanted.begin(), wanted.end());
    if (seen != wanted) return fmt::format("mcp_servers are {}, not {}", quoted_list(seen), quoted_list(wanted));
    for (const char* key : {"skills", "slash_commands"}) {
        auto names = names_at(observed, key);
        if (!names) return names.error();
        // The list has to be present and empty; names_at has already turned a missing one into an
        // error.
        if (!names->empty()) return fmt::format("{} are not empty: {}", key, quoted_list(*names));
    }
    const auto plugins = observed.find("plugins");
    if (plugins == observed.end() || !plugins->is_array()) return "no plugins list";
    if (!plugins->empty()) return fmt::format("plugins are not empty: {}", plugins->size());
    // The observed list carries null for a member the message left out.
    if (const auto agents = observed.find("agents");
        agents != observed.end() && !agents->is_null() && !(agents->is_array() && agents->empty()))
        return fmt::format("agents are not empty: {}", agents->dump());
    const auto mode = observed.find("permissionMode");
    if (mode == observed.end() || !mode->is_string()) return "the mode is None, not default";
    // dump() keeps the JSON quotes, so a mode of "plan" is reported as Some("plan").
    if (*mode != "default") return fmt::format("the mode is Some({}), not default", mode->dump());
    return std::nullopt;
}

// Takes the server names without their "mcp__" prefix, which is added to the denied tools below.
Json claude_boundary(const std::vector<std::string>& servers) {
    Json deny = Json::array();
    // The engine's 56 tools are denied once and the six helper tools once per server, so two
    // servers give 56 + 12 = 68 entries.
    for (const auto tool : engine_tools) deny.push_back(tool);
    for (const auto& server : servers)
        for (const auto tool : never_tools) deny.push_back(fmt::format("mcp__{}__{}", server, tool));
    Json options{
        {"tools", Json::array()},
        {"strictMcpConfig", true},
        {"settingSources", Json::array()},
        {"allowDangerouslySkipPermissions", false},
        {"extraArgs", Json{{"restricted", nullptr}, {"disable-slash-commands", nullptr}}},
        {"disallowedTools", std::move(deny)},
    };
    // Asks the engine to pass on its raw init message, the one boundary_of reads. The outer
    // Json::array keeps this a list holding one object.
    Json raw = Json::array({Json{{"type", "system"}, {"subtype", "init"}}});
    return Json{{"claudeCode", Json{{"emitRawSDKMessages", std::move(raw)}, {"options", std::move(options)}}}};
}

}  // namespace corvane::agents::google
