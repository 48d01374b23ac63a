#pragma once

// The Google helper's two names of an account: the local name (32 lower-case
// hexadecimal characters) that names its folders and its key, so it is safe
// in paths, and the server name an agent session knows it by.

#include <string_view>

namespace corvane::agents::google {

[[nodiscard]] bool valid_local(std::string_view text);

// 1 to 64 ASCII letters, digits, "-" or "_", and neither "corvane" nor
// beginning with "corvane_session_" in any letter case: those names are the
// program's own servers'.
[[nodiscard]] bool valid_name(std::string_view text);

}  // namespace corvane::agents::google
