#pragma once

// Readers of the engine's terminal during a platform-driven sign-in, which
// the Claude token setup's capture also strips its output with.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::login_remote {

// The text without terminal escape sequences (control sequences, operating
// system commands, character-set selections); an unterminated one swallows
// the rest.
[[nodiscard]] std::string strip_ansi(std::string_view text);
// The sign-in address the engine printed: a terminal hyperlink first, else
// a plain address, joined across the lines the terminal wrapped it into.
[[nodiscard]] std::optional<std::string> capture_link(std::string_view text);
// An https address on one of the vendor's sign-in domains (or below one).
[[nodiscard]] bool link_ok(std::string_view text);
// The engine refused the pasted code.
[[nodiscard]] bool code_refused(std::string_view text);

}  // namespace corvane::agents::login_remote
