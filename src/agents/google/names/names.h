#pragma once

// The Google helper's account names. The local name, 32 lower-case
// hexadecimal characters, names an account's folders and its key, so it is
// safe in file names; the server name is the account's MCP server name in a
// session, kept apart from the program's own servers.

#include <string_view>

namespace corvane::agents::google {

[[nodiscard]] bool valid_local(std::string_view text);
// 1 to 64 ASCII letters, digits, "-" or "_"; not "corvane" and not
// beginning with "corvane_session_", in any letter case.
[[nodiscard]] bool valid_name(std::string_view text);

}  // namespace corvane::agents::google
