#pragma once

// Opening a web address in the person's default browser.

#include <expected>
#include <string>
#include <string_view>

namespace corvane::auth {

enum class BrowserError { not_http, headless };

[[nodiscard]] std::string_view to_message(BrowserError error);

// Accepts only an absolute http(s) address with a host and no control
// characters; refuses in headless mode. On success the opening is queued on
// the GUI main loop (default handler, `xdg-open` when that fails) and the
// call returns at once: whether a browser really opened is not known.
// Any thread.
[[nodiscard]] std::expected<void, BrowserError> open_in_system_browser(std::string_view url);

}  // namespace corvane::auth
