#pragma once

// The program's user agents. Both are fixed when the program is built, so
// every caller on every thread gets the same text.

#include <string_view>

namespace corvane::ua {

// The HTTP user agent every client of the program sends:
// "ReDezidid/<version> (<os> <arch>)".
[[nodiscard]] std::string_view ua();

// The user agent of every web view: a browser-like prefix, a space, ua().
[[nodiscard]] std::string_view web_view_ua();

}  // namespace corvane::ua
