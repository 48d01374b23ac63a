#pragma once

// Reading the commits an agent made in its working folder: the head at the
// session's start and, after each turn, the commits since it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agents/disk/gitwatch/git.h"

namespace corvane::agents::gitwatch {

// The log format `parse_log` reads: id, subject and author date apart by the
// unit separator.
inline constexpr std::string_view log_format = "--format=%H%x1f%s%x1f%aI";
inline constexpr std::size_t log_lines_read = 500;
inline constexpr std::size_t log_commits_kept = 20;
inline constexpr std::size_t short_length = 12;
inline constexpr std::size_t subject_chars = 120;
inline constexpr std::size_t at_chars = 40;

// A 40-digit lower-case commit id, surrounding white space trimmed.
[[nodiscard]] std::optional<std::string> parse_head(std::string_view text);
// The first 500 lines of the log of session `sid`'s folder; lines that are
// no commit are skipped. The subjects hide the session's own values too.
[[nodiscard]] NewCommits parse_log(std::string_view sid, std::string_view output);
// `text` without control characters (C0, DEL, C1), ill-formed bytes as
// U+FFFD, cut to its first `limit` characters.
[[nodiscard]] std::string clean_text(std::string_view text, std::size_t limit);

}  // namespace corvane::agents::gitwatch
