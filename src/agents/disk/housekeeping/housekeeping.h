#pragma once

// The clean-up pass: old transcripts, orphaned journals, the shared and
// stray Rust build folders, old Codex rollouts and Google runtimes, the
// scratch-folder and test-browser sweep and the worktree reclaim, in that
// order, closed by one summary line. One pass or working-copy clean order
// runs at a time (RUNNING). Blocking: callers run it on the blocking pool.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "agents/disk/housekeeping/tally.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::housekeeping {

class SharedFolders;

inline constexpr std::array<std::string_view, 9> labels = {
    "transcripts",          "orphan journals",       "shared Rust build folder",
    "stray Rust build folders", "old Codex rollouts", "old Google runtimes",
    "scratch and browser leftovers", "stopped processes", "worktrees"};

struct PassReport {
    std::optional<std::uint64_t> before{};
    std::optional<std::uint64_t> after{};
    std::array<Tally, 9> tallies{};
    bool dry_run = false;
};

// REDEZIDID_HOUSEKEEPING_DRY_RUN is exactly "1".
[[nodiscard]] bool dry_run_switch();

// False when another pass or clean order holds RUNNING (the flag stays).
bool run(framework::App& app, bool low_disk);
[[nodiscard]] std::string summary(const PassReport& report);
// The disk floor's emptying of the shared build folder, outside RUNNING.
[[nodiscard]] Tally floor_wipe(const SharedFolders& folders, std::uint64_t free);

}  // namespace corvane::agents::housekeeping
