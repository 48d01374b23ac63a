#include "agents/disk/sweep/sweep.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "agents/disk/disk.h"
#include "agents/disk/sweep/outside_run/outside_run.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "text/case.h"
#include "text/utf8.h"

namespace corvane::agents::sweep {

namespace {

constexpr std::string_view log_target = "corvane::agents::sweep";
constexpr std::uint64_t mb = 1'000'000;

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

PassListings::PassListings(Readers readers) : readers_{std::move(readers)} {}

const std::optional<OpenFiles>& PassListings::open_files() {
    if (!open_) open_ = readers_.open_files ? readers_.open_files() : apply::open_files(apply::open_files_limit);
    return *open_;
}

const std::optional<std::vector<Proc>>& PassListings::processes() {
    if (!processes_) processes_ = processes_again();
    return *processes_;
}

std::optional<std::vector<Proc>> PassListings::processes_again() {
    return readers_.processes ? readers_.processes() : apply::processes();
}

namespace apply {

std::optional<OpenFiles> open_files(std::optional<std::chrono::nanoseconds> limit) {
    const auto output = outside_run::output_within({.program = "lsof", .args = {"-nP", "-w", "-Fn"}}, limit);
    if (!output) return std::nullopt;
    const auto text = text::lossy_utf8(output->out);
    OpenFiles set;
    for (auto& path : parse_lsof(text)) set.insert(std::move(path));
    if (set.empty()) return std::nullopt;
    return set;
}

std::optional<std::vector<Proc>> processes() {
    const auto output = outside_run::output_within(
        {.program = "ps", .args = {"-A", "-ww", "-o", "pid=,ppid=,uid=,etime=,command="}}, std::nullopt);
    if (!output || !output->success()) return std::nullopt;
    const auto text = text::lossy_utf8(output->out);
    std::vector<Proc> list;
    for (const auto line : lines_of(text)) {
        if (auto proc = parse_ps(line)) list.push_back(std::move(*proc));
    }
    if (list.empty()) return std::nullopt;
    return list;
}

std::filesystem::path canonical(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved;
}

TreeFacts read_tree(const std::filesystem::path& root) {
    TreeFacts facts;
    std::vector<std::filesystem::path> stack{root};
    while (!stack.empty()) {
        auto path = std::move(stack.back());
        stack.pop_back();
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            facts.complete = false;
            continue;
        }
        if (path.filename() == ".git") facts.has_git = true;
        if (info.st_mtim.tv_sec > 0)
            facts.newest = std::max(facts.newest, static_cast<std::uint64_t>(info.st_mtim.tv_sec));
        if (S_ISDIR(info.st_mode)) {
            std::error_code error;
            std::filesystem::directory_iterator it{path, error};
            if (error) {
                facts.complete = false;
                continue;
            }
            for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
                if (error) break;
                stack.push_back(it->path());
            }
            if (error) facts.complete = false;
        } else {
            facts.bytes += static_cast<std::uint64_t>(info.st_size);
            if (S_ISSOCK(info.st_mode)) facts.has_socket = true;
        }
    }
    return facts;
}

std::vector<Entry> read_entries(const std::filesystem::path& folder, Scan scan) {
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it{folder, error};
    if (error) return entries;
    for (; it != std::filesystem::directory_iterator{}; it.increment(error)) {
        if (error) break;
        const auto name = it->path().filename().native();
        if (!text::valid_utf8(name)) continue;
        const bool matches = scan == Scan::tmp
                                 ? any_match(scratch_plain, name) || any_match(scratch_profile, name)
                                 : any_match(playwright, name);
        if (!matches) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        const auto facts = read_tree(it->path());
        Entry entry{.path = it->path(),
                    .name = name,
                    .bytes = facts.bytes,
                    .newest = facts.newest,
                    .uid = info.st_uid,
                    .is_dir = S_ISDIR(info.st_mode),
                    .has_git = facts.has_git,
                    .has_socket = facts.has_socket,
                    .complete = facts.complete,
                    .profile = false};
        if (entry.is_dir) {
            std::error_code probe;
            entry.profile = std::filesystem::is_directory(entry.path / "Default", probe) ||
                            std::filesystem::exists(entry.path / "Local State", probe);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

Folders default_folders() {
    const char* tmpdir = std::getenv("TMPDIR");
    return Folders{.tmp = "/tmp", .temp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp"};
}

std::vector<std::filesystem::path> roots(const Folders& folders) {
    std::vector<std::filesystem::path> list;
    for (const auto& root : std::vector<std::filesystem::path>{folders.tmp, apply::canonical(folders.tmp), folders.temp,
                                                               apply::canonical(folders.temp)}) {
        if (list.empty() || list.back() != root) list.push_back(root);
    }
    return list;
}

Plan plan(std::uint64_t now, const Folders& folders, PassListings& listings) {
    Plan result;
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    const auto tmp = apply::canonical(folders.tmp);
    const auto temp = apply::canonical(folders.temp);
    const auto& list = listings.processes();
    const auto& open = listings.open_files();
    if (!open) {
        log::warn(log_target, "agents: sweep could not read open files; no folder is removed this pass");
    } else {
        const auto scratch = read_entries(tmp, Scan::tmp);
        for (const auto& entry : scratch) {
            if (tmp_candidates(entry) && safe(entry, uid, now, *open)) result.folders.emplace_back("scratch folder", entry);
        }
        if (!list) {
            log::warn(log_target, "agents: sweep could not list processes; Playwright folders are kept this pass");
        } else {
            for (const auto& entry : read_entries(temp, Scan::temp)) {
                const bool judged = std::any_of(scratch.begin(), scratch.end(),
                                                [&](const Entry& seen) { return seen.path == entry.path; });
                if (!judged && profile_candidates(entry, uid, now, *open, *list))
                    result.folders.emplace_back("Playwright folder", entry);
            }
        }
    }
    if (!list) {
        log::warn(log_target, "agents: sweep could not list processes; no browser is stopped this pass");
    } else {
        result.browsers = orphan_chromes(*list, uid, roots(folders));
    }
    return result;
}

namespace {

std::string free_text(const std::optional<disk::Reading>& reading) {
    return reading ? fmt::format("{} MB", reading->free_bytes / mb) : std::string{"unread"};
}

}  // namespace

Result run(std::uint64_t now, bool dry_run, const Folders& folders, PassListings& listings,
           std::chrono::nanoseconds grace_period) {
    const auto tmp = apply::canonical(folders.tmp);
    const auto before = disk::read(tmp);
    const auto planned = plan(now, folders, listings);
    Result result;
    for (const auto& [kind, entry] : planned.folders) {
        if (dry_run) {
            log::info(log_target, "agents: sweep would remove a {} of {} MB", kind, entry.bytes / mb);
            result.leftovers.removed += 1;
            result.leftovers.bytes += entry.bytes;
            continue;
        }
        std::error_code error;
        std::filesystem::remove_all(entry.path, error);
        if (!error) {
            log::info(log_target, "agents: sweep removed a {} of {} MB", kind, entry.bytes / mb);
            result.leftovers.removed += 1;
            result.leftovers.bytes += entry.bytes;
        } else if (error == std::errc::no_such_file_or_directory) {
            result.leftovers.removed += 1;
        } else {
            log::warn(log_target, "agents: sweep could not remove a {}: {}", kind, error.message());
            result.leftovers.failed += 1;
        }
    }
    std::size_t signalled = 0;
    for (const auto& proc : planned.browsers) {
        const auto hours = proc.etime / 3'600;
        if (dry_run) {
            log::info(log_target, "agents: sweep would stop orphaned test browser pid {} ({} h old)", proc.pid, hours);
            result.processes.removed += 1;
            continue;
        }
        if (::kill(proc.pid, SIGTERM) != 0) {
            result.processes.failed += 1;
            continue;
        }
        ++signalled;
        log::info(log_target, "agents: sweep stopped orphaned test browser pid {} ({} h old)", proc.pid, hours);
        result.processes.removed += 1;
    }
    if (!dry_run && signalled > 0) {
        rt::note_blocking("sleep_for");
        std::this_thread::sleep_for(grace_period);
        if (const auto again = listings.processes_again()) {
            for (const auto& proc : planned.browsers) {
                const bool still = std::any_of(again->begin(), again->end(), [&](const Proc& now_listed) {
                    return now_listed.pid == proc.pid && now_listed.command == proc.command;
                });
                if (!still) continue;
                log::info(log_target, "agents: sweep killed test browser pid {} after the grace", proc.pid);
                ::kill(proc.pid, SIGKILL);
            }
        }
    }
    const auto after = disk::read(tmp);
    log::info(log_target,
              "agents: sweep ({}): {} folders ({} MB), {} failed; {} test browsers stopped; temp volume free {} before, "
              "{} after",
              dry_run ? "dry run, nothing deleted or stopped" : "done", result.leftovers.removed,
              result.leftovers.bytes / mb, result.leftovers.failed, result.processes.removed, free_text(before),
              free_text(after));
    return result;
}

}  // namespace apply

}  // namespace corvane::agents::sweep
