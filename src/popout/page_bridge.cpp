#include "popout/page_bridge.h"

#include <array>
#include <cstddef>

#include <nlohmann/json.hpp>

namespace corvane::popout {

namespace generated {
extern const char page_bridge[];
extern const std::size_t page_bridge_size;
}  // namespace generated

namespace {

// Escapes for bytes that are harmless in JSON but not around it: they could
// close an enclosing <script> element or open an HTML comment.
constexpr std::array<std::pair<char, std::string_view>, 3> markup_escapes{{
    {'<', "\\u003c"},
    {'>', "\\u003e"},
    {'&', "\\u0026"},
}};

}  // namespace

std::string_view page_bridge_template() { return {generated::page_bridge, generated::page_bridge_size}; }

std::string script_literal(const nlohmann::ordered_json& value) {
    // ASCII-only output escapes U+2028 and U+2029 as well, which end a line
    // in older script engines; invalid UTF-8 becomes U+FFFD, never a throw.
    const std::string json = value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        bool escaped = false;
        // In JSON these bytes can only stand inside a string, where an
        // escape means the same character.
        for (const auto& [byte, escape] : markup_escapes) {
            if (c == byte) {
                out += escape;
                escaped = true;
                break;
            }
        }
        if (!escaped) out += c;
    }
    return out;
}

std::string page_bridge_script(const PageBridgeArgs& args) {
    const std::array<std::string, 4> values{
        script_literal(nlohmann::ordered_json(std::string{args.api_origin})),
        script_literal(args.host_facts),
        args.frameless ? "true" : "false",
        args.headless ? "true" : "false",
    };
    const std::string_view source = page_bridge_template();
    const std::size_t line_end = source.find('\n');
    const std::string_view first_line = source.substr(0, line_end);

    // One pass over the first line only: a value is never scanned again, so
    // an argument that looks like a placeholder stays text.
    std::string out;
    out.reserve(source.size() + values[0].size() + values[1].size());
    for (std::size_t at = 0; at < first_line.size();) {
        if (first_line[at] == '@' && at + 2 < first_line.size() && first_line[at + 2] == '@' &&
            first_line[at + 1] >= '1' && first_line[at + 1] <= '4') {
            out += values[static_cast<std::size_t>(first_line[at + 1] - '1')];
            at += 3;
        } else {
            out += first_line[at++];
        }
    }
    if (line_end != std::string_view::npos) out += source.substr(line_end);
    return out;
}

}  // namespace corvane::popout
