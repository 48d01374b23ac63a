#pragma once

// Below the disk floor: running turns are stopped, the processes under
// their shells are killed, the shared build folder is emptied and the
// clean-up pass runs once per hold. Holding new work is the watch's part.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/disk/disk.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::disk_floor {

struct Proc {
    std::optional<std::filesystem::path> exe{};
    pid_t pid = 0;
    pid_t ppid = 0;
    std::uint64_t start = 0;  // stat field 22, so a reused pid is told apart
};

struct StatFacts {
    pid_t ppid = 0;
    std::uint64_t start = 0;
};

inline std::atomic<bool> ACTING{false};  // NOLINT: process-wide by design

[[nodiscard]] std::string reason(std::uint64_t free, std::uint64_t total);
[[nodiscard]] std::vector<Proc> snapshot(const std::filesystem::path& proc = "/proc");
[[nodiscard]] std::optional<pid_t> ppid_of_stat(std::string_view stat);
[[nodiscard]] std::optional<StatFacts> facts_of_stat(std::string_view stat);
// The shells below `root` and everything they started.
[[nodiscard]] std::vector<pid_t> work_of(pid_t root, const std::vector<Proc>& snapshot);
// SIGKILL through pidfds to those that still have the parent and start
// time of the snapshot (pids below 2 never); answers how many were sent.
[[nodiscard]] std::size_t kill_as_seen(const std::vector<Proc>& procs);

// Starts the action on the blocking pool unless one runs; returns at once.
void act(framework::App& app, std::uint64_t free, std::uint64_t total, disk::Thresholds thresholds, bool wipe);
void act_now(framework::App& app, std::uint64_t free, std::uint64_t total, disk::Thresholds thresholds, bool wipe);

}  // namespace corvane::agents::disk_floor
