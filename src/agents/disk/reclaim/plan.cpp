/*
 * Decides what happens to each worktree and carries it out. plan_until asks judge for a verdict,
 * which wraps the pure rules of decide with a git check for requested cleans, and turns the result
 * into actions: remove the whole worktree, or strip build output and logs from one that stays.
 * apply later takes one action at a time and, before a removal, checks the worktree again, since
 * time may have passed. Where git or the file system gives no answer, planning leaves the worktree
 * or item alone.
 */
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "agents/engines/support_text/support_text.h"
#include "agents/disk/housekeeping/build_output.h"
#include "agents/disk/reclaim/reclaim.h"
#include "log/log.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::agents::reclaim {

namespace {

constexpr std::string_view log_target = "corvane::agents::reclaim";
constexpr std::uint64_t hour = 3'600;
constexpr std::uint64_t day = 86'400;
constexpr std::uint64_t week = 604'800;
constexpr std::uint64_t mb = 1'000'000;

// Compares whole components, not text, so "/a/bc" is not beneath "/a/b". It does not touch the
// disk, so links and ".." must be resolved beforehand.
bool at_or_beneath(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        // A root written with a trailing slash ends in an empty component. Stopping there lets
        // "/a/b" match the root "/a/b/".
        if (r->empty() && std::next(r) == root.end()) break;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool any_beneath(const std::vector<std::filesystem::path>& folders, const std::filesystem::path& root) {
    return std::any_of(folders.begin(), folders.end(), [&](const auto& folder) { return at_or_beneath(folder, root); });
}

// A touch time in the future gives age 0, which reads as recently used. The plain subtraction
// would wrap and look ancient.
std::uint64_t age_of(const Worktree& worktree, std::uint64_t now) {
    return worktree.last_touched > now ? 0 : now - worktree.last_touched;
}

bool only_blanks(const std::string& text) { return text::trim(text).empty(); }

std::optional<struct stat> lstat_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return info;
}

std::uint64_t task_of(const Worktree& worktree) { return worktree.task().value_or(0); }

}  // namespace

std::string_view text_of(RemoveReason reason) {
    switch (reason) {
        case RemoveReason::task_finished: return "its task is finished";
        case RemoveReason::week_old: return "untouched for a week";
        case RemoveReason::idle_on_request: return "nobody is using it";
    }
    return "";
}

// The first rule that matches gives the reason, so a worktree that is both locked and dirty
// reports locked and does not reach plan.unsaved. The age rules come last and can only remove what
// passed all the others. With now = 1,000,000 and last touched at 900,000 the age is 100,000 s:
// over an hour, so a request removes it; over a day, so the daily pass removes it if its task is
// finished; under a week, so otherwise it stays.
Verdict decide(const Worktree& worktree, const Context& context) {
    using K = KeepReason;
    if (worktree.main) return Verdict::keeping(K::main_worktree);
    if (worktree.own_layout) return Verdict::keeping(K::own_layout);
    // Asks whether a recorded folder lies at or inside the worktree, since removing the worktree
    // would take that folder with it.
    if (any_beneath(context.recorded, worktree.path)) return Verdict::keeping(K::recorded_folder);
    if (worktree.branch == "main" || worktree.branch == "staging") return Verdict::keeping(K::protected_branch);
    if (worktree.locked) return Verdict::keeping(K::locked);
    if (worktree.busy) return Verdict::keeping(K::operation);
    if (sweep::in_use(worktree.path, context.open)) return Verdict::keeping(K::open_files);
    if (any_beneath(context.active, worktree.path)) return Verdict::keeping(K::session_folder);
    // An unread status is not a clean one. It must be ruled out before the dereference on the next
    // line.
    if (!worktree.status) return Verdict::keeping(K::status_unknown);
    if (dirty(*worktree.status)) return Verdict::keeping(K::unsaved_changes);
    const auto age = age_of(worktree, context.now);
    if (context.on_request) {
        return age < hour ? Verdict::keeping(K::recently_used) : Verdict::removing(RemoveReason::idle_on_request);
    }
    // No task, no answer, or a task missing from the answer all fall through to the week rule.
    if (const auto task = worktree.task(); task && context.standing) {
        const auto found = context.standing->find(*task);
        if (found != context.standing->end() && found->second == Standing::finished && age >= day)
            return Verdict::removing(RemoveReason::task_finished);
    }
    return age < week ? Verdict::keeping(K::recently_used) : Verdict::removing(RemoveReason::week_old);
}

