/*
 * Builds the JSON entries that tell an engine to launch this executable as an MCP server, and
 * turns lists of such entries into Codex configuration text. The env list written by
 * mcp_entry_named is the shape codex_config unpacks into an object. A separate check on the engine
 * and the account's own tools explains, as text, why an entry would not take effect. Nothing here
 * keeps state between calls.
 */
#include "agents/broker/entries.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <glib.h>

#include "agents/broker/take_over.h"
#include "text/utf8.h"

namespace corvane::agents::broker {

namespace {

using Json = nlohmann::ordered_json;

// Each contains comes before its lookup because operator[] on a const Json requires the key to
// exist. A url disqualifies an entry even when it also has a command.
bool is_stdio(const Json& entry) {
    return entry.is_object() && entry.contains("name") && entry["name"].is_string() && entry.contains("command") &&
           entry["command"].is_string() && entry.contains("args") && entry["args"].is_array() && !entry.contains("url");
}

}  // namespace

Json mcp_entry_named(std::string_view name, const std::filesystem::path& executable, const std::filesystem::path& socket,
                     std::string_view handle) {
    Json entry = Json::object();
    entry["name"] = std::string{name};
    entry["command"] = text::lossy_utf8(executable.native());
    entry["args"] = Json::array({std::string{broker_flag}, text::lossy_utf8(socket.native())});
    entry["env"] = Json::array({Json{{"name", std::string{handle_variable}}, {"value", std::string{handle}}}});
    return entry;
}

// Other characters are dropped, not replaced: "a-1" gives "corvane_session_a1", and empty text
// gives the bare prefix.
std::string named_server(std::string_view text) {
    std::string out = "corvane_session_";
    for (char c : text)
        if (g_ascii_isalnum(c)) out.push_back(c);
    return out;
}

std::expected<std::string, std::string> codex_config(const std::vector<Json>& servers, bool has_own_entry) {
    Json table = Json::object();
    // Goes in before the loop, so a listed server that is itself called corvane replaces this
    // disabled entry.
    if (has_own_entry) table["corvane"] = Json{{"enabled", false}};
    for (const auto& entry : servers) {
        if (!is_stdio(entry)) return std::unexpected(std::string{"the broker is not stdio"});
        const auto name = entry["name"].get<std::string>();
        Json env = Json::object();
        // Turns [{"name":"A","value":"1"}] into {"A":"1"}. For a repeated name the last value
        // stays; a missing value becomes empty text, and without an env list the object stays
        // empty.
        if (const auto found = entry.find("env"); found != entry.end() && found->is_array())
            for (const auto& pair : *found)
                if (pair.is_object() && pair.contains("name")) env[pair["name"].get<std::string>()] = pair.value("value", "");
        Json server = Json::object();
        server["command"] = entry["command"];
        server["args"] = entry["args"];
        server["env"] = std::move(env);
        server["required"] = name != "redezidid_browser" && name != "ruzazered_ivizuvu";
        server["startup_timeout_sec"] = 15;
        table[name] = std::move(server);
    }
    // dump throws on strings that are not valid UTF-8; that becomes an error result here.
    try {
        return Json{{"features", {{"apps", false}}}, {"mcp_servers", std::move(table)}}.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(fmt::format("could not build the Codex broker configuration: {}", error.what()));
    }
}

// None means no conflict was found. A reason comes back only when the account's tools are
// configured and the engine merges its configuration from the environment.
std::optional<std::string> injection_blocked_by_config(engines::EngineId engine,
                                                       const std::optional<engines::CorvaneTools>& account_tools) {
    if (!account_tools || account_tools->state != engines::CorvaneTools::State::configured) return std::nullopt;
    const auto& spec = engines::spec(engine);
    if (!spec.merged_config_env) return std::nullopt;
    std::string file = "its own configuration";
    if (spec.corvane_config) file = std::filesystem::path{std::string{spec.corvane_config->path}}.filename().string();
    return fmt::format("{} merges the brokered `{}` entry onto the {}-scope one in {} instead of replacing it", spec.cli,
                       "corvane", account_tools->scope, file);
}

}  // namespace corvane::agents::broker
