/*
 * Answers one JSON-RPC line at a time for the browser's MCP server. handle parses the line, drops
 * what needs no answer, settles ping, initialize and tools/list on the spot and passes tools/call
 * on to the browser state. A refused tool call still goes out as a result, while JSON-RPC errors
 * stand for an unparsable line or an unknown method. The small readers turn missing or mistyped
 * members into null or empty text instead of throwing.
 */
#include "agents/browser_tools/server.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/browser_tools/state.h"
#include "agents/browser_tools/tools.h"
#include "json/reader.h"

namespace corvane::agents::browser_tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view default_protocol = "2025-06-18";

const Json* line_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found != object.end() ? &*found : nullptr;
}

std::string line_text(const Json* value) { return value && value->is_string() ? value->get<std::string>() : std::string{}; }

Json initialize_answer(const Json& params) {
    const Json* version = line_member(params, "protocolVersion");
    // A version given as text is sent back unchanged; the default stands in only when it is
    // missing or not a string.
    return Json{{"protocolVersion", version && version->is_string() ? *version : Json(default_protocol)},
                {"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", server_name}, {"version", CORVANE_VERSION}}},
                {"instructions", browser_instructions}};
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> handle(BrowserToolsState& state, ViewHost& views, std::string sid,
                                                          std::string line) {
    auto parsed = json::parse(line);
    if (!parsed) co_return rpc_error(nullptr, -32700, "parse error");
    const Json& request = *parsed;
    const Json* id_found = line_member(request, "id");
    // Covers lines that parse but aren't objects, too: `[1,2]` has no id and gets no answer. An
    // explicit null id does count as one.
    if (!id_found) co_return std::nullopt;
    const Json id = *id_found;
    const std::string method = line_text(line_member(request, "method"));
    if (method.starts_with("notifications/")) co_return std::nullopt;
    const Json* params_found = line_member(request, "params");
    const Json params = params_found ? *params_found : Json(nullptr);

    if (method == "ping") co_return rpc_result(id, Json::object());
    if (method == "initialize") co_return rpc_result(id, initialize_answer(params));
    if (method == "tools/list") co_return rpc_result(id, Json{{"tools", tools_list()}});
    if (method != "tools/call") co_return rpc_error(id, -32601, "method not found");

    std::string name = line_text(line_member(params, "name"));
    const Json* arguments = line_member(params, "arguments");
    // Only missing arguments become an empty object; an explicit null is passed on as null.
    Json args = arguments ? *arguments : Json::object();
    const Reply reply = co_await state.call_within(views, std::move(sid), std::move(name), std::move(args));
    co_return rpc_result(id, reply.to_mcp());
}

}  // namespace corvane::agents::browser_tools
