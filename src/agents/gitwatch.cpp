/*
 * Runs git as a child process and turns its output into commit names and commit records. The
 * parsers work on text alone and start nothing; parse_log expects lines made with log_format and
 * passes each line's first field through parse_head, so both accept the same commit names.
 */
#include "agents/gitwatch.h"

#include <utility>

#include "agents/engines/probe.h"

extern char** environ;

namespace corvane::agents::gitwatch {

namespace {

constexpr std::size_t sha_length = 40;
constexpr std::size_t short_length = 7;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<Commit> commit_of(std::string_view line) {
    const auto first = line.find('\x1f');
    const auto last = line.rfind('\x1f');
    // One separator makes both positions equal, so fewer than two means no commit. Using the
    // outermost pair lets a subject hold the separator itself: in sha, "a", "b", date the subject
    // becomes "a", separator, "b".
    if (first == std::string_view::npos || first == last) return std::nullopt;
    auto sha = parse_head(line.substr(0, first));
    if (!sha) return std::nullopt;
    return Commit{.sha = *sha,
                  .short_sha = sha->substr(0, short_length),
                  .subject = std::string{line.substr(first + 1, last - first - 1)},
                  .at = std::string{trimmed(line.substr(last + 1))}};
}

std::vector<std::pair<std::string, std::string>> own_environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        const auto equals = text.find('=');
        // Entries without a name are dropped. Only the first "=" splits, so "A=b=c" gives "A" and
        // "b=c".
        if (equals == std::string_view::npos || equals == 0) continue;
        out.emplace_back(std::string{text.substr(0, equals)}, std::string{text.substr(equals + 1)});
    }
    return out;
}

}  // namespace

std::optional<std::string> parse_head(std::string_view text) {
    // Git ends its output with a newline, which would otherwise make the length 41.
    text = trimmed(text);
    if (text.size() != sha_length) return std::nullopt;
    for (const char c : text)
        if (!is_hex(c)) return std::nullopt;
    return std::string{text};
}

NewCommits parse_log(std::string_view output) {
    NewCommits out;
    std::size_t lines = 0;
    while (!output.empty() && lines < log_lines_read) {
        const auto end = output.find('\n');
        // Without a final newline `end` is npos, and substr then takes the whole rest, so the last
        // line is still read.
        const auto line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Counted before the line is parsed, so skipped lines use up the 500 as well.
        ++lines;
        auto commit = commit_of(line);
        if (!commit) continue;
        ++out.count;
        // The count goes on after the list is full: 30 commits give a count of 30 and the first 20
        // records.
        if (out.commits.size() < log_commits_kept) out.commits.push_back(std::move(*commit));
    }
    return out;
}

// The arguments are taken by value so the coroutine owns them while it is suspended; references
// could outlive what the caller passed.
boost::asio::awaitable<std::optional<std::string>> run(Git git, std::vector<std::string> args,
                                                       std::chrono::nanoseconds limit) {
    engines::ProbeCommand command{.timeout = limit,
                                  .program = git.program.string(),
                                  .args = std::move(args),
                                  .env = own_environment(),
                                  .cwd = git.cwd};
    const auto output = co_await engines::run_probe(std::move(command));
    const auto* ran = output.ran();
    // A run that ended without success gives none even if it printed something, so partial output
    // is never parsed.
    if (ran == nullptr || !ran->success) co_return std::nullopt;
    co_return ran->stdout_text;
}

}  // namespace corvane::agents::gitwatch
