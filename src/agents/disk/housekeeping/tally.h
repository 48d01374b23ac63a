#pragma once

// What each clean-up step did, and the one flag that lets a single clean-up
// (the housekeeping pass or a working-copy clean order) run at a time.

#include <atomic>
#include <cstdint>

namespace corvane::agents::housekeeping {

struct Tally {
    std::uint64_t removed = 0;  // items removed, or that a dry run would remove
    std::uint64_t bytes = 0;    // bytes freed, or that a dry run would free
    std::uint64_t failed = 0;   // items whose removal failed
    std::uint64_t kept = 0;     // items left: in use, held, protected or out of time
    friend bool operator==(const Tally&, const Tally&) = default;
};

// Set for the whole of a pass or a clean order; a caller that finds it set
// does not run and leaves it for its holder.
inline std::atomic<bool> RUNNING{false};  // NOLINT: process-wide by design

// Holds RUNNING from a successful take until it goes out of scope, so every
// exit clears it.
class RunningGuard {
public:
    [[nodiscard]] static bool take() { return !RUNNING.exchange(true); }
    RunningGuard() = default;
    ~RunningGuard() { RUNNING.store(false); }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;
};

}  // namespace corvane::agents::housekeeping
