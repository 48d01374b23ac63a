#pragma once

// Git worktrees of the folders agents use: facts read from git, the file
// system and lsof (nothing changed on disk), the verdicts and plan that say
// which may go or be stripped of build output, and the steps that do it.
// Every fact that cannot be read keeps the worktree. All of it blocks the
// calling thread and takes no program lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/disk/housekeeping/tally.h"
#include "agents/disk/sweep/apply/apply.h"
#include "agents/disk/sweep/outside_run/outside_run.h"

namespace corvane::agents::journal {
struct IndexEntry;
}

namespace corvane::agents::reclaim {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline constexpr std::chrono::seconds git_limit{120};
inline constexpr std::chrono::seconds remove_limit{600};

struct Listed {
    std::string path{};
    std::optional<std::string> head{};
    std::optional<std::string> branch{};
    bool locked = false;
    bool prunable = false;
    bool bare = false;
    friend bool operator==(const Listed&, const Listed&) = default;
};

struct Listing {
    std::filesystem::path common{};
    std::filesystem::path main_folder{};
    std::vector<Listed> listed{};
};

struct Status {
    std::string code{};  // git's X and Y columns
    std::string path{};
    friend bool operator==(const Status&, const Status&) = default;
};

struct Worktree {
    std::filesystem::path path{};
    std::filesystem::path repo{};  // the main worktree
    std::string name{};
    std::optional<std::string> head{};
    std::optional<std::string> branch{};
    std::optional<std::vector<Status>> status{};
    std::uint64_t last_touched = 0;
    bool main = false;
    bool own_layout = false;
    bool locked = false;
    bool busy = false;

    [[nodiscard]] std::optional<std::uint64_t> task() const;
};

// git with "--no-optional-locks -C <folder>", this program's environment and
// no optional locks or terminal prompts.
[[nodiscard]] outside_run::Run git(const std::filesystem::path& folder, std::vector<std::string> args);
[[nodiscard]] std::optional<outside_run::Output> output_within(const outside_run::Run& run,
                                                               std::chrono::nanoseconds limit);
// Standard output of a successful run within 120 s.
[[nodiscard]] std::optional<std::string> git_out(const std::filesystem::path& folder, std::vector<std::string> args);
// The same, valid UTF-8 and trimmed; none when empty.
[[nodiscard]] std::optional<std::string> git_line(const std::filesystem::path& folder, std::vector<std::string> args);

// lsof within 120 s; none when it fails, passes the limit or names no path.
[[nodiscard]] std::optional<sweep::OpenFiles> open_paths();

[[nodiscard]] std::optional<Listing> list_repo(const std::filesystem::path& folder);
[[nodiscard]] std::vector<Listed> parse_worktree_list(std::string_view text);
// Each repository once, however many of its folders are given.
[[nodiscard]] std::vector<Worktree> read_all(const std::vector<std::filesystem::path>& folders);
[[nodiscard]] std::optional<Worktree> read_worktree(const std::filesystem::path& main, const Listed& entry, bool is_main);
[[nodiscard]] std::vector<Status> parse_status_z(std::string_view bytes);
[[nodiscard]] std::optional<std::uint64_t> last_reflog_time(std::string_view text);
// Without following a final link; 0 when unknown.
[[nodiscard]] std::uint64_t mtime(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::uint64_t> touched(const Listed& entry);
// Same head and no newer activity than when it was read.
[[nodiscard]] bool still_as_read(const Worktree& worktree);

[[nodiscard]] bool is_build_output(std::string_view path);
// Holds work that is not ignored build output.
[[nodiscard]] bool dirty(const std::vector<Status>& status);
struct StripCandidates {
    std::vector<std::string> paths{};
    bool var = false;  // the top-level "var" is ignored
};
[[nodiscard]] StripCandidates strip_candidates(const std::vector<Status>& status);

[[nodiscard]] std::optional<std::uint64_t> task_id(std::string_view name);
[[nodiscard]] bool branch_names(std::string_view branch, std::uint64_t task);

// The canonical form, or the path as given when it cannot be formed.
[[nodiscard]] std::filesystem::path canonical(const std::filesystem::path& path);
// Canonical, sorted component-wise, without repeats.
[[nodiscard]] std::vector<std::filesystem::path> canonical_all(const std::vector<std::filesystem::path>& paths);
// Folders of sessions that are live (`live`), not ended, or ended or
// started at or after `since`, in index order, canonical, repeats kept.
[[nodiscard]] std::vector<std::filesystem::path> active_folders(const std::vector<journal::IndexEntry>& entries,
                                                                const std::vector<std::string>& live,
                                                                std::uint64_t since);

// Verdicts.

enum class Standing { finished, not_finished, unknown };
using StandingMap = std::map<std::uint64_t, Standing>;

struct Context {
    sweep::OpenFiles open{};
    std::vector<std::filesystem::path> active{};
    std::vector<std::filesystem::path> recorded{};
    std::uint64_t now = 0;
    std::optional<StandingMap> standing{};
    bool on_request = false;
};

enum class RemoveReason { task_finished, week_old, idle_on_request };
enum class KeepReason {
    main_worktree,
    own_layout,
    recorded_folder,
    protected_branch,
    locked,
    operation,
    open_files,
    session_folder,
    status_unknown,
    unsaved_changes,
    recently_used,
    unpushed,
};

struct Verdict {
    bool remove = false;
    RemoveReason remove_reason = RemoveReason::week_old;  // when `remove`
    KeepReason keep_reason = KeepReason::main_worktree;   // otherwise
    [[nodiscard]] static Verdict removing(RemoveReason reason) { return {.remove = true, .remove_reason = reason}; }
    [[nodiscard]] static Verdict keeping(KeepReason reason) { return {.remove = false, .keep_reason = reason}; }
    friend bool operator==(const Verdict&, const Verdict&) = default;
};
[[nodiscard]] std::string_view text_of(RemoveReason reason);

struct Sized {
    std::string path{};  // relative to the worktree
    std::uint64_t bytes = 0;
    friend bool operator==(const Sized&, const Sized&) = default;
};

struct Action {
    Worktree worktree{};
    std::vector<Sized> strip{};
    std::vector<Sized> logs{};
    std::optional<std::string> keep_ref_name{};
    std::uint64_t bytes = 0;  // the worktree's size when it is removed
    Verdict verdict{};          // remove, or keep and strip
};

struct Plan {
    std::vector<Action> actions{};
    std::vector<Worktree> unsaved{};  // kept for unsaved changes
};

[[nodiscard]] Verdict decide(const Worktree& worktree, const Context& context);
// decide, and on request no removal of a commit no remote holds.
[[nodiscard]] Verdict judge(const Worktree& worktree, const Context& context);
// The deadline bounds the size measurements only.
[[nodiscard]] Plan plan_until(std::vector<Worktree> worktrees, const Context& context, Deadline deadline);
[[nodiscard]] std::string ref_name(std::string_view folder_name);
[[nodiscard]] std::string keep_ref(std::string_view folder_name, std::string_view commit, std::uint64_t now);
// Carries the action out: a keep ref then `git worktree remove` (never
// forced), or the strip; counts into `tally` and logs. A removal is read
// again first: a worktree changed since is skipped, one whose status is
// now unknown or dirty is kept (counted `kept`).
void apply(const Action& action, housekeeping::Tally& tally);

// The pass.

// The switch REDEZIDID_RECLAIM_WORKTREES: "1" on, "0" (blanks around it
// allowed) off, anything else the default.
[[nodiscard]] bool enabled(bool default_on);

}  // namespace corvane::agents::reclaim
