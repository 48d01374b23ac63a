#pragma once

// At most one inbox poll task; every request that comes while it runs is
// folded into exactly one more pass.

#include <mutex>

namespace corvane::agents::inbox {

class PollGate {
public:
    // True for the one caller that must start the poll task; false while a
    // task runs, which then owes one more pass.
    [[nodiscard]] bool request() {
        std::lock_guard lock{mutex_};
        if (running_) {
            again_ = true;
            return false;
        }
        running_ = true;
        again_ = false;
        return true;
    }
    // Called by the poll task after each pass: true when it runs another.
    [[nodiscard]] bool finish() {
        std::lock_guard lock{mutex_};
        if (again_) {
            again_ = false;
            return true;
        }
        running_ = false;
        return false;
    }
    [[nodiscard]] bool running() const {
        std::lock_guard lock{mutex_};
        return running_;
    }

private:
    mutable std::mutex mutex_;
    bool running_ = false;  // guarded by mutex_
    bool again_ = false;    // guarded by mutex_; only set while running_
};

}  // namespace corvane::agents::inbox
