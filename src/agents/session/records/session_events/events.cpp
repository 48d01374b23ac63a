/*
 * Gathers session changes until an emitter takes them. A true result from request starts a run,
 * take empties the queue, and finish ends the run or returns true when there is more to take.
 */
#include "agents/session/records/session_events/events.h"

#include <iterator>

namespace corvane::agents::session_events {

bool Queue::request(std::optional<session::SessionSummary> changed) {
    std::lock_guard lock{mutex_};
    if (changed) {
        auto found = pending_.find(changed->sid);
        if (found == pending_.end())
            pending_.emplace(changed->sid, std::move(*changed));
        else if (found->second.seq <= changed->seq)
            found->second = std::move(*changed);
    } else {
        full_ = true;
        std::erase_if(pending_, [](const auto& item) { return session::is_final(item.second.state); });
    }
    return !std::exchange(running_, true);
}

Batch Queue::take() {
    std::lock_guard lock{mutex_};
    Batch batch;
    batch.full = std::exchange(full_, false);
    for (auto& [sid, summary] : pending_) batch.changes.push_back(std::move(summary));
    pending_.clear();
    return batch;
}

bool Queue::finish() {
    std::lock_guard lock{mutex_};
    // Test and clearing share one lock; otherwise a request could arrive between them, see a
    // running emitter and be left waiting.
    if (pending_.empty() && !full_) {
        running_ = false;
        return false;
    }
    return true;
}

bool Queue::is_running() const {
    std::lock_guard lock{mutex_};
    return running_;
}

}  // namespace corvane::agents::session_events
