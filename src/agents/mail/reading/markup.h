#pragma once

// The end of an HTML tag, shared by the HTML and anchor readers; included by
// this folder's .cpp files only.

#include <cstddef>
#include <string_view>

namespace corvane::agents::watch {

// Just after the first ">" from `from` that is outside a quoted attribute
// value (a quote after "=" and optional space), or the end of `html`.
[[nodiscard]] std::size_t tag_end(std::string_view html, std::size_t from);

}  // namespace corvane::agents::watch
