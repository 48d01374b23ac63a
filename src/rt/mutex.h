#pragma once

// A mutex for tasks: waiting for it suspends the task instead of blocking a
// worker, so it may be held across co_await. Waiters get it in arrival order.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

namespace asio = boost::asio;

class AsyncMutex {
    struct State;

public:
    // Holds the mutex until destroyed or unlocked; may move between tasks
    // and threads. A default-constructed guard holds nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();

        [[nodiscard]] bool owns_lock() const { return state_ != nullptr; }
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_{std::move(state)} {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    // Tasks still waiting end with operation_aborted. Guards may outlive it.
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Cancellable: a cancelled lock never holds the mutex.
    [[nodiscard]] asio::awaitable<Guard> lock();
    [[nodiscard]] std::optional<Guard> try_lock();
    // Blocks the calling thread, never a runtime worker, in the same queue
    // as the tasks: empty once `deadline` has passed without the mutex
    // (steady_clock::time_point::max() waits without end).
    [[nodiscard]] std::optional<Guard> lock_until(std::chrono::steady_clock::time_point deadline);

private:
    static std::optional<Guard> take_if_free(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
