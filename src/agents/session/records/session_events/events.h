#pragma once

// The coalescing queue of session-list changes for the pages: the latest
// changed summary per session, a full-list flag and a running flag (an
// emitter task exists). Thread-safe; each call holds the lock briefly.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/session/records/session.h"

namespace corvane::agents::session_events {

struct Batch {
    std::vector<session::SessionSummary> changes;
    bool full = false;
};

class Queue {
public:
    // With a summary: keeps it as its session's pending change unless a
    // pending change of that session has a higher seq. Without: asks for the
    // full list and drops pending changes of ended sessions. True when the
    // queue was idle (the caller starts an emitter).
    [[nodiscard]] bool request(std::optional<session::SessionSummary> changed);
    // The pending changes and the full-list flag, both cleared.
    [[nodiscard]] Batch take();
    // False (and idle) when nothing arrived since the take.
    [[nodiscard]] bool finish();
    // An emitter task exists.
    [[nodiscard]] bool is_running() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, session::SessionSummary> pending_;  // guarded by mutex_
    bool full_ = false;                                       // guarded by mutex_
    bool running_ = false;                                    // guarded by mutex_
};

}  // namespace corvane::agents::session_events
