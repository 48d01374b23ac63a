#pragma once

// Random identifiers from the system's UUID generator: file names that must
// not collide and ids peers echo back.

#include <string>

namespace corvane::rt {

// A version-4 UUID in lower-case 8-4-4-4-12 form.
[[nodiscard]] std::string random_uuid();

// The same 128 random bits as 32 lower-case hex digits.
[[nodiscard]] std::string random_hex();

}  // namespace corvane::rt
