#pragma once

// Which MCP server a tool call went to, what an engine update says about the
// turn's progress, and the small text rules of the turn buffers. Everything
// here is pure or changes only the value it is given: no lock, no wait.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents::session {

struct CorvaneToolsState;  // agents/session/records/session.h

// What started the engine's work, as its usage update names it.
enum class OriginClass : std::uint8_t { unknown = 0, person = 1, background = 2 };

// How one session update moves the turn along. This is the session's own
// reading of its updates, not the platform-ordered steps of
// agents/connection/engine_step/.
struct EngineStep {
    struct Origin {
        OriginClass origin = OriginClass::unknown;
        friend bool operator==(const Origin&, const Origin&) = default;
    };
    struct ToolStarted {
        std::string id;
        friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
    };
    struct ToolFinished {
        std::string id;
        friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
    };
    struct Nothing {
        friend bool operator==(const Nothing&, const Nothing&) = default;
    };
    std::variant<Origin, ToolStarted, ToolFinished, Nothing> kind{Nothing{}};

    [[nodiscard]] bool is_background_origin() const {
        const auto* origin = std::get_if<Origin>(&kind);
        return origin != nullptr && origin->origin == OriginClass::background;
    }
    friend bool operator==(const EngineStep&, const EngineStep&) = default;
};

// Watches a turn for the moment the engine's background work has gone quiet:
// `quiet_since` is set exactly when the latest step was a background origin
// step, no person-like origin came since the watch was reset, and no tool
// call is open.
struct AbsorbWatch {
    std::optional<std::chrono::steady_clock::time_point> quiet_since;
    std::set<std::string> open_tools;
    bool person_seen = false;
    OriginClass last_origin = OriginClass::unknown;
    friend bool operator==(const AbsorbWatch&, const AbsorbWatch&) = default;
};

// The server a tool call (or tool call update) is attributed to, by the
// engine's own way of naming it; none when the deciding member is missing or
// not a text.
[[nodiscard]] std::optional<std::string> attributed_server(engines::EngineId engine,
                                                           const nlohmann::ordered_json& call);
// The server part of "mcp__{server}__{tool}" (up to the last "__").
[[nodiscard]] std::optional<std::string> claude_tool_server(std::string_view tool_name);
// The call went to one of the program's own MCP servers.
[[nodiscard]] bool brokered_call(engines::EngineId engine, const CorvaneToolsState& tools,
                                 const nlohmann::ordered_json& call);
[[nodiscard]] bool is_brokered_corvane_tool(engines::EngineId engine, const nlohmann::ordered_json& update,
                                            std::string_view server);
// A "post_in_room" call of the program's server named `server`.
[[nodiscard]] bool is_post_call(engines::EngineId engine, const nlohmann::ordered_json& call,
                                std::string_view server);

// `update` is the session update itself (the object tagged "sessionUpdate").
[[nodiscard]] EngineStep engine_step(engines::EngineId engine, const nlohmann::ordered_json& update);
void absorbed_step(AbsorbWatch& watch, const EngineStep& step, std::chrono::steady_clock::time_point now);

// A message chunk the engine marks as commentary rather than answer.
[[nodiscard]] bool is_commentary_chunk(engines::EngineId engine, const nlohmann::ordered_json& chunk);

// Two line feeds after text that does not already end in white space, so
// the pieces before and after a tool call read as paragraphs.
void paragraph_break(std::string& text);

}  // namespace corvane::agents::session
