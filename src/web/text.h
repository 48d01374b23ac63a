#pragma once

// Small text helpers for settings and addresses people type or set.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::web {

// The environment variable's value when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> env_text(const char* name);

// Without ASCII white space (space, tab, line breaks) at both ends.

// C0 controls, DEL and the C1 controls (U+0080..U+009F, two bytes in UTF-8).
[[nodiscard]] bool has_control_character(std::string_view text);

// `text` between double quotes with quotes, backslashes and control
// characters escaped, so a message shows exactly what was given.
[[nodiscard]] std::string quoted_literal(std::string_view text);

}  // namespace corvane::web
