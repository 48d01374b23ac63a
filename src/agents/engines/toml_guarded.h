#pragma once

// toml++ as every file of the program includes it. The parser asserts on
// some malformed files ("[[[" at a key) where a build with NDEBUG reports a
// parse error; a person's broken file must give the error in every build,
// never end the program. Every translation unit includes the library the
// same way, so its inline functions have one definition.

#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include <optional>
#include <string_view>

#include "agents/engines/toml_ascii.h"

namespace corvane::agents::engines {

// A document read only in its ASCII form (see toml_ascii.h); none when it
// is not TOML.
[[nodiscard]] inline std::optional<toml::table> parse_toml(std::string_view text) {
    const auto ascii = toml_in_ascii(text);
    if (!ascii) return std::nullopt;
    try {
        return toml::parse(*ascii);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

}  // namespace corvane::agents::engines
