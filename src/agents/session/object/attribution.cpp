/*
 * Turns the loosely shaped JSON that engines send into small typed answers: which server a tool
 * call belongs to, whether it posts to a room, what step an update marks. The server checks all
 * rest on attributed_server, which picks the members to read by engine. engine_step yields the
 * steps that absorbed_step folds one by one, in order of arrival, into an AbsorbWatch. No state is
 * kept here between calls: the watch and the text buffer belong to the caller.
 */
#include "agents/session/object/attribution.h"

#include <array>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agents/session/records/session.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::session {

using Json = nlohmann::ordered_json;

namespace {

// The result points into `value`, so it lasts only as long as that document stays alive and
// unchanged. A member that holds JSON null still gives a non-null pointer; only a missing path
// gives nullptr.
const Json* at_pointer(const Json& value, const char* pointer) {
    const Json::json_pointer where{pointer};
    return value.contains(where) ? &value.at(where) : nullptr;
}

// The first of `pointers` that exists decides; a member that is not a text
// gives none without trying the rest.
std::optional<std::string> first_text(const Json& value, std::initializer_list<const char*> pointers) {
    for (const char* pointer : pointers) {
        const Json* found = at_pointer(value, pointer);
        if (found == nullptr) continue;
        if (!found->is_string()) return std::nullopt;
        return found->get<std::string>();
    }
    return std::nullopt;
}

// The view refers to the string inside `value`. A missing member, a non-text one and an empty text
// all come back empty; a caller that must tell them apart uses at_pointer, as engine_step does for
// the status.
std::string_view text_at(const Json& value, const char* pointer) {
    const Json* found = at_pointer(value, pointer);
    if (found == nullptr || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

// The match is exact, case included. A word outside the table gives unknown, which absorbed_step
// treats as neither a person nor background work.
OriginClass origin_class(std::string_view kind) {
    static constexpr std::array<std::pair<std::string_view, OriginClass>, 9> classes{{
        {"human", OriginClass::person},
        {"channel", OriginClass::person},
        {"unclassified", OriginClass::person},
        {"auto-continuation", OriginClass::person},
        {"peer", OriginClass::background},
        {"observer", OriginClass::background},
        {"coordinator", OriginClass::background},
        {"task-notification", OriginClass::background},
        {"observer-activity", OriginClass::background},
    }};
    for (const auto& [word, cls] : classes)
        if (word == kind) return cls;
    return OriginClass::unknown;
}

// One UTF-8 sequence ending at `end`; none when the bytes there do not form one.
std::optional<std::pair<char32_t, std::size_t>> last_scalar(std::string_view text, std::size_t end) {
    std::size_t start = end;
    // Walks back over continuation bytes (10xxxxxx), four bytes at the most, and stops on the
    // first other byte. For "é", bytes C3 A9, it passes A9 and stops on C3, two bytes before
    // `end`.
    while (start > 0 && end - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    if (start == end) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // The length the lead byte announces must equal the bytes walked. C3 A9 A9 stops on C3 after
    // three bytes, but C3 announces two, so there is no result. A run with no lead byte gets
    // length 0 and ends here too.
    if (length == 0 || start + length != end) return std::nullopt;
    char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    // Each continuation byte adds its low six bits. For C3 A9, `c` starts as 3 and becomes 3 * 64
    // + 41 = 233, which is U+00E9.
    for (std::size_t i = start + 1; i < end; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return std::pair{c, length};
}

}  // namespace

std::optional<std::string> attributed_server(engines::EngineId engine, const Json& call) {
    if (!call.is_object()) return std::nullopt;
    switch (engine) {
        case engines::EngineId::gemini:
        case engines::EngineId::grok:
            // The order is the precedence: a top-level name wins over one under "_meta".
            return first_text(call, {"/serverName", "/server_name", "/_meta/serverName", "/_meta/server_name"});
        case engines::EngineId::claude: {
            const Json* claude = at_pointer(call, "/_meta/claudeCode");
            if (claude == nullptr) return std::nullopt;
            // An explicit server name decides even when it is not a text: the result is then none,
            // with no fallback to the tool name.
            if (const Json* name = at_pointer(*claude, "/mcpServer/name"))
                return name->is_string() ? std::optional{name->get<std::string>()} : std::nullopt;
            if (!claude->is_object()) return std::nullopt;
            const auto tool = claude->find("toolName");
            if (tool == claude->end() || !tool->is_string()) return std::nullopt;
            return claude_tool_server(tool->get_ref<const std::string&>());
        }
        case engines::EngineId::codex: {
            const Json* mcp = at_pointer(call, "/_meta/is_mcp_tool_call");
            // Only the boolean true counts, not a text or a number. Without this test, an ordinary
            // tool whose raw input has a "server" member would pass for an MCP call.
            if (mcp == nullptr || !mcp->is_boolean() || !mcp->get<bool>()) return std::nullopt;
            return first_text(call, {"/rawInput/server"});
        }
    }
    return std::nullopt;
}

std::optional<std::string> claude_tool_server(std::string_view tool_name) {
    constexpr std::string_view prefix = "mcp__";
    if (tool_name.size() < prefix.size() || !tool_name.starts_with(prefix)) return std::nullopt;
    const auto rest = tool_name.substr(prefix.size());
    // Splitting at the last "__" keeps a server name that contains the separator:
    // "mcp__a__b__read" gives "a__b". "mcp__read" has no second separator and gives none.
    const auto last = rest.rfind("__");
    if (last == std::string_view::npos) return std::nullopt;
    return std::string{rest.substr(0, last)};
}

bool brokered_call(engines::EngineId engine, const CorvaneToolsState& tools, const Json& call) {
    const auto* brokered = std::get_if<CorvaneToolsState::Brokered>(&tools.state);
    if (brokered == nullptr) return false;
    const auto server = attributed_server(engine, call);
    if (!server) return false;
    // The browser server counts only when the brokered state has `browser` set; the other two
    // names need no more than the brokered state itself.
    return *server == brokered->server || (brokered->browser && *server == "redezidid_browser") ||
           *server == "ruzazered_ivizuvu";
}

bool is_brokered_corvane_tool(engines::EngineId engine, const Json& update, std::string_view server) {
    const auto attributed = attributed_server(engine, update);
    return attributed && *attributed == server;
}

bool is_post_call(engines::EngineId engine, const Json& call, std::string_view server) {
    const auto attributed = attributed_server(engine, call);
    if (!attributed || *attributed != server) return false;
    std::string_view tool;
    switch (engine) {
        case engines::EngineId::gemini:
        case engines::EngineId::grok: {
            // These engines name the tool in the title, in one of two forms. For server "s", both
            // "mcp__s__post_in_room" and "mcp.s.post_in_room" leave "post_in_room"; a title in
            // neither form is no post.
            const auto title = text_at(call, "/title");
            const std::string underscored = "mcp__" + std::string{server} + "__";
            const std::string dotted = "mcp." + std::string{server} + ".";
            if (title.starts_with(underscored))
                tool = title.substr(underscored.size());
            else if (title.starts_with(dotted))
                tool = title.substr(dotted.size());
            else
                return false;
            break;
        }
        case engines::EngineId::claude: {
            const Json* name = at_pointer(call, "/_meta/claudeCode/toolName");
            if (name == nullptr || !name->is_string()) return false;
            const std::string_view text = name->get_ref<const std::string&>();
            // The same split as in claude_tool_server, taking the part after the last "__" instead
            // of the part before it.
            const auto last = text.rfind("__");
            if (last == std::string_view::npos) return false;
            tool = text.substr(last + 2);
            break;
        }
        case engines::EngineId::codex: {
            const Json* name = at_pointer(call, "/rawInput/tool");
            if (name == nullptr || !name->is_string()) return false;
            tool = name->get_ref<const std::string&>();
            break;
        }
    }
    return tool == "post_in_room";
}

EngineStep engine_step(engines::EngineId engine, const Json& update) {
    if (!update.is_object()) return {};
    const auto kind = text_at(update, "/sessionUpdate");
    // A usage update gives an Origin step for every engine, but only claude's is searched for a
    // kind. For the others the class stays unknown, and the step still ends a quiet spell in
    // absorbed_step.
    if (kind == "usage_update") {
        OriginClass cls = OriginClass::unknown;
        if (engine == engines::EngineId::claude) {
            const auto meta = update.find("_meta");
            if (meta != update.end() && meta->is_object()) {
                // Looked up with find because the key itself contains a slash, which a JSON
                // pointer would read as two nested levels.
                const auto origin = meta->find("_claude/origin");
                if (origin != meta->end() && origin->is_object()) {
                    const auto word = origin->find("kind");
                    if (word != origin->end() && word->is_string()) cls = origin_class(word->get_ref<const std::string&>());
                }
            }
        }
        return EngineStep{EngineStep::Origin{cls}};
    }
    // An id that is not a text is kept as its JSON form, so 7 becomes "7" at both start and finish
    // and the two match in `open_tools`. A missing id becomes the empty string.
    const auto id = [&] {
        const Json* found = at_pointer(update, "/toolCallId");
        if (found == nullptr) return std::string{};
        return found->is_string() ? found->get<std::string>() : found->dump();
    };
    const auto status = text_at(update, "/status");
    if (kind == "tool_call") {
        // A tool call without a status starts pending.
        const Json* given = at_pointer(update, "/status");
        // `given` separates a missing status from one that is not a text, since `status` is empty
        // for both. The second kind starts nothing, and neither does a call that arrives already
        // completed.
        if (given == nullptr || status == "pending" || status == "in_progress") return EngineStep{EngineStep::ToolStarted{id()}};
        return {};
    }
    // Only the two end states matter here. An update to "in_progress" gives Nothing, so a tool is
    // opened by its "tool_call" alone.
    if (kind == "tool_call_update" && (status == "completed" || status == "failed"))
        return EngineStep{EngineStep::ToolFinished{id()}};
    return {};
}

void absorbed_step(AbsorbWatch& watch, const EngineStep& step, std::chrono::steady_clock::time_point now) {
    // Cleared before the step is looked at, so any step ends the quiet, even Nothing. After a tool
    // finishes, quiet does not return by itself: it takes another background origin step.
    watch.quiet_since.reset();
    std::visit(text::overloaded{
                   [&](const EngineStep::Origin& origin) {
                       if (origin.origin == OriginClass::person) {
                           // Stays set for the rest of the watch: later background steps still
                           // update `last_origin` but can no longer set `quiet_since`.
                           watch.person_seen = true;
                           watch.last_origin = OriginClass::person;
                       } else if (origin.origin == OriginClass::background) {
                           watch.last_origin = OriginClass::background;
                           // `open_tools` is a set of ids, so a repeated start counts once and a
                           // finish for an unknown id changes nothing.
                           if (!watch.person_seen && watch.open_tools.empty()) watch.quiet_since = now;
                       }
                   },
                   [&](const EngineStep::ToolStarted& started) { watch.open_tools.insert(started.id); },
                   [&](const EngineStep::ToolFinished& finished) { watch.open_tools.erase(finished.id); },
                   [](const EngineStep::Nothing&) {},
               },
               step.kind);
}

bool is_commentary_chunk(engines::EngineId engine, const Json& chunk) {
    if (!engines::spec(engine).commentary_phase || !chunk.is_object()) return false;
    const auto meta = chunk.find("_meta");
    if (meta == chunk.end() || !meta->is_object()) return false;
    // Looks one level down in each member of "_meta", whatever its key, so
    // {"_meta":{"x":{"phase":"commentary"}}} matches. A "phase" directly under "_meta" does not.
    for (const auto& member : *meta) {
        if (!member.is_object()) continue;
        const auto phase = member.find("phase");
        if (phase != member.end() && phase->is_string() && *phase == "commentary") return true;
    }
    return false;
}

void paragraph_break(std::string& text) {
    if (text.empty()) return;
    // "Done." gets the break, while "Done.\n" is left alone. Text whose last bytes are not a UTF-8
    // sequence gives no scalar and gets the break as well.
    if (const auto last = last_scalar(text, text.size()); last && text::is_white_space(last->first)) return;
    text += "\n\n";
}

}  // namespace corvane::agents::session
