/*
 * SystemClock reads std::chrono and sleeps on an asio timer, while ManualClock keeps both of its
 * times and its sleepers in a shared State under one mutex. A manual sleep works out its wake time
 * and parks with that as its key; advance() moves the times, then wakes the sleepers whose key has
 * been reached.
 */
#include "rt/clock.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/wait_list.h"

namespace corvane::rt {

std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SystemClock::monotonic_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep(std::chrono::nanoseconds duration) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

struct ManualClock::State {
    mutable std::mutex mutex;
    std::chrono::system_clock::time_point wall;      // guarded by mutex
    // Starts at the steady clock's epoch, since the constructor sets the wall time alone.
    std::chrono::steady_clock::time_point monotonic;  // guarded by mutex
    detail::WaitList<std::monostate, std::chrono::steady_clock::time_point> sleepers;  // guarded by mutex
};

ManualClock::ManualClock(std::chrono::system_clock::time_point wall) : state_{std::make_shared<State>()} {
    state_->wall = wall;
}

ManualClock::~ManualClock() {
    std::lock_guard lock{state_->mutex};
    state_->sleepers.abort_all();
}

std::chrono::system_clock::time_point ManualClock::wall_now() const {
    std::lock_guard lock{state_->mutex};
    return state_->wall;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() const {
    std::lock_guard lock{state_->mutex};
    return state_->monotonic;
}

asio::awaitable<void> ManualClock::sleep(std::chrono::nanoseconds duration) {
    // The coroutine's own reference keeps the mutex and the list alive if the clock is destroyed
    // during the sleep. Nothing after this line touches `this`.
    auto state = state_;
    std::chrono::steady_clock::time_point wake_at;
    {
        std::lock_guard lock{state->mutex};
        // A negative duration counts as zero, which the check below lets through at once.
        wake_at = state->monotonic + std::max(duration, std::chrono::nanoseconds::zero());
    }
    co_await detail::park(
        state, state->mutex, state->sleepers, wake_at,
        [&]() -> std::optional<std::monostate> {
            // The mutex was free between computing wake_at and this check. Sleeping 5 s from 10 s
            // gives 15 s; if an advance to 16 s came in that gap, it found no sleeper to wake, and
            // without this check the task would park although its time had passed.
            if (state->monotonic >= wake_at) return std::monostate{};
            return std::nullopt;
        },
        detail::drop);
}

void ManualClock::advance(std::chrono::nanoseconds duration) {
    std::lock_guard lock{state_->mutex};
    // The system clock's tick may be coarser than a nanosecond, and the cast then drops the
    // remainder.
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
    state_->monotonic += duration;
    const auto now = state_->monotonic;
    // A sleeper due exactly now wakes too: advancing from 10 s to 15 s wakes those at 12 s and 15
    // s and leaves one at 20 s.
    state_->sleepers.wake_if([now](auto wake_at) { return wake_at <= now; }, [] { return std::monostate{}; });
}

void ManualClock::set_wall(std::chrono::system_clock::time_point wall) {
    std::lock_guard lock{state_->mutex};
    state_->wall = wall;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock{state_->mutex};
    return state_->sleepers.size();
}

std::optional<std::chrono::steady_clock::time_point> ManualClock::next_wake() const {
    std::lock_guard lock{state_->mutex};
    std::optional<std::chrono::steady_clock::time_point> earliest;
    state_->sleepers.visit_keys([&](auto wake_at) {
        // Every key is compared, so the result does not depend on the order of the list; with no
        // sleepers it stays empty.
        if (!earliest || wake_at < *earliest) earliest = wake_at;
    });
    return earliest;
}

}  // namespace corvane::rt
