#pragma once

// Marked work: every process an agent's work starts carries the work's tag,
// REDEZIDID_WORK, in its environment (the adapter gets it, everything it
// starts inherits it). When a work ends, at quit and at the next launch, the
// tagged processes of ended works are found in /proc and stopped, while the
// person's editors and shells and the computer's shared databases are left
// alone. A conversation and its continuations share one work.
//
// The tag is in tag.h, the process table, the kinds and the rules in
// proc.h, its reads of /proc in platform/platform.h. Stops and
// the catch-up read /proc and send signals: run them on the blocking pool or
// a thread of their own, never on a runtime worker or the GUI thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/recovery/marked/stopped/stopped.h"
#include "agents/recovery/marked/tag.h"

namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::refresh_store {
class Store;
}
namespace corvane::agents::outbox {
struct Outbox;
}

namespace corvane::agents::marked {

// "1" (exactly) makes every stop only log what it would stop.
inline constexpr std::string_view dry_run_variable = "REDEZIDID_HOUSEKEEPING_DRY_RUN";

// ---- the tag

// The work of an earlier session: its first row's `work` when that is a
// string, else the sid. The caller holds the index.
[[nodiscard]] std::string root_of(const std::vector<journal::IndexEntry>& rows, std::string_view sid);

// ---- live works

struct Work {
    std::string work{};
    std::filesystem::path folder{};  // canonical when it could be resolved
    friend bool operator==(const Work&, const Work&) = default;
};

// Works to stop, by identifier, each with its folder when known.
using WorkMap = std::map<std::string, std::optional<std::filesystem::path>>;

// The live works of this run, by session, and the holds that keep a work
// alive through a hand-off. Thread-safe; nothing is stopped under its lock:
// `end` and `release` hand the ended work back to the caller.
class Works {
public:
    Works() = default;
    Works(const Works&) = delete;
    Works& operator=(const Works&) = delete;

    // Replaces the session's entry; the folder is resolved first.
    void begin(const std::string& sid, std::string work, const std::filesystem::path& folder);
    // One more hold on the live session's work, and its id; none (nothing
    // changed) when the session is not live.
    [[nodiscard]] std::optional<std::string> hold(const std::string& sid);
    // The work to stop when this was its last hold and no live session
    // carries it.
    [[nodiscard]] std::optional<Work> release(const std::string& work);
    // Removes the session; the work to stop when nothing keeps it: not a
    // "quit" or "app_update" stop, not `keep` (an open context refresh), no
    // hold and no other live session of the work.
    [[nodiscard]] std::optional<Work> end(const std::string& sid, const std::optional<std::string>& reason, bool keep);
    // Every live work; of two sessions of one work the greater sid's folder.
    [[nodiscard]] WorkMap all() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Work> live_;                               // guarded by mutex_; by sid
    std::map<std::string, std::pair<std::uint64_t, Work>> holds_;  // guarded by mutex_; by work
};

// The process's registry, made on first use and never destroyed.
[[nodiscard]] Works& works();

// ---- stopping

enum class Background : bool { off, on };  // on: a late SIGKILL for survivors

// How long survivors of the first signal get before the kill, and how often
// they are looked at meanwhile.
struct StopBudget {
    std::chrono::milliseconds grace{10'000};
    std::chrono::milliseconds poll{100};
};

// One process chosen for stopping, identified by pid and start time.
struct Target {
    ProcessKind kind = ProcessKind::process;
    std::uint64_t start_ticks = 0;
    pid_t pid = 0;
    bool root = false;  // a top PostgreSQL process: SIGINT instead of SIGTERM
    friend bool operator==(const Target&, const Target&) = default;
};
using Targets = std::map<std::string, std::vector<Target>>;

struct Seen;

// Stops the tagged processes of `works` except `keep` (and this program),
// logging one line per work with targets. Never fails.
[[nodiscard]] Stopped stop_works_counted(const WorkMap& works, const std::vector<pid_t>& keep, Background background,
                                         const StopBudget& budget = {});
[[nodiscard]] Targets select_tagged(const std::vector<Seen>& snapshot, const WorkMap& works,
                                    const std::set<pid_t>& keep, const std::vector<std::filesystem::path>& temporary);
// The kind to stop the process as, or none to leave it.
[[nodiscard]] std::optional<ProcessKind> eligible(const Seen& process,
                                                  const std::optional<std::filesystem::path>& folder,
                                                  const std::vector<std::filesystem::path>& temporary,
                                                  const std::optional<std::vector<std::uint16_t>>& ports);
// Signals the targets that are still the same processes; answers how many.
// With background on, a "marked-kill" thread kills survivors after the grace.
[[nodiscard]] std::uint64_t stop(const std::vector<Target>& targets, Background background,
                                 const StopBudget& budget = {});
// "2 node, 1 postgres".
[[nodiscard]] std::string kinds(const KindCounts& counts);

// ---- launch clean-up holds

class LaunchCleanupHold;

// While holds are out, session starts wait: the launch catch-up and the kill
// follow-ups it (or any stop during it) started. Once the count reached 0 it
// stays 0. Thread-safe.
class LaunchCleanup : public std::enable_shared_from_this<LaunchCleanup> {
public:
    LaunchCleanup();
    ~LaunchCleanup();
    LaunchCleanup(const LaunchCleanup&) = delete;
    LaunchCleanup& operator=(const LaunchCleanup&) = delete;

