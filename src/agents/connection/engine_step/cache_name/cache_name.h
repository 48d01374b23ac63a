#pragma once

// Claude's per-project folder name of a path, which the step's clean-up and
// the usage probe both find Claude's files by.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::agents::engine_step {

// Claude's per-project name of a path: every character that is not an
// ASCII letter or digit becomes "-"; none past 200 characters.
[[nodiscard]] std::optional<std::string> claude_cache_name(std::string_view path);

}  // namespace corvane::agents::engine_step
