#pragma once

// Small text helpers for settings and addresses people type or set.

#include <string>
#include <string_view>

namespace corvane::web {

// Without ASCII white space (space, tab, line breaks) at both ends.
[[nodiscard]] std::string_view trim_ascii_space(std::string_view text);
// Without Unicode white space at both ends; `text` must be valid UTF-8.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// `text` between double quotes with quotes, backslashes and control
// characters escaped, so a message shows exactly what was given.
[[nodiscard]] std::string quoted_literal(std::string_view text);

}  // namespace corvane::web
