/*
 * Asks git which commits appeared in a folder and turns its text output into `Commit` records.
 * `Git::resolve` fixes the program and environment once; `run` starts git through
 * `engines::run_probe`, and `head` and `commits_since` hand what it prints to `parse_head` and
 * `parse_log`. The parsers work on plain text, and the one rule for a commit id sits in
 * `parse_head`, which also decides whether a log line is a commit. Failures surface as an empty
 * optional or a zero count, not as errors.
 */
#include "agents/disk/gitwatch/gitwatch.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/probe.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::gitwatch {

namespace {

constexpr std::size_t sha_length = 40;
// Names are compared exactly. Variables such as GIT_DIR are not in the list, so an inherited one
// cannot turn git towards another repository than the folder given with -C.
constexpr std::string_view kept_variables[] = {"PATH", "HOME", "USER", "TERM", "LANG",
                                               "SHELL", "LC_ALL", "TMPDIR", "NO_COLOR"};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length of the UTF-8 sequence at `at`; a stray byte counts alone.
std::size_t sequence_length(std::string_view text, std::size_t at) {
    // Plain char may be signed, and then bytes from 0x80 up would be negative and match none of
    // the ranges below.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    // A sequence cut off by the end of the text counts as one byte, so the continuation bytes read
    // next are always in range.
    if (at + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return length;
}

// Expects one whole character, never an empty view; `sequence_length` returns at least 1, which
// keeps that true in `clean_text`.
bool is_control(std::string_view character) {
    const auto first = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) return first < 0x20 || first == 0x7F;
    // U+0080 to U+009F are C2 80 to C2 9F.
    return character.size() == 2 && first == 0xC2 && static_cast<unsigned char>(character[1]) <= 0x9F;
}

// A log line's fields: id, subject and author date.
struct Fields {
    // The id is owned, but the other two fields are views into git's output, so a `Fields` must
    // not outlive that text.
    std::string sha;
    std::string_view subject;
    std::string_view at;
};

std::optional<Fields> fields_of(std::string_view line) {
    if (text::trim(line).empty()) return std::nullopt;
    std::string_view fields[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const auto separator = line.find('\x1f');
        // Two separators are required; the date is the last field and ends with the line. "id,
        // separator, subject" alone is therefore no commit.
        if (i < 2 && separator == std::string_view::npos) return std::nullopt;
        fields[i] = line.substr(0, separator);
        line = separator == std::string_view::npos ? std::string_view{} : line.substr(separator + 1);
    }
    auto sha = parse_head(fields[0]);
    if (!sha) return std::nullopt;
    return Fields{.sha = std::move(*sha), .subject = fields[1], .at = fields[2]};
}

Commit commit_of(std::string_view sid, Fields fields) {
    return Commit{.sha = fields.sha,
                  .short_sha = fields.sha.substr(0, short_length),
                  // Scrubbed whole before the cut, so no part of a value is
                  // left at its end, and again for a value that dropped
                  // control characters joined.
                  .subject = local_secrets::scrubbed(
                      sid, clean_text(local_secrets::scrub(sid, text::trim(fields.subject)), subject_chars)),
                  .at = clean_text(text::trim(fields.at), at_chars)};
}

}  // namespace

// Git ends its answer with a newline, hence the trim before the length test. Upper-case digits,
// short ids and 64-digit SHA-256 ids all give nothing.
std::optional<std::string> parse_head(std::string_view text) {
    text = text::trim(text);
    if (text.size() != sha_length) return std::nullopt;
    for (const char c : text)
        if (!is_lower_hex(c)) return std::nullopt;
    return std::string{text};
}