// A requested clean acts after only an hour idle, so it also demands that the commits exist on a
// remote. The daily pass skips this check.
Verdict judge(const Worktree& worktree, const Context& context) {
    const auto verdict = decide(worktree, context);
    if (!context.on_request || !verdict.remove) return verdict;
    if (!worktree.head || worktree.head->empty()) return Verdict::keeping(KeepReason::unpushed);
    // Prints one commit reachable from head but from no remote-tracking ref. Blank output means
    // all of it is on a remote; a failed git call counts as unpushed.
    const auto out = git_out(worktree.repo, {"rev-list", "-n1", *worktree.head, "--not", "--remotes"});
    if (!out || !only_blanks(*out)) return Verdict::keeping(KeepReason::unpushed);
    return verdict;
}

// Makes at most one action per worktree. The deadline is passed on to the size measurements only;
// the loop itself does not test it.
Plan plan_until(std::vector<Worktree> worktrees, const Context& context, Deadline deadline) {
    Plan plan;
    for (auto& worktree : worktrees) {
        const auto verdict = judge(worktree, context);
        if (!verdict.remove && verdict.keep_reason == KeepReason::unsaved_changes) plan.unsaved.push_back(worktree);
        if (!verdict.remove) {
            // These three are not even stripped. Worktrees kept for other reasons, such as unsaved
            // changes or a protected branch, still can be.
            if (worktree.main || worktree.locked || worktree.busy) continue;
            // Stripping waits for 3 days (259,200 s) without a touch on the daily pass, but only
            // an hour on request.
            const auto threshold = context.on_request ? hour : 3 * day;
            // Repeats the use checks because the verdict names only the first reason found: a
            // worktree kept for its branch may also have open files.
            if (sweep::in_use(worktree.path, context.open) || any_beneath(context.active, worktree.path) ||
                age_of(worktree, context.now) < threshold || !worktree.status)
                continue;
            const auto candidates = strip_candidates(*worktree.status);
            Action action{.worktree = worktree, .verdict = verdict};
            for (const auto& relative : candidates.paths) {
                const auto full = worktree.path / relative;
                const auto info = lstat_of(full);
                if (!info) continue;
                // A parent folder that is a link could lead out of the worktree, so the resolved
                // parent must still lie inside it.
                if (!at_or_beneath(reclaim::canonical(full.parent_path()), worktree.path)) continue;
                // Only the link itself will be deleted, not what it points to, hence a size of 0.
                if (S_ISLNK(info->st_mode)) {
                    action.strip.push_back({relative, 0});
                    continue;
                }
                if (!S_ISDIR(info->st_mode)) continue;
                // Any output means that git tracks files in the folder, so it is not pure build
                // output and stays. It stays too when git fails.
                const auto tracked = git_out(worktree.path, {"ls-files", "-z", "--", relative});
                if (!tracked || !tracked->empty()) continue;
                action.strip.push_back({relative, housekeeping::measure_until(full, deadline).bytes});
            }
            const auto var = worktree.path / "var";
            const auto var_info = candidates.var ? lstat_of(var) : std::nullopt;
            if (var_info && S_ISDIR(var_info->st_mode)) {
                if (const auto logs = lstat_of(var / "logs"); logs && S_ISDIR(logs->st_mode))
                    action.logs.push_back({"var/logs", housekeeping::measure_until(var / "logs", deadline).bytes});
                // Looks only at regular .log files directly in var; deeper folders other than
                // var/logs are not searched.
                std::error_code error;
                std::filesystem::directory_iterator it{var, error};
                for (; !error && it != std::filesystem::directory_iterator{}; it.increment(error)) {
                    const auto name = text::lossy_utf8(it->path().filename().native());
                    const auto info = lstat_of(it->path());
                    if (!name.ends_with(".log") || !info || !S_ISREG(info->st_mode)) continue;
                    action.logs.push_back({fmt::format("var/{}", name), static_cast<std::uint64_t>(info->st_size)});
                }
            }
            // An action with nothing to strip is dropped, so run can count every action that is
            // not a removal as a strip.
            if (!action.strip.empty() || !action.logs.empty()) plan.actions.push_back(std::move(action));
            continue;
        }
        if (!worktree.head) continue;
        // Asks for one branch or tag that contains head. If there is none, removing the worktree
        // could leave its commits with no ref, and git could later discard them, so a keep ref is
        // planned.
        const auto contained = git_out(worktree.repo, {"for-each-ref", "--count=1", "--format=%(refname)", "--contains",
                                                       *worktree.head, "refs/heads", "refs/tags"});
        if (!contained) continue;
        Action action{.worktree = worktree, .verdict = verdict};
        if (only_blanks(*contained)) action.keep_ref_name = keep_ref(worktree.name, *worktree.head, context.now);
        action.bytes = housekeeping::measure_until(worktree.path, deadline).bytes;
        plan.actions.push_back(std::move(action));
    }
    return plan;
}

