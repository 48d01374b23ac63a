#pragma once

// Digests of bytes, written as text.

#include <string>
#include <string_view>

namespace corvane::text {

// The SHA-256 digest of `bytes` as 64 lower-case hex digits; empty in the
// unlikely case the digest cannot be made.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::text
