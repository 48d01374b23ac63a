#pragma once

#include <string>
#include <string_view>

namespace corvane::net {

// The form of a web address that may go into a log line: scheme, host, port
// and path. User info, query and fragment are cut, since tokens travel there.
[[nodiscard]] std::string loggable_url(std::string_view url);

}  // namespace corvane::net
