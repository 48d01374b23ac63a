#pragma once

// A latest-value channel: the watch holds one value that sends replace;
// each receiver awaits a value newer than the last it saw, skipping any it
// was too slow for. Thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.h"

namespace corvane::rt {

namespace detail {
template <typename T>
struct WatchState {
    explicit WatchState(T initial) : value{std::move(initial)} {}

    std::mutex mutex;
    T value;                              // guarded by mutex
    std::uint64_t version = 0;            // guarded by mutex; counts sends
    bool closed = false;                  // guarded by mutex
    WaitList<std::monostate> receivers;   // guarded by mutex
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class Watch {
    using State = detail::WatchState<T>;

public:
    explicit Watch(T initial) : state_{std::make_shared<State>(std::move(initial))} {}
    // Closes: receivers still get a value sent before, then the end.
    ~Watch() {
        std::lock_guard lock{state_->mutex};
        state_->closed = true;
        state_->receivers.wake_all([] { return std::monostate{}; });
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    void send(T value) {
        std::lock_guard lock{state_->mutex};
        state_->value = std::move(value);
        ++state_->version;
        state_->receivers.wake_all([] { return std::monostate{}; });
    }

    [[nodiscard]] T current() const {
        std::lock_guard lock{state_->mutex};
        return state_->value;
    }

    // A receiver that has seen the current value.
    [[nodiscard]] WatchReceiver<T> subscribe() const {
        std::lock_guard lock{state_->mutex};
        return WatchReceiver<T>{state_, state_->version};
    }

private:
    std::shared_ptr<State> state_;
};

// One task's view of a watch; use it from one task at a time.
template <typename T>
class WatchReceiver {
    using State = detail::WatchState<T>;

public:
    // The newest value this receiver has not seen, waiting for a send when
    // it has seen them all; none once the watch is gone and nothing new is
    // left. Cancellable: a cancelled wait marks nothing as seen.
    [[nodiscard]] asio::awaitable<std::optional<T>> changed() {
        auto state = state_;
        co_await detail::park(
            state, state->mutex, state->receivers, detail::no_key,
            [&]() -> std::optional<std::monostate> {
                if (state->version == seen_ && !state->closed) return std::nullopt;
                return std::monostate{};
            },
            detail::drop);
        std::lock_guard lock{state->mutex};
        if (state->version == seen_) co_return std::nullopt;
        seen_ = state->version;
        co_return state->value;
    }

    // Whether a send came since the last value seen, or the watch is gone.
    [[nodiscard]] bool moved() const {
        std::lock_guard lock{state_->mutex};
        return state_->version != seen_ || state_->closed;
    }

    // The current value, marked as seen.
    [[nodiscard]] T current() {
        std::lock_guard lock{state_->mutex};
        seen_ = state_->version;
        return state_->value;
    }

private:
    friend class Watch<T>;
    WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen) : state_{std::move(state)}, seen_{seen} {}

    std::shared_ptr<State> state_;
    std::uint64_t seen_;
};

}  // namespace corvane::rt
