#pragma once

// What may stand in an HTTP header: a control character other than tab
// could end the header and start another.

#include <string_view>

namespace corvane::net {

[[nodiscard]] bool holds_header_control(std::string_view text);

}  // namespace corvane::net
