/*
 * Ownership is a Guard holding the shared State. Each way of locking first tries take_if_free();
 * lock() and lock_until() then queue in one wait list. Unlocking hands a new Guard to the oldest
 * waiter or, with none, clears `locked`.
 */
#include "rt/mutex.h"

#include "rt/wait_list.h"

namespace corvane::rt {

struct AsyncMutex::State {
    std::mutex mutex;
    // While waiters queue, the mutex stays locked and passes straight to the
    // oldest, so a newcomer can never slip past them.
    bool locked = false;                  // guarded by mutex
    detail::WaitList<Guard> waiters;      // guarded by mutex
};

// Caller holds state->mutex.
std::optional<AsyncMutex::Guard> AsyncMutex::take_if_free(const std::shared_ptr<State>& state) {
    if (state->locked) return std::nullopt;
    state->locked = true;
    return Guard{state};
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    // Moving a guard onto itself must change nothing: unlock() would otherwise release the mutex
    // it holds.
    if (this != &other) {
        // The mutex held so far is released first; merely overwriting state_ would leave it locked
        // for good.
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
    // Emptying state_ first makes a second unlock(), or the destructor after one, do nothing. The
    // local pointer also keeps State alive until the lock below is released.
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock{state->mutex};
    if (state->waiters.empty()) {
        state->locked = false;
        return;
    }
    // `locked` stays true, as ownership passes on directly.
    state->waiters.wake_front(Guard{state});
}

AsyncMutex::AsyncMutex() : state_{std::make_shared<State>()} {}

AsyncMutex::~AsyncMutex() {
    std::lock_guard lock{state_->mutex};
    state_->waiters.abort_all();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto state = state_;
    co_return co_await detail::park(
        state, state->mutex, state->waiters, detail::no_key, [&] { return take_if_free(state); }, detail::drop);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock{state_->mutex};
    return take_if_free(state_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::lock_until(std::chrono::steady_clock::time_point deadline) {
    auto state = state_;
    return detail::park_blocking(state->mutex, state->waiters, detail::no_key, [&] { return take_if_free(state); },
                                 deadline);
}

}  // namespace corvane::rt
