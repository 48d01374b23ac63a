#pragma once

// At most one inbox poll task; every request that comes while it runs is
// folded into exactly one more pass.

#include <functional>
#include <mutex>
#include <utility>

namespace corvane::framework {
class App;
}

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
    // The poll task's start, set by start-up: the poll sits above the code
    // that asks for a pass through the gate.
    void set_start(std::function<void()> start) {
        std::lock_guard lock{mutex_};
        start_ = std::move(start);
    }
    // Runs the start; with none set, logs and terminates.
    void start() const;
    [[nodiscard]] bool has_start() const {
        std::lock_guard lock{mutex_};
        return static_cast<bool>(start_);
    }

private:
    mutable std::mutex mutex_;
    std::function<void()> start_{};  // guarded by mutex_
    bool running_ = false;  // guarded by mutex_
    bool again_ = false;    // guarded by mutex_; only set while running_
};

// Asks for a poll soon; returns at once.
void request_poll(framework::App& app);

}  // namespace corvane::agents::inbox
