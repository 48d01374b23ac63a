#pragma once

// The secret scrubber: hides the values of secrets released to agents and
// of those kept hidden wherever the program shows an agent's output.

#include <string>
#include <string_view>

namespace corvane::agents::local_secrets {

// A copy of `text` with every known secret value replaced by
// "[secret hidden]"; a text without one comes back unchanged. Thread-safe.
[[nodiscard]] std::string scrub_any(std::string_view text);

}  // namespace corvane::agents::local_secrets
