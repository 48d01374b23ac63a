#pragma once

// The secret scrubber: hides the values of secrets released to agents and
// of those kept hidden wherever the program shows an agent's output.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::local_secrets {

// A copy of `text` with every known secret value replaced by
// "[secret hidden]"; a text without one comes back unchanged. Thread-safe.
[[nodiscard]] std::string scrub_any(std::string_view text);

// A copy of a journal line's value (of session `sid`, kind `kind`) with
// every known secret value hidden in its texts. Thread-safe.
// TODO(#engine-sign-in-and-local-secrets): the secrets store replaces this
// stand-in, which knows no secrets, and keeps the tail of each session's
// stream so that a value split across two chunks is still found.
[[nodiscard]] nlohmann::ordered_json scrub_line(std::string_view sid, std::string_view kind,
                                                const nlohmann::ordered_json& value);
inline constexpr bool scrub_line_is_stand_in = true;

}  // namespace corvane::agents::local_secrets
