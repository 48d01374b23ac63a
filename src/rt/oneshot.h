#pragma once

// One value from one producer to one awaiting consumer. Dropping the sender
// without sending is seen by the receiver; dropping the receiver makes the
// send hand the value back.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.h"

namespace corvane::rt {

// The sender was destroyed, or has already delivered its value, with
// nothing left to receive.
struct SenderDropped {};

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;

template <typename T>
[[nodiscard]] std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {
template <typename T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;              // guarded by mutex
    bool sender_done = false;            // guarded by mutex; sent or dropped
    // Set without the mutex: while the runtime shuts down, the wake-up a
    // send posts under the mutex may destroy the waiting task at once, and
    // with it the receiver.
    std::atomic<bool> receiver_gone{false};
    WaitList<std::monostate> receiver;   // guarded by mutex
};
}  // namespace detail

template <typename T>
class OneshotSender {
    using State = detail::OneshotState<T>;

public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&&) = delete;
    ~OneshotSender() { finish(std::nullopt); }

    // Delivers the value, or gives it back when the receiver is gone. A
    // sender sends once; a second send gives the value back too.
    [[nodiscard]] std::expected<void, T> send(T value) {
        if (!state_) return std::unexpected(std::move(value));
        return finish(std::move(value));
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<State> state) : state_{std::move(state)} {}

    std::expected<void, T> finish(std::optional<T> value) {
        auto state = std::move(state_);
        if (!state) return {};
        std::lock_guard lock{state->mutex};
        state->sender_done = true;
        if (value && state->receiver_gone.load()) return std::unexpected(std::move(*value));
        state->value = std::move(value);
        state->receiver.wake_all([] { return std::monostate{}; });
        return {};
    }

    std::shared_ptr<State> state_;
};

template <typename T>
class OneshotReceiver {
    using State = detail::OneshotState<T>;

public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&&) = delete;
    ~OneshotReceiver() {
        if (state_) state_->receiver_gone.store(true);
    }

    // Returns once receive() would not wait, taking nothing. A wait raced
    // against others (`||`) must use this: the race drops a losing branch's
    // result even when it completed, and with receive() that result is the
    // value.
    [[nodiscard]] asio::awaitable<void> ready() {
        auto state = state_;
        co_await detail::park(
            state, state->mutex, state->receiver, detail::no_key,
            [&]() -> std::optional<std::monostate> {
                if (!state->value && !state->sender_done) return std::nullopt;
                return std::monostate{};
            },
            detail::drop);
    }

    // Waits for the value. Cancellable: a cancelled wait leaves the value
    // for the next call.
    [[nodiscard]] asio::awaitable<std::expected<T, SenderDropped>> receive() {
        auto state = state_;
        co_await ready();
        std::lock_guard lock{state->mutex};
        if (!state->value) co_return std::unexpected(SenderDropped{});
        std::expected<T, SenderDropped> taken{std::move(*state->value)};
        state->value.reset();
        co_return taken;
    }

private:
    template <typename U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<State> state) : state_{std::move(state)} {}

    std::shared_ptr<State> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>{state}, OneshotReceiver<T>{state}};
}

}  // namespace corvane::rt
