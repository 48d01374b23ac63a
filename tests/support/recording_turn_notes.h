#pragma once

// Records what a turn admission tells the supervisor and machine presence,
// in order. Thread-safe: the notes arrive on runtime workers.

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "agents/commands/launch/turn_admission/turn_notes.h"

namespace corvane::support {

class RecordingTurnNotes {
public:
    // Calls that record here; `this` must outlive them.
    [[nodiscard]] agents::commands::TurnNotes notes() {
        return agents::commands::TurnNotes{
            .note_start_attempt =
                [this](std::uint64_t agent, bool attempting) {
                    std::lock_guard lock{mutex_};
                    attempts_.emplace_back(agent, attempting);
                },
            .note_status =
                [this](int status, const net::ResponseHeaders&) {
                    std::lock_guard lock{mutex_};
                    statuses_.push_back(status);
                },
        };
    }
    [[nodiscard]] std::vector<std::pair<std::uint64_t, bool>> attempts() const {
        std::lock_guard lock{mutex_};
        return attempts_;
    }
    [[nodiscard]] std::vector<int> statuses() const {
        std::lock_guard lock{mutex_};
        return statuses_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, bool>> attempts_;  // guarded by mutex_
    std::vector<int> statuses_;                             // guarded by mutex_
};

}  // namespace corvane::support
