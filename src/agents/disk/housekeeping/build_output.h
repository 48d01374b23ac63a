#pragma once

// Cargo build folders: recognised by their cache tag, used only under
// Cargo's own lock files, measured and emptied without following links.
// Everything runs on the calling (blocking) thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "agents/disk/housekeeping/tally.h"

namespace corvane::agents::housekeeping {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct Measure {
    std::uint64_t bytes = 0;   // every non-directory entry, links themselves
    std::uint64_t newest = 0;  // newest modification time, directories included
    bool complete = true;      // false when the deadline cut the walk short
};

// Each lock file open and exclusively locked; dropping it releases them.
class CargoLocks {
public:
    CargoLocks() = default;
    CargoLocks(CargoLocks&&) noexcept;
    CargoLocks& operator=(CargoLocks&&) noexcept;
    ~CargoLocks();
    [[nodiscard]] const std::vector<std::filesystem::path>& paths() const { return paths_; }

private:
    friend std::optional<CargoLocks> try_lock(const std::filesystem::path& target);
    std::vector<int> files_;
    std::vector<std::filesystem::path> paths_;
};

[[nodiscard]] bool is_cargo_target(const std::filesystem::path& path);
[[nodiscard]] bool is_cargo_lock_name(const std::filesystem::path& name);
// In the folder and at most two levels below it.
[[nodiscard]] std::vector<std::filesystem::path> cargo_lock_files(const std::filesystem::path& path);
// Every lock file opened and locked without waiting, or none.
[[nodiscard]] std::optional<CargoLocks> try_lock(const std::filesystem::path& target);
// ".worktrees/*", then ".corvane/*/worktree".
[[nodiscard]] std::vector<std::filesystem::path> worktrees_of(const std::filesystem::path& repository);
// Build folders one to three levels below each root.
[[nodiscard]] std::vector<std::filesystem::path> targets_in(const std::vector<std::filesystem::path>& roots);
[[nodiscard]] std::vector<std::filesystem::path> stray_targets(const std::vector<std::filesystem::path>& repositories);
// The deadline is checked every 256 entries.
[[nodiscard]] Measure measure_until(const std::filesystem::path& path, Deadline deadline);
// Removes build folders untouched for `min_age` whose locks it can take.
[[nodiscard]] Tally clean_targets(std::vector<std::filesystem::path> targets, std::uint64_t now, std::uint64_t min_age,
                                  bool dry_run, Deadline deadline);
// The shared CARGO_TARGET_DIR given to agents' tools; only the release app
// owns one.
[[nodiscard]] std::optional<std::filesystem::path> shared_target_dir(const std::filesystem::path& home, bool release_app);
// 40 % of free plus its size, at most 30 GB; 30 GB without a reading.
[[nodiscard]] std::uint64_t shared_limit(std::uint64_t size, std::optional<std::uint64_t> free);
// Empties the folder (it and its lock files stay) when it is too big, or
// whenever it holds anything on a low-disk pass.
[[nodiscard]] Tally clean_shared_target(const std::filesystem::path& path, std::optional<std::uint64_t> free,
                                        bool low_disk, bool dry_run);
// Deletes the folder's contents except the held lock files and sub-folders
// holding a lock this clean-up does not hold.
void wipe(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& held, Tally& tally);

}  // namespace corvane::agents::housekeeping