    [[nodiscard]] LaunchCleanupHold hold();
    // A hold only while others are out.
    [[nodiscard]] std::optional<LaunchCleanupHold> try_hold();
    // Returns once no hold is out; no time limit.
    [[nodiscard]] boost::asio::awaitable<void> wait();
    [[nodiscard]] std::uint64_t holds() const { return holds_.load(); }

private:
    friend class LaunchCleanupHold;
    void release();
    struct Waiters;
    std::atomic<std::uint64_t> holds_{0};
    std::unique_ptr<Waiters> waiters_;
};

class LaunchCleanupHold {
public:
    LaunchCleanupHold(LaunchCleanupHold&& other) noexcept : owner_{std::move(other.owner_)} {}
    LaunchCleanupHold& operator=(LaunchCleanupHold&&) = delete;
    ~LaunchCleanupHold() {
        if (owner_) owner_->release();
    }

private:
    friend class LaunchCleanup;
    explicit LaunchCleanupHold(std::shared_ptr<LaunchCleanup> owner) : owner_{std::move(owner)} {}
    std::shared_ptr<LaunchCleanup> owner_;
};

// The process's record, made on first use.
[[nodiscard]] std::shared_ptr<LaunchCleanup> launch_cleanup();
[[nodiscard]] boost::asio::awaitable<void> wait_for_launch_cleanup();

// ---- the hand-off hold

// The processes that must survive the stop a released hold may start.
using LiveAdapters = std::function<std::vector<pid_t>()>;

// Keeps the work of a hand-off's source session alive until dropped.
// Dropping the last hold of a work no live session carries stops the work's
// processes on a "marked-end" thread, sparing what `live_adapters` names;
// the drop does not wait for it.
class Hold {
public:
    Hold(const std::string& sid, LiveAdapters live_adapters) : Hold{works(), sid, std::move(live_adapters)} {}
    Hold(Works& registry, const std::string& sid, LiveAdapters live_adapters);
    Hold(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

    // None when the session was not live.
    [[nodiscard]] const std::optional<std::string>& work() const { return work_; }

private:
    Works* registry_;
    std::optional<std::string> work_;
    LiveAdapters live_adapters_;
};

// ---- the launch catch-up

using SidSet = std::set<std::string>;

// The sessions whose work keeps its processes at launch: every row's while
// the saved evidence is incomplete (index not loaded cleanly, the
// classification failed, the queue unhealthy, the outbox not read cleanly),
// else the unfinished rows and those that saved inputs, replies and open
// refreshes still need, closed over continuations and refresh links.
[[nodiscard]] SidSet cleanup_keep(const std::vector<journal::IndexEntry>& rows, bool index_loaded_cleanly,
                                  bool classified, const refresh_store::Store& store, const outbox::Outbox& replies);

struct Known {
    std::vector<std::filesystem::path> repos{};   // recorded repository folders, as stored
    std::vector<std::filesystem::path> recent{};  // folders of kept or recently active sessions
    WorkMap ended{};                              // works of earlier runs that are over
    friend bool operator==(const Known&, const Known&) = default;
};

// `recorded` holds the folders the repository record names, as stored;
// `now` is whole seconds since the Unix epoch, none before it. Over the
// record itself: known/known.h.
[[nodiscard]] Known known(const std::vector<journal::IndexEntry>& rows, std::vector<std::filesystem::path> recorded,
                          const SidSet& keep, std::optional<std::uint64_t> now);

// An untagged server of an earlier run, listed at launch and left running.
struct Leftover {
    std::filesystem::path folder{};
    std::string command{};
    ProcessKind kind = ProcessKind::process;
    std::uint64_t hours = 0;
    pid_t pid = 0;
    friend bool operator==(const Leftover&, const Leftover&) = default;
};

// Each `git worktree list` gets this long; then its group is killed and the
// repository skipped.
inline constexpr std::chrono::milliseconds git_limit{10'000};

struct CatchUpBudget {
    StopBudget stop{};
    std::chrono::milliseconds git = git_limit;
};

struct CaughtUp {
    std::vector<Leftover> leftovers{};
    std::uint64_t stopped = 0;
};

// The worktrees git lists: each repository's first (its main checkout) and
// the others, canonical, sorted, without repeats.
struct Worktrees {
    std::vector<std::filesystem::path> main{};
    std::vector<std::filesystem::path> linked{};
};
// The folder an untagged orphan server of kind `kind` belongs to: a deleted
// agent worktree, a Redis server's temporary folder or a linked worktree no
// recent session uses; none leaves it unlisted.
[[nodiscard]] std::optional<std::filesystem::path> leftover_folder(const Seen& process, ProcessKind kind,
                                                                   const Known& known, const Worktrees& worktrees,
                                                                   const std::vector<std::filesystem::path>& temporary,
                                                                   const std::vector<Seen>& snapshot);

// Stops the ended works' processes, then lists the leftovers.
[[nodiscard]] CaughtUp catch_up(const Known& known, const CatchUpBudget& budget = {});
// The worktrees git lists for the repository, its main one first; none when
// git fails or overruns `limit`.
[[nodiscard]] std::vector<std::filesystem::path> git_worktrees(const std::filesystem::path& folder,
                                                               std::chrono::milliseconds limit = git_limit);
// The "worktree " lines of `git worktree list --porcelain`, in order.
[[nodiscard]] std::vector<std::filesystem::path> parse_worktree_list(std::string_view output);
// Whether `cwd` lies strictly inside `folder`, by whole components.
[[nodiscard]] bool deleted_worktree(const std::filesystem::path& cwd, const std::filesystem::path& folder);

}  // namespace corvane::agents::marked
