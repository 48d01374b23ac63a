#include "agents/disk/sweep/sweep.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>

#include "text/case.h"
#include "text/utf8.h"

namespace corvane::agents::sweep {

namespace {

template <typename T>
std::optional<T> decimal(std::string_view word, bool allow_minus) {
    if (!word.empty() && (word.front() == '+' || (allow_minus && word.front() == '-'))) {
        if (word.size() == 1) return std::nullopt;
    }
    std::string_view digits = word;
    bool negative = false;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    else if (allow_minus && !digits.empty() && digits.front() == '-') {
        negative = true;
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::string text = negative ? "-" + std::string{digits} : std::string{digits};
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !blank(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Component-wise: `path` is `root` or lies beneath it.
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing "/"
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::filesystem::path> parse_lsof(std::string_view text) {
    std::vector<std::filesystem::path> paths;
    for (const auto line : lines_of(text)) {
        if (line.size() >= 2 && line[0] == 'n' && line[1] == '/') paths.emplace_back(line.substr(1));
    }
    return paths;
}

bool in_use(const std::filesystem::path& folder, const OpenFiles& open) {
    const auto first = open.lower_bound(folder);
    return first != open.end() && starts_with_path(*first, folder);
}

std::optional<std::uint64_t> parse_etime(std::string_view text) {
    std::uint64_t days = 0;
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        const auto count = decimal<std::uint64_t>(text.substr(0, hyphen), false);
        if (!count) return std::nullopt;
        days = *count;
        text.remove_prefix(hyphen + 1);
    }
    std::uint64_t value = 0;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        const auto part = decimal<std::uint64_t>(text.substr(start, colon - start), false);
        if (!part) return std::nullopt;
        value = value * 60 + *part;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return days * 86'400 + value;
}

std::optional<Proc> parse_ps(std::string_view line) {
    const auto words = words_of(line);
    if (words.size() < 4) return std::nullopt;
    const auto pid = decimal<std::int32_t>(words[0], true);
    const auto ppid = decimal<std::int32_t>(words[1], true);
    const auto uid = decimal<std::uint32_t>(words[2], false);
    const auto age = parse_etime(words[3]);
    if (!pid || !ppid || !uid || !age) return std::nullopt;
    std::string command;
    for (std::size_t i = 4; i < words.size(); ++i) {
        if (i > 4) command += ' ';
        command += words[i];
    }
    return Proc{.command = std::move(command), .etime = *age, .pid = *pid, .ppid = *ppid, .uid = *uid};
}

bool name_matches(std::string_view pattern, std::string_view name) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto star = pattern.find('*', start);
        pieces.push_back(pattern.substr(start, star - start));
        if (star == std::string_view::npos) break;
        start = star + 1;
    }
    if (pieces.size() == 1) return name == pattern;
    const auto first = pieces.front();
    const auto last = pieces.back();
    if (name.size() < first.size() + last.size()) return false;
    if (!name.starts_with(first) || !name.ends_with(last)) return false;
    auto middle = name.substr(first.size(), name.size() - first.size() - last.size());
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        const auto found = middle.find(pieces[i]);
        if (found == std::string_view::npos) return false;
        middle.remove_prefix(found + pieces[i].size());
    }
    return true;
}

bool safe(const Entry& entry, std::uint32_t uid, std::uint64_t now, const OpenFiles& open) {
    if (!entry.is_dir || entry.uid != uid) return false;
    std::uint64_t quiet_until = 0;
    if (__builtin_add_overflow(entry.newest, std::uint64_t{86'400}, &quiet_until))
        quiet_until = std::numeric_limits<std::uint64_t>::max();
    if (now <= quiet_until) return false;
    if (entry.has_git || entry.has_socket || !entry.complete) return false;
    return !in_use(entry.path, open);
}

namespace {

constexpr std::string_view scratch_plain[] = {"chrome-*", "*-chrome*", "playwright_*", "rc35-*"};
constexpr std::string_view scratch_profile[] = {"*-cdp", "*-profile-*"};
constexpr std::string_view playwright[] = {"playwright_chromiumdev_profile-*", "playwright_firefoxdev_profile-*",
                                           "playwright_webkitdev_profile-*", "playwright-artifacts-*"};

template <std::size_t N>
bool any_match(const std::string_view (&patterns)[N], std::string_view name) {
    return std::any_of(std::begin(patterns), std::end(patterns),
                       [name](std::string_view pattern) { return name_matches(pattern, name); });
}

bool test_profile(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& roots) {
    if (std::any_of(roots.begin(), roots.end(), [&](const auto& root) { return starts_with_path(dir, root); }))
        return true;
    for (const auto& component : dir) {
        const auto& text = component.native();
        if (text.size() > 10 && text.starts_with("playwright_") && text::valid_utf8(text)) return true;
    }
    return false;
}

}  // namespace

bool scratch_name(std::string_view name) {
    return any_match(scratch_plain, name) || any_match(scratch_profile, name);
}

bool playwright_name(std::string_view name) { return any_match(playwright, name); }

bool tmp_candidates(const Entry& entry) {
    return any_match(scratch_plain, entry.name) || (entry.profile && any_match(scratch_profile, entry.name));
}

bool profile_candidates(const Entry& entry, std::uint32_t uid, std::uint64_t now, const OpenFiles& open,
                        const std::vector<Proc>& processes) {
    if (!any_match(playwright, entry.name) || !safe(entry, uid, now, open)) return false;
    return std::none_of(processes.begin(), processes.end(),
                        [&](const Proc& proc) { return proc.command.find(entry.name) != std::string::npos; });
}

std::vector<Proc> orphan_chromes(const std::vector<Proc>& processes, std::uint32_t uid,
                                 const std::vector<std::filesystem::path>& roots) {
    constexpr std::string_view browsers[] = {"chrome",        "chromium",
                                             "chromium-browser", "google chrome",
                                             "google chrome canary", "google chrome for testing",
                                             "chrome-headless-shell", "headless_shell"};
    std::vector<Proc> found;
    for (const auto& proc : processes) {
        if (proc.uid != uid || proc.ppid != 1 || proc.etime <= 3'600) continue;
        const auto split = proc.command.find(" -");
        if (split == std::string::npos) continue;
        const std::string_view program = std::string_view{proc.command}.substr(0, split);
        const auto args = words_of(std::string_view{proc.command}.substr(split + 1));
        const bool headless = std::any_of(args.begin(), args.end(), [](auto arg) {
            return arg == "--headless" || arg.starts_with("--headless=");
        });
        const bool remote = std::any_of(args.begin(), args.end(), [](auto arg) {
            return arg == "--remote-debugging-pipe" || arg.starts_with("--remote-debugging-port");
        });
        const bool profile = std::any_of(args.begin(), args.end(), [&](auto arg) {
            constexpr std::string_view prefix = "--user-data-dir=";
            return arg.starts_with(prefix) && test_profile(std::filesystem::path{arg.substr(prefix.size())}, roots);
        });
        if (!headless || !remote || !profile) continue;
        const auto name = std::filesystem::path{program}.filename().native();
        if (!text::valid_utf8(name)) continue;
        if (std::any_of(std::begin(browsers), std::end(browsers),
                        [&](std::string_view browser) { return text::equal_ignoring_case(name, browser); }))
            found.push_back(proc);
    }
    return found;
}


}  // namespace corvane::agents::sweep
