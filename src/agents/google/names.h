#pragma once

// The Google helper's local account names: the 32 lower-case hexadecimal
// characters that name an account's folder and its server entries, so they
// are safe in file and server names.

#include <string_view>

namespace corvane::agents::google {

[[nodiscard]] bool valid_local(std::string_view text);

}  // namespace corvane::agents::google
