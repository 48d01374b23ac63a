#pragma once

// What engine steps need of the MCP broker and the usage reader that they
// have not built yet.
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

// TODO(account limits): the usage reader's reset parser (`parse_reset` in
// turn.cpp reads no reset text until then), so a quota failure carries no
// "until" unless its text ends in "|<unix seconds>".
namespace corvane::agents::usage {
inline constexpr bool step_reset_parser_is_stand_in = true;
}  // namespace corvane::agents::usage
