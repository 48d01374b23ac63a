#pragma once

// What engine steps need of the MCP broker that it has not built yet.
// TODO(MCP broker): `mint_step` registers the key as a step handle with the
// broker's socket listening and gives the "redezidid" server entry; until
// then a step with tools ends "failed".

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::broker {
inline constexpr std::string_view socket_unavailable = "the local broker socket is unavailable";
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> mint_step(framework::App& app, const std::string& key);
inline constexpr bool step_handles_are_stand_ins = true;
}  // namespace corvane::agents::broker
