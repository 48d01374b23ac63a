/*
 * Keeps a permit and a queue of waiters under one mutex. The permit is stored only when nobody
 * waits, and notified() takes it before it would queue. Wake records which kind of notification
 * reached a waiter, so that one cancelled at that moment knows whether to pass it on.
 */
#include "rt/notify.h"

#include <utility>

#include "rt/wait_list.h"

namespace corvane::rt {

namespace {
enum class Wake { all, one };
}

struct Notify::State {
    std::mutex mutex;
    // A flag, not a count: two notify_one() calls with nobody waiting let one later notified()
    // through, and the next one waits.
    bool permit = false;               // guarded by mutex
    detail::WaitList<Wake> waiters;    // guarded by mutex

    void notify_one_locked() {
        if (waiters.empty()) {
            permit = true;
            return;
        }
        waiters.wake_front(Wake::one);
    }
};

Notify::Notify() : state_{std::make_shared<State>()} {}

Notify::~Notify() {
    std::lock_guard lock{state_->mutex};
    state_->waiters.abort_all();
}

asio::awaitable<void> Notify::notified() {
    auto state = state_;
    co_await detail::park(
        state, state->mutex, state->waiters, detail::no_key,
        [&]() -> std::optional<Wake> {
            if (!state->permit) return std::nullopt;
            state->permit = false;
            return Wake::one;
        },
        [&](Wake wake) {
            // Only a single wake-up is owed to someone else; a broadcast
            // reached everyone who was waiting anyway.
            if (wake != Wake::one) return;
            // The check above runs with the mutex already held, but this callback has to lock it
            // itself.
            std::lock_guard lock{state->mutex};
            state->notify_one_locked();
        });
}

void Notify::notify_one() {
    std::lock_guard lock{state_->mutex};
    state_->notify_one_locked();
}

bool Notify::take_permit() {
    std::lock_guard lock{state_->mutex};
    return std::exchange(state_->permit, false);
}

void Notify::notify_waiters() {
    std::lock_guard lock{state_->mutex};
    state_->waiters.wake_all([] { return Wake::all; });
}

}  // namespace corvane::rt
