#pragma once

// The page bridge: the one initialization script of every shell window,
// built from the section scripts under src/popout/bridge/ into one template whose
// first line takes four arguments.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::popout {

// The template as embedded at build time; its first line holds the
// placeholders @1@ to @4@, nothing else in it is ever substituted.
[[nodiscard]] std::string_view page_bridge_template();

struct PageBridgeArgs {
    std::string_view api_origin;             // written as a string literal
    const nlohmann::ordered_json& host_facts;  // written as compact JSON
    bool frameless = true;
    bool headless = false;
};

// The filled template. The two JSON arguments are written ASCII-only with
// '<', '>' and '&' escaped too, so no argument can end the statement, the
// line or an enclosing <script> element.
[[nodiscard]] std::string page_bridge_script(const PageBridgeArgs& args);

// One JSON value as such a literal: compact, ASCII-only, `<>&` escaped.
[[nodiscard]] std::string script_literal(const nlohmann::ordered_json& value);

}  // namespace corvane::popout
