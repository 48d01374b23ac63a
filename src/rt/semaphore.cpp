/*
 * Permits share ownership of the counter's state, so one can be returned after the semaphore is
 * gone. A release raises the count or hands a new permit to the front waiter; one mutex guards
 * both.
 */
#include "rt/semaphore.h"

#include "rt/wait_list.h"

namespace corvane::rt {

struct Semaphore::State {
    mutable std::mutex mutex;
    // Zero whenever waiters queue: a returned permit goes straight to the
    // oldest waiter.
    std::size_t permits = 0;           // guarded by mutex
    detail::WaitList<Permit> waiters;  // guarded by mutex

    std::optional<Permit> take_locked(const std::shared_ptr<State>& self) {
        if (permits == 0) return std::nullopt;
        --permits;
        return Permit{self};
    }
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        // Gives back the permit held so far, which overwriting state_ alone would lose from the
        // count.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
    // Emptying state_ makes a repeated release do nothing, and the local, declared before the
    // lock, keeps the mutex alive until it is unlocked.
    auto state = std::move(state_);
    if (!state) return;
    std::lock_guard lock{state->mutex};
    if (state->waiters.empty()) {
        ++state->permits;
        return;
    }
    // The count stays at zero, so try_acquire cannot overtake the waiter.
    state->waiters.wake_front(Permit{state});
}

Semaphore::Semaphore(std::size_t permits) : state_{std::make_shared<State>()} { state_->permits = permits; }

Semaphore::~Semaphore() {
    std::lock_guard lock{state_->mutex};
    state_->waiters.abort_all();
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() {
    auto state = state_;
    co_return co_await detail::park(
        state, state->mutex, state->waiters, detail::no_key, [&] { return state->take_locked(state); },
        detail::drop);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock{state_->mutex};
    return state_->take_locked(state_);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock{state_->mutex};
    return state_->permits;
}

}  // namespace corvane::rt
