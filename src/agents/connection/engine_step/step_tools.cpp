/*
 * Keeps a mutex-guarded table from step key to that step's tools and message sender, and answers
 * JSON-RPC lines of an MCP server for those steps. tools_handle parses one line, copies the step's
 * entry out of the table and picks the reply by method. A tools/call goes on to call, which checks
 * the input, sends it to the step with a oneshot channel and suspends until the answer comes. The
 * lock is held only inside open, get and close, never across a suspension.
 */
#include "agents/connection/engine_step/step_tools.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/runtime/fields/json_fields.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/oneshot.h"
#include "rt/random_id.h"

namespace corvane::agents::engine_step {

void StepTools::open(const std::string& key, std::vector<Tool> tools, MsgSender sender) {
    Entry entry{std::make_shared<const std::vector<Tool>>(std::move(tools)), std::move(sender)};
    // Declared before the lock because locals are destroyed in reverse order: the mutex is
    // released first, then the old entry goes. Swapping the two lines would run the sender's
    // destructor under the lock.
    std::optional<Entry> dropped;
    std::lock_guard lock{mutex_};
    if (auto found = entries_.find(key); found != entries_.end()) {
        // The earlier sender is dropped after the lock: its last clone closes a channel.
        dropped.emplace(std::move(found->second));
        found->second = std::move(entry);
        return;
    }
    entries_.emplace(key, std::move(entry));
}

// The returned copy shares the tool list and holds its own sender, so it stays usable after a
// close or replacement of the key, until the caller drops it.
std::optional<StepTools::Entry> StepTools::get(const std::string& key) const {
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

void StepTools::close(const std::string& key) {
    std::optional<Entry> dropped;
    std::lock_guard lock{mutex_};
    if (auto found = entries_.find(key); found != entries_.end()) {
        dropped.emplace(std::move(found->second));
        entries_.erase(found);
    }
}

namespace {

constexpr std::string_view step_tools_log = "agents::engine_step";
constexpr std::string_view default_protocol = "2025-06-18";
constexpr std::string_view has_ended = "this step has ended";

// One answered request: its line and the log's outcome word.
struct Answered {
    std::string line;
    std::string_view outcome;
};

// Gives the log one of five fixed labels, so method text from the client never reaches it. The
// returned view points at a literal and outlives the argument.
std::string_view label_of(std::string_view method) {
    for (std::string_view served : {"initialize", "tools/list", "tools/call", "ping"})
        if (method == served) return served;
    return "another method";
}

Json initialized(const Json& params) {
    const Json* asked = fields::member(params, "protocolVersion");
    return Json{{"protocolVersion", asked != nullptr && asked->is_string() ? *asked : Json(default_protocol)},
                {"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", server_name}, {"version", CORVANE_VERSION}}}};
}

Answered ended(const Json& id) { return {rpc_error(id, -32000, has_ended), "ended"}; }

// Hands the call to the step and waits for its answer. The entry is let go
// once the call is sent, so a waiting call never keeps the step's channel
// open.
boost::asio::awaitable<Answered> call(Json id, Json params, std::optional<StepTools::Entry> entry) {
    const std::string* name = fields::text_member(params, "name");
    // The list may be freed by entry.reset() below, so this reference is read only before that.
    // The caller must pass an entry that holds a value.
    const auto& tools = *entry->tools;
    if (name == nullptr || std::ranges::none_of(tools, [&](const Tool& tool) { return tool.name == *name; }))
        co_return Answered{rpc_error(id, -32602, "unknown tool"), "unknown tool"};
    const Json* given = fields::member(params, "arguments");
    Json arguments = given == nullptr || given->is_null() ? Json::object() : *given;
    if (!arguments.is_object()) co_return Answered{rpc_error(id, -32602, "arguments must be an object"), "bad input"};
    // Measured after serialising again, so whitespace in the request does not count: { "a" : 1 }
    // is 7 bytes. Exactly 16384 bytes still pass.
    if (arguments.dump().size() > call_arguments_max)
        co_return Answered{rpc_error(id, -32602, "arguments are too large"), "bad input"};
    auto [answer, answered] = rt::oneshot<CallAnswer>();
    Msg message{Msg::CallMsg{.call = Call{.id = rt::random_hex(), .name = *name, .input = std::move(arguments)},
                             .answer = std::make_shared<rt::OneshotSender<CallAnswer>>(std::move(answer))}};
    const bool sent = entry->sender.send(std::move(message));
    entry.reset();
    if (!sent) co_return ended(id);
    // An empty reply and a value other than Answer both become the ended error. The text pointer
    // refers into reply, which must stay alive until the result is built.
    auto reply = co_await answered.receive();
    // A step past its deadline is ending too.
    const auto* text = reply ? std::get_if<CallAnswer::Answer>(&reply->value) : nullptr;
    if (text == nullptr) co_return ended(id);
    // A failure reported by the tool is still a JSON-RPC result, marked by isError.
    Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text->text}}})}, {"isError", text->error}};
    co_return Answered{rpc_result(id, result), text->error ? "error result" : "result"};
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> tools_handle(std::string line, std::string key,
                                                              const StepTools& registry) {
    auto parsed = json::parse(line);
    if (!parsed) co_return std::vector<std::string>{rpc_error(nullptr, -32700, "parse error")};
    const Json* found_id = fields::member(*parsed, "id");
    if (found_id == nullptr) co_return std::vector<std::string>{};
    const Json id = *found_id;
    const std::string* found_method = fields::text_member(*parsed, "method");
    const std::string method = found_method != nullptr ? *found_method : std::string{};
    if (method.starts_with("notifications/")) co_return std::vector<std::string>{};
    const Json* found_params = fields::member(*parsed, "params");
    Json params = found_params != nullptr ? *found_params : Json(nullptr);

    const auto label = label_of(method);
    // Looked up before the method is examined, so even ping or an unknown method gets the ended
    // error once the key is closed.
    auto entry = registry.get(key);
    Answered answered;
    if (!entry) {
        answered = ended(id);
    } else if (method == "initialize") {
        answered = {rpc_result(id, initialized(params)), "answered"};
    } else if (method == "ping") {
        answered = {rpc_result(id, Json::object()), "answered"};
    } else if (method == "tools/list") {
        answered = {rpc_result(id, Json{{"tools", tools_handle(*entry->tools)}}), "answered"};
    } else if (method == "tools/call") {
        answered = co_await call(id, std::move(params), std::move(entry));
    } else {
        answered = {rpc_error(id, -32601, "method not found"), "refused"};
    }
    // A moved-from optional still counts as holding a value, so this also clears what the
    // tools/call branch left; the other branches let go of their sender copy here.
    entry.reset();
    log::info(step_tools_log, "engine step: the step server answered {} ({})", label, answered.outcome);
    co_return std::vector<std::string>{std::move(answered.line)};
}

}  // namespace corvane::agents::engine_step