// Turns a folder name into a ref component without characters git refuses, such as spaces or dots.
// "My app.v2" becomes "My-app-v2" and "..x" becomes "x". Inner dashes are not merged, and a name
// with nothing usable becomes "worktree".
std::string ref_name(std::string_view folder_name) {
    // Byte by byte over UTF-8: each non-ASCII character is one "-".
    std::string out;
    for (std::size_t i = 0; i < folder_name.size(); ++i) {
        const auto c = static_cast<unsigned char>(folder_name[i]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte of the character just replaced
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += keep ? static_cast<char>(c) : '-';
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) return "worktree";
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

// Builds the name from the UTC date, the cleaned folder name and the first 12 hex digits of the
// commit. With now = 86400, "My app" and "0123456789abcdef" it gives
// refs/corvane-keep/1970-01-02/My-app-0123456789ab. The same folder and commit on the same day
// give the same name.
std::string keep_ref(std::string_view folder_name, std::string_view commit, std::uint64_t now) {
    std::string date = "unknown";
    const auto when = static_cast<std::time_t>(now);
    std::tm parts{};
    // A time past the limit, or one gmtime_r cannot convert, leaves the date as "unknown", so a
    // ref name is still produced.
    if (now <= static_cast<std::uint64_t>(253'402'300'799) && ::gmtime_r(&when, &parts) != nullptr) {
        char text[32];
        if (std::strftime(text, sizeof text, "%Y-%m-%d", &parts) > 0) date = text;
    }
    std::string short_commit;
    for (const char c : commit) {
        if (short_commit.size() == 12) break;
        if (std::isxdigit(static_cast<unsigned char>(c))) short_commit += c;
    }
    return fmt::format("refs/corvane-keep/{}/{}-{}", date, ref_name(folder_name), short_commit);
}

void apply(const Action& action, housekeeping::Tally& tally) {
    const auto& worktree = action.worktree;
    const auto task = task_of(worktree);
    if (action.verdict.remove) {
        // The plan may be old: a worktree that moved is left for the next
        // pass, and one that gained work since (an ignored .env that
        // `git worktree remove` would delete) stays.
        if (!still_as_read(worktree)) return;
        const auto fresh = git_out(worktree.path, {"status", "--porcelain", "--ignored=matching", "--untracked-files=normal", "-z"});
        if (!fresh || dirty(parse_status_z(*fresh))) {
            tally.kept += 1;
            return;
        }
        // The ref must exist before the worktree goes, because head may be reachable from nowhere
        // else. If it cannot be written, nothing is removed.
        if (worktree.head && action.keep_ref_name) {
            if (!git_out(worktree.repo, {"update-ref", *action.keep_ref_name, *worktree.head})) {
                log::warn(log_target, "agents: worktree cleanup kept a worktree (task {}): its keep ref could not be written",
                          task);
                tally.failed += 1;
                return;
            }
        }
        // Run from the repository and without --force, so git's own refusal of a worktree with
        // changes still applies.
        const auto removed = reclaim::output_within(
            git(worktree.repo, {"worktree", "remove", text::lossy_utf8(worktree.path.native())}), remove_limit);
        if (!removed || !removed->success()) {
            log::warn(log_target, "agents: worktree cleanup could not remove a worktree (task {}); git refused it", task);
            tally.failed += 1;
            return;
        }
        log::info(log_target, "agents: worktree cleanup removed a worktree (task {}, {}, {} MB)", task,
                  text_of(action.verdict.remove_reason), action.bytes / mb);
        tally.removed += 1;
        // The size is the one measured during planning; it is not taken again.
        tally.bytes += action.bytes;
        return;
    }
    std::uint64_t planned = 0;
    // Deletes one planned item. lstat makes a link take the plain remove branch, so its target is
    // left alone. Strips add to bytes and failed but not to removed, which counts whole worktrees
    // here.
    const auto strip_one = [&](const Sized& item) {
        planned += item.bytes;
        const auto full = worktree.path / item.path;
        std::error_code error;
        const auto info = lstat_of(full);
        if (!info) {
            // errno still holds the lstat error at this point. An item that is already gone is
            // neither a failure nor freed bytes.
            if (errno == ENOENT) return;
            error.assign(errno, std::generic_category());
        } else if (S_ISDIR(info->st_mode)) {
            std::filesystem::remove_all(full, error);
        } else {
            std::filesystem::remove(full, error);
        }
        if (!error) {
            tally.bytes += item.bytes;
        } else if (error != std::errc::no_such_file_or_directory) {
            log::warn(log_target, "agents: worktree cleanup could not strip build output (task {}): {}", task, error.message());
            tally.failed += 1;
        }
    };
    std::for_each(action.strip.begin(), action.strip.end(), strip_one);
    std::for_each(action.logs.begin(), action.logs.end(), strip_one);
    // planned sums every item, including those already gone or not deleted, so this figure can
    // exceed what was added to tally.bytes.
    log::info(log_target, "agents: worktree cleanup stripped {} build folders and logs from an idle worktree (task {}, {} MB)",
              action.strip.size() + action.logs.size(), task, planned / mb);
}

}  // namespace corvane::agents::reclaim