// The limit counts characters that are kept, not bytes, and dropped ones use none of it: with a
// limit of 3, "a", tab, "bcd" gives "abc". Characters are appended whole, so the cut never splits
// a sequence.
std::string clean_text(std::string_view text, std::size_t limit) {
    // Ill-formed bytes become U+FFFD first: kept as they came, a stray lead
    // byte before a dropped character and a stray continuation byte after it
    // would join into the very control character just dropped.
    const auto valid = corvane::text::lossy_utf8(text, {.nul = corvane::text::Nul::text});
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < valid.size() && kept < limit;) {
        const auto length = sequence_length(valid, at);
        const auto character = std::string_view{valid}.substr(at, length);
        at += length;
        if (is_control(character)) continue;
        out += character;
        ++kept;
    }
    return out;
}

// The count goes on after the list is full: 30 commit lines give a count of 30 and 20 commits. Git
// prints the newest first, so the older ones are those left out.
NewCommits parse_log(std::string_view sid, std::string_view output) {
    NewCommits out;
    std::size_t lines = 0;
    while (!output.empty() && lines < log_lines_read) {
        const auto end = output.find('\n');
        auto line = output.substr(0, end);
        // The last line may lack a newline; `npos + 1` would wrap to 0 and read the same line
        // again.
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        // Blank and unreadable lines use up the line limit too, so the work is bounded whatever
        // git prints.
        ++lines;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = fields_of(line);
        if (!fields) continue;
        ++out.count;
        // Only the commits kept are scrubbed.
        if (out.commits.size() < log_commits_kept) out.commits.push_back(commit_of(sid, std::move(*fields)));
    }
    return out;
}

// An ordered object writes its keys in the order they are set here.
nlohmann::ordered_json to_json(const Commit& commit) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["sha"] = commit.sha;
    out["short"] = commit.short_sha;
    out["subject"] = commit.subject.text();
    out["at"] = commit.at;
    return out;
}

Git Git::resolve(const std::vector<std::pair<std::string, std::string>>& environment) {
    Git git;
    std::optional<std::string> path;
    for (const auto& [name, value] : environment) {
        if (std::ranges::find(kept_variables, name) == std::end(kept_variables)) continue;
        // If PATH occurs twice, the first one decides which git is found.
        if (name == "PATH" && !path) path = value;
        git.env.emplace_back(name, value);
    }
    if (auto found = shellenv::which_in(path.value_or(std::string{}), "git")) git.program = std::move(*found);
    return git;
}

// The arguments are taken by value so that the coroutine frame owns them while it waits. The `Git`
// itself is only pointed to and must live until the awaitable finishes.
boost::asio::awaitable<std::optional<std::string>> Git::run(std::filesystem::path folder, std::vector<std::string> args,
                                                            std::chrono::nanoseconds limit) const {
    if (!program) co_return std::nullopt;
    // -C is an option of git itself and has to come before the subcommand.
    std::vector<std::string> full{"-C", folder.string()};
    full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    engines::ProbeCommand command{
        .timeout = limit, .program = program->string(), .args = std::move(full), .env = env, .cwd = folder};
    const auto output = co_await engines::run_probe(std::move(command));
    const auto* ran = output.ran();
    if (ran == nullptr || !ran->success) co_return std::nullopt;
    co_return ran->stdout_text;
}

// In a repository without commits rev-parse fails, so the result is nothing, as it is outside a
// repository.
boost::asio::awaitable<std::optional<std::string>> Git::head(std::filesystem::path folder) const {
    std::vector<std::string> args{"rev-parse", "HEAD"};
    auto output = co_await run(std::move(folder), std::move(args));
    if (!output) co_return std::nullopt;
    co_return parse_head(*output);
}

boost::asio::awaitable<NewCommits> Git::commits_since(std::filesystem::path folder, std::string base,
                                                     std::string sid) const {
    // The range holds what HEAD reaches and `base` does not. Merge commits are left out of both
    // the list and the count.
    std::vector<std::string> args{"log", "--no-color", "--no-merges", std::string{log_format},
                                  fmt::format("{}..HEAD", base)};
    auto output = co_await run(std::move(folder), std::move(args));
    // A failed read looks the same to the caller as a turn without commits.
    if (!output) co_return NewCommits{};
    co_return parse_log(sid, *output);
}

}  // namespace corvane::agents::gitwatch
