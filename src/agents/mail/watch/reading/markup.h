#pragma once

// What the anchor reader shares with the HTML reader; included by this
// folder's .cpp files only.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::agents::watch {

// Tab, LF, FF, CR and space: the white space between attributes.
[[nodiscard]] inline bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Just after the first ">" from `from` that is outside a quoted attribute
// value (a quote after "=" and optional space); npos when there is none.
[[nodiscard]] std::size_t tag_end(std::string_view html, std::size_t from);

// `plain_line` of `html_text`, reading no further than its line needs;
// `lower` is `html` with ASCII letters lower-cased.
[[nodiscard]] std::string html_line(std::string_view html, std::string_view lower);

}  // namespace corvane::agents::watch
