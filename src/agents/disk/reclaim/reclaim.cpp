/*
 * Collects facts about git worktrees by running git and reading file times, then classifies what
 * git reports. Given folders lead through a repository listing to one record per readable
 * worktree, holding its head, branch, status and last activity. The parsers work on text already
 * captured, so they need neither git nor the disk. A fact that cannot be read mostly travels as an
 * empty optional, which callers must tell apart from an empty result. A record is a snapshot:
 * still_as_read compares it with the disk again and has to run after the record was made.
 */
#include "agents/disk/reclaim/reclaim.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "agents/engines/support_text/support_text.h"
#include "agents/recovery/journal/journal.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::reclaim {

namespace {

// Accepts one leading plus and then digits only: "+15" gives 15, while "", "+", "-1" and "1x" give
// none.
std::optional<std::uint64_t> unsigned_decimal(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The digits were checked above, so what can still fail here is a number too large for 64
    // bits.
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// Uses lstat so that a symbolic link to a folder does not count as a folder.
bool is_folder_itself(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The lines are views into the given text, which must outlive them. "a\r\n\nb" gives "a", "" and
// "b"; a newline at the very end adds no empty line, but blank lines in between are kept because
// parse_worktree_list uses them as separators.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            break;
        }
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

outside_run::Run git(const std::filesystem::path& folder, std::vector<std::string> args) {
    // Without optional locks, git status does not write a refreshed index. Such a write would move
    // the index time that last_activity reads, and the inspection itself would look like use.
    std::vector<std::string> full{"--no-optional-locks", "-C", folder.string()};
    full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    return outside_run::Run{.program = "git",
                            .args = std::move(full),
                            .env = {{"GIT_OPTIONAL_LOCKS", "0"}, {"GIT_TERMINAL_PROMPT", "0"}}};
}

std::optional<outside_run::Output> output_within(const outside_run::Run& run, std::chrono::nanoseconds limit) {
    return outside_run::output_within(run, limit);
}

std::optional<std::string> git_out(const std::filesystem::path& folder, std::vector<std::string> args) {
    // The qualified name keeps argument-dependent lookup from also offering the function of the
    // same name in outside_run.
    auto output = reclaim::output_within(git(folder, std::move(args)), git_limit);
    if (!output || !output->success()) return std::nullopt;
    return std::move(output->out);
}

// Bytes that are not valid UTF-8 give none rather than a repaired string, since the result is used
// as a path or compared as a commit, where a replaced character would mean something else.
std::optional<std::string> git_line(const std::filesystem::path& folder, std::vector<std::string> args) {
    const auto out = git_out(folder, std::move(args));
    if (!out || !text::valid_utf8(*out)) return std::nullopt;
    const auto line = text::trim(*out);
    if (line.empty()) return std::nullopt;
    return std::string{line};
}

std::optional<sweep::OpenFiles> open_paths() { return sweep::apply::open_files(git_limit); }

// Each record starts at a "worktree" line and ends at a blank line, at the next "worktree" line or
// at the end of the text. Attributes before the first "worktree" line are dropped, and unknown
// keys are ignored.
std::vector<Listed> parse_worktree_list(std::string_view text) {
    std::vector<Listed> result;
    std::optional<Listed> current;
    for (const auto line : split_lines(text)) {
        if (line.empty()) {
            if (current) result.push_back(std::move(*current));
            current.reset();
            continue;
        }
        // Only the first blank splits the line, so a path with blanks stays whole, and "locked" is
        // recognised with or without a reason after it.
        const auto blank = line.find(' ');
        const auto key = line.substr(0, blank);
        const auto value = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
        if (key == "worktree") {
            if (current) result.push_back(std::move(*current));
            current = Listed{.path = std::string{value}};
            continue;
        }
        if (!current) continue;
        if (key == "HEAD") {
            current->head = std::string{value};
        } else if (key == "branch") {
            auto branch = value;
            // Eleven is the length of "refs/heads/", so "refs/heads/a/b" becomes "a/b". Any other
            // ref keeps its full name.
            if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
            current->branch = std::string{branch};
        } else if (key == "bare") {
            current->bare = true;
        } else if (key == "locked") {
            current->locked = true;
        } else if (key == "prunable") {
            current->prunable = true;
        }
    }
    if (current) result.push_back(std::move(*current));
    return result;
}

std::optional<Listing> list_repo(const std::filesystem::path& folder) {
    // The common git folder is the same from every worktree of a repository, which lets read_all
    // use it as the repository's identity.
    const auto common = git_line(folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common) return std::nullopt;
    const auto out = git_out(folder, {"worktree", "list", "--porcelain"});
    if (!out) return std::nullopt;
    auto listed = parse_worktree_list(text::lossy_utf8(*out));
    if (listed.empty()) return std::nullopt;
    // Git lists the main worktree first. The main folder is taken from the list before the list is
    // moved into the result; members are initialised in this order.
    return Listing{.common = reclaim::canonical(*common), .main_folder = reclaim::canonical(listed.front().path), .listed = std::move(listed)};
}

std::vector<Worktree> read_all(const std::vector<std::filesystem::path>& folders) {
    std::set<std::filesystem::path> seen;
    std::vector<Worktree> result;
    for (const auto& folder : folders) {
        const auto listing = list_repo(folder);
        // A second folder of the same repository is dropped here, before any of its worktrees is
        // read again.
        if (!listing || !seen.insert(listing->common).second) continue;
        for (std::size_t i = 0; i < listing->listed.size(); ++i) {
            // The main flag follows the position in git's list, not in the result. If the first
            // entry is bare and skipped, no linked worktree is taken for the main one.
            if (auto worktree = read_worktree(listing->main_folder, listing->listed[i], i == 0))
                result.push_back(std::move(*worktree));
        }
    }
    return result;
}

namespace {

// For a linked worktree this is its private git folder, not the common one, so the HEAD, index and
// reflog found there belong to that worktree alone.
std::optional<std::filesystem::path> git_folder_of(const std::filesystem::path& path) {
    const auto line = git_line(path, {"rev-parse", "--absolute-git-dir"});
    if (!line) return std::nullopt;
    return std::filesystem::path{*line};
}

// Takes the newest of three times in seconds: reflog 100, index 250 and HEAD 90 give 250. The
// reflog file's own time stands in when its text yields no time, and missing files count as 0.
std::uint64_t last_activity(const std::filesystem::path& git_dir) {
    std::uint64_t reflog = 0;
    const auto log_text = engines::read_text(git_dir / "logs/HEAD");
    if (const auto time = log_text ? last_reflog_time(*log_text) : std::nullopt) {
        reflog = *time;
    } else {
        reflog = mtime(git_dir / "logs/HEAD");
    }
    return std::max({reflog, mtime(git_dir / "index"), mtime(git_dir / "HEAD")});
}

}  // namespace

std::optional<Worktree> read_worktree(const std::filesystem::path& main, const Listed& entry, bool is_main) {
    if (entry.prunable || entry.bare) return std::nullopt;
    // Must test the path as listed, before canonical resolves it, or a link in place of the
    // worktree would go unnoticed.
    if (!is_folder_itself(entry.path)) return std::nullopt;
    Worktree worktree;
    worktree.path = reclaim::canonical(entry.path);
    const auto name = worktree.path.filename();
    // The root folder has no file name and is refused.
    if (name.empty()) return std::nullopt;
    worktree.name = text::lossy_utf8(name.native());
    // Matches a path such as /a/.corvane/7/worktree: the last part is "worktree" and the part two
    // levels up is ".corvane".
    const auto grand = worktree.path.parent_path().parent_path().filename();
    worktree.own_layout = worktree.name == "worktree" && grand == ".corvane";
    const auto git_dir = git_folder_of(worktree.path);
    if (!git_dir) return std::nullopt;
    worktree.last_touched = last_activity(*git_dir);
    // Git keeps these in the worktree's git folder while a merge, rebase, bisect, cherry-pick or
    // revert is under way; one is enough.
    for (const char* marker : {"MERGE_HEAD", "rebase-merge", "rebase-apply", "BISECT_LOG", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
        std::error_code error;
        if (std::filesystem::exists(*git_dir / marker, error)) {
            worktree.busy = true;
            break;
        }
    }
    // If git fails, status stays empty as an optional, meaning unknown. A clean worktree has a
    // status holding an empty list, and the two must not be mixed up. With -z the paths arrive
    // unquoted and separated by NUL.
    if (const auto out = git_out(worktree.path, {"status", "--porcelain", "--ignored=matching", "--untracked-files=normal", "-z"}))
        worktree.status = parse_status_z(*out);
    worktree.repo = main;
    worktree.head = entry.head;
    worktree.branch = entry.branch;
    worktree.locked = entry.locked;
    worktree.main = is_main;
    return worktree;
}

// Turns "!! build/" into code "!!" and path "build/". The text after the last NUL becomes an empty
// record, which the length test drops.
std::vector<Status> parse_status_z(std::string_view bytes) {
    std::vector<std::string_view> records;
    std::size_t start = 0;
    while (start <= bytes.size()) {
        const auto end = bytes.find('\0', start);
        records.push_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::vector<Status> result;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto record = text::lossy_utf8(records[i]);
        // The shortest usable record is two code characters, a blank and one path character.
        if (record.size() < 4) continue;
        Status status{.code = record.substr(0, 2), .path = record.substr(3)};
        // Has to be worked out before status is moved from on the next line.
        const bool moved = status.code.find_first_of("RC") != std::string::npos;
        result.push_back(std::move(status));
        // A rename or copy is followed by a record holding only the old path: "R  new", then
        // "old". Skipping it keeps "old" from being read as a code and a path.
        if (moved) ++i;
    }
    return result;
}

// Uses the last line that is not blank, as git appends to the reflog. From "a b N 500 +0100", a
// tab and a message, it returns 500.
std::optional<std::uint64_t> last_reflog_time(std::string_view text) {
    std::optional<std::string_view> last;
    for (const auto line : split_lines(text)) {
        if (!text::trim(line).empty()) last = line;
    }
    if (!last) return std::nullopt;
    // The message after the tab may hold any words, so it is cut off before counting from the end.
    // Counting from the end also copes with names of several words.
    const auto before_tab = last->substr(0, last->find('\t'));
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < before_tab.size()) {
        while (i < before_tab.size() && std::isspace(static_cast<unsigned char>(before_tab[i]))) ++i;
        const auto begin = i;
        while (i < before_tab.size() && !std::isspace(static_cast<unsigned char>(before_tab[i]))) ++i;
        if (i > begin) words.push_back(before_tab.substr(begin, i - begin));
    }
    if (words.size() < 2) return std::nullopt;
    return unsigned_decimal(words[words.size() - 2]);
}

std::uint64_t mtime(const std::filesystem::path& path) {
    struct stat info {};
    // A time before the epoch becomes 0, since the cast below would turn it into a huge value that
    // looks like the newest activity.
    if (::lstat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(info.st_mtim.tv_sec);
}

// Applies the same entry tests and the same last_activity as read_worktree, so that still_as_read
// compares like with like.
std::optional<std::uint64_t> touched(const Listed& entry) {
    if (entry.prunable || entry.bare || !is_folder_itself(entry.path)) return std::nullopt;
    const auto git_dir = git_folder_of(entry.path);
    if (!git_dir) return std::nullopt;
    return last_activity(*git_dir);
}

// Any failure to read, and a record without a head, counts as changed.
bool still_as_read(const Worktree& worktree) {
    const auto head = git_line(worktree.path, {"rev-parse", "HEAD"});
    if (!head || !worktree.head || *head != *worktree.head) return false;
    const auto now = touched(Listed{.path = worktree.path.string()});
    // Equal times pass; only activity later than the recorded second makes the record stale.
    return now && worktree.last_touched >= *now;
}

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// Yields at least one part, even for an empty path, so callers may use back(). Doubled or leading
// slashes give empty parts: "/a" becomes "" and "a".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        // Without a further slash the length is larger than what remains, and substr cuts it to
        // the end of the path.
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

// A folder name counts at any depth but must match a whole part: "web/dist/a.js" is build output,
// "distance/a.js" is not.
bool is_build_output(std::string_view path) {
    constexpr std::string_view folders[] = {"node_modules", "target", ".next", "out", "__pycache__", ".pytest_cache",
                                            ".venv", "venv", ".local_packages", "var", "dist", "build"};
    const auto parts = components(without_trailing_slashes(path));
    for (const auto part : parts) {
        if (std::find(std::begin(folders), std::end(folders), part) != std::end(folders)) return true;
    }
    const auto last = parts.back();
    return last.ends_with(".tsbuildinfo") || last == "next-env.d.ts";
}

bool dirty(const std::vector<Status>& status) {
    return std::any_of(status.begin(), status.end(),
                       [](const Status& entry) { return entry.code != "!!" || !is_build_output(entry.path); });
}

// Narrower than is_build_output: the entry's last part must itself be one of these names, so
// "web/out/" is listed as "web/out" but "out/a.txt" is not. "target" or "dist" is not offered.
StripCandidates strip_candidates(const std::vector<Status>& status) {
    constexpr std::string_view names[] = {"node_modules", ".next", "out", "__pycache__", ".pytest_cache"};
    StripCandidates result;
    for (const auto& entry : status) {
        if (entry.code != "!!") continue;
        const auto path = without_trailing_slashes(entry.path);
        const auto parts = components(path);
        // Refuses absolute paths, which start with an empty part, and paths that could climb out
        // of the worktree.
        if (std::any_of(parts.begin(), parts.end(), [](auto part) { return part.empty() || part == ".."; })) continue;
        if (path == "var") result.var = true;
        if (std::find(std::begin(names), std::end(names), parts.back()) != std::end(names))
            result.paths.emplace_back(path);
    }
    return result;
}

// The name must start with digits followed by a dash: "42-fix" gives 42, while "42", "42fix" and
// "fix-42" give none.
std::optional<std::uint64_t> task_id(std::string_view name) {
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits == 0 || digits == name.size() || name[digits] != '-') return std::nullopt;
    return unsigned_decimal(name.substr(0, digits));
}

// The number must stand alone among digits. For 42, "fix-142-42" fails at the first hit because a
// 1 precedes it, then succeeds at the second.
bool branch_names(std::string_view branch, std::uint64_t task) {
    const auto number = std::to_string(task);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t from = 0;
    for (;;) {
        const auto at = branch.find(number, from);
        if (at == std::string_view::npos) return false;
        const auto end = at + number.size();
        if ((at == 0 || !digit(branch[at - 1])) && (end == branch.size() || !digit(branch[end]))) return true;
        // Skipping the whole hit loses nothing: a match starting inside it would have a digit
        // before it and be refused anyway.
        from = end;
    }
}

// Folder name and branch must agree on the number, so a detached head, which has no branch, gives
// none.
std::optional<std::uint64_t> Worktree::task() const {
    const auto number = task_id(name);
    if (!number || !branch || !branch_names(*branch, *number)) return std::nullopt;
    return number;
}

// Calls within this namespace write reclaim::canonical because a path argument would also bring in
// std::filesystem::canonical and make the plain name ambiguous.
std::filesystem::path canonical(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error ? path : resolved;
}

std::vector<std::filesystem::path> canonical_all(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> result;
    result.reserve(paths.size());
    for (const auto& path : paths) result.push_back(reclaim::canonical(path));
    std::sort(result.begin(), result.end());
    // unique drops only neighbouring repeats, so it relies on the sort above; resolving first lets
    // two spellings of one folder meet.
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

std::vector<std::filesystem::path> active_folders(const std::vector<journal::IndexEntry>& entries,
                                                  const std::vector<std::string>& live, std::uint64_t since) {
    std::vector<std::filesystem::path> result;
    for (const auto& entry : entries) {
        // The test for a missing end comes before the end is read. With since 100, a session that
        // ran from 80 to 90 counts only if it is live.
        const bool counts = std::find(live.begin(), live.end(), entry.sid) != live.end() || !entry.ended ||
                            *entry.ended >= since || entry.started >= since;
        if (!counts) continue;
        result.push_back(reclaim::canonical(entry.cwd));
        for (const auto& dir : entry.additional_dirs) result.push_back(reclaim::canonical(dir));
    }
    return result;
}

bool enabled(bool default_on) {
    const char* value = std::getenv("REDEZIDID_RECLAIM_WORKTREES");
    if (value == nullptr || !text::valid_utf8(value)) return default_on;
    const std::string_view text{value};
    if (text == "1") return true;
    // The variable named text does not hide the namespace here, because lookup before :: ignores
    // variables.
    if (text::trim(text) == "0") return false;
    return default_on;
}

}  // namespace corvane::agents::reclaim
