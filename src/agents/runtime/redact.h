#pragma once

// Tails of a child's output as the program shows, logs or keeps them: cut to
// the last lines, with every line that looks like it carries a credential
// left out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agents {

// The last `lines` lines of `text` (split at line feeds, a carriage return
// before one removed, no empty line after a final line feed), then those
// that look secret dropped; so fewer than `lines` may come back.
[[nodiscard]] std::vector<std::string> redact_tail(std::string_view text, std::size_t lines);

// Whether the line, ASCII letters lower-cased, contains "authorization",
// "token", "key", "secret" or "bearer" anywhere (inside words too).
[[nodiscard]] bool looks_secret(std::string_view line);

}  // namespace corvane::agents
