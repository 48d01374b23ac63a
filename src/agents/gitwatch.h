#pragma once

// Reading a working folder's commits for the turns of a session: the head,
// and the commits since a known one. Git is run under a time-out; any
// failure reads as "no output", so callers record nothing rather than fail.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/session/port.h"

namespace corvane::agents::gitwatch {

inline constexpr std::chrono::seconds run_limit{10};
// The log format `parse_log` reads: sha, subject and author date apart by
// the unit separator.
inline constexpr std::string_view log_format = "--format=%H%x1f%s%x1f%aI";
inline constexpr std::size_t log_lines_read = 500;
inline constexpr std::size_t log_commits_kept = 20;

struct NewCommits {
    std::uint64_t count = 0;           // commit lines read
    std::vector<Commit> commits;       // at most the first 20, newest first
    friend bool operator==(const NewCommits&, const NewCommits&) = default;
};

// A 40-digit commit name, surrounding white space trimmed.
[[nodiscard]] std::optional<std::string> parse_head(std::string_view text);
// At most the first 500 lines of the log; lines that are no commit are skipped.
[[nodiscard]] NewCommits parse_log(std::string_view output);

// git with `args` in the runner's folder, with this program's environment;
// its standard output, or none when git could not start, failed or ran
// past `limit`.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> run(Git git, std::vector<std::string> args,
                                                                     std::chrono::nanoseconds limit = run_limit);

}  // namespace corvane::agents::gitwatch
