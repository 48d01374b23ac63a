#pragma once

// Multi-producer channels to one consumer. Closing (or destroying the channel)
// refuses further sends; the receiver still gets every value sent before, in
// order, and then the end. Thread-safe; senders may be plain threads for the
// unbounded channel.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/wait_list.h"

namespace corvane::rt {

// A send the channel refused because it was closed; the value comes back.
template <typename T>
struct SendError {
    T value;
};

namespace detail {

template <typename T>
struct ChannelState {
    enum class Space { closed, granted };

    explicit ChannelState(std::optional<std::size_t> bound) : capacity{bound} {}

    std::mutex mutex;
    const std::optional<std::size_t> capacity;  // none: unbounded
    std::deque<T> items;                         // guarded by mutex
    // Slots promised to woken senders that have not resumed yet. While
    // senders wait, every free slot is promised, so a newcomer cannot pass
    // them.
    std::size_t reserved = 0;                    // guarded by mutex
    bool closed = false;                         // guarded by mutex
    WaitList<std::monostate> receivers;          // guarded by mutex
    WaitList<Space> senders;                     // guarded by mutex

    bool has_space_locked() const { return !capacity || items.size() + reserved < *capacity; }

    void grant_space_locked() {
        while (!senders.empty() && has_space_locked()) {
            ++reserved;
            senders.wake_front(Space::granted);
        }
    }

    using WokenReceiver = typename WaitList<std::monostate>::Woken;
    using WokenSender = typename WaitList<Space>::Woken;

    // The receiver to wake, if any, is handed back to be woken after the
    // mutex is released.
    std::expected<void, SendError<T>> push_locked(T value, std::optional<WokenReceiver>& woken) {
        if (closed) return std::unexpected(SendError<T>{std::move(value)});
        items.push_back(std::move(value));
        if (!receivers.empty()) woken.emplace(receivers.take_front({}));
        return {};
    }

    struct Closing {
        std::vector<WokenReceiver> receivers;
        std::vector<WokenSender> senders;
    };
    void close_locked(Closing& woken) {
        closed = true;
        receivers.take_all([] { return std::monostate{}; }, woken.receivers);
        senders.take_all([] { return Space::closed; }, woken.senders);
    }

    // Closes and wakes every waiter once the mutex is free again.
    void close() {
        Closing woken;
        {
            std::lock_guard lock{mutex};
            close_locked(woken);
        }
        for (auto& receiver : woken.receivers) receiver();
        for (auto& sender : woken.senders) sender();
    }

    std::expected<void, SendError<T>> push(T value) {
        std::optional<WokenReceiver> woken;
        auto pushed = [&] {
            std::lock_guard lock{mutex};
            return push_locked(std::move(value), woken);
        }();
        if (woken) (*woken)();
        return pushed;
    }
};

// Returns once a value is queued or the channel is closed, taking nothing.
template <typename T>
asio::awaitable<void> ready(std::shared_ptr<ChannelState<T>> state) {
    co_await park(
        state, state->mutex, state->receivers, detail::no_key,
        [&]() -> std::optional<std::monostate> {
            if (state->items.empty() && !state->closed) return std::nullopt;
            return std::monostate{};
        },
        [&](std::monostate) {
            std::lock_guard lock{state->mutex};
            if (!state->items.empty() && !state->receivers.empty()) state->receivers.wake_front({});
        });
}

// Receivers are woken without a value and take it after resuming, so a
// receive that loses a race with its own cancellation takes nothing.
template <typename T>
asio::awaitable<std::optional<T>> receive(std::shared_ptr<ChannelState<T>> state) {
    for (;;) {
        co_await ready(state);
        std::lock_guard lock{state->mutex};
        if (!state->items.empty()) {
            std::optional<T> value{std::move(state->items.front())};
            state->items.pop_front();
            state->grant_space_locked();
            co_return value;
        }
        if (state->closed) co_return std::nullopt;
        // Another receiver took the value first; wait again.
    }
}

template <typename T>
std::optional<T> try_receive(ChannelState<T>& state) {
    std::lock_guard lock{state.mutex};
    if (state.items.empty()) return std::nullopt;
    std::optional<T> value{std::move(state.items.front())};
    state.items.pop_front();
    state.grant_space_locked();
    return value;
}

}  // namespace detail

// Holds at most `capacity` values; a send waits while it is full.
template <typename T>
class Channel {
    using State = detail::ChannelState<T>;

public:
    explicit Channel(std::size_t capacity) : state_{std::make_shared<State>(std::max<std::size_t>(capacity, 1))} {}
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Waits for room. Cancellable: a cancelled send has not sent the value.
    [[nodiscard]] asio::awaitable<std::expected<void, SendError<T>>> send(T value) {
        auto state = state_;
        const auto space = co_await detail::park(
            state, state->mutex, state->senders, detail::no_key,
            [&]() -> std::optional<typename State::Space> {
                if (state->closed) return State::Space::closed;
                if (!state->has_space_locked()) return std::nullopt;
                ++state->reserved;
                return State::Space::granted;
            },
            [&](typename State::Space refused) {
                if (refused != State::Space::granted) return;
                std::lock_guard lock{state->mutex};
                --state->reserved;
                state->grant_space_locked();
            });
        std::optional<typename State::WokenReceiver> woken;
        auto pushed = [&] {
            std::lock_guard lock{state->mutex};
            if (space == State::Space::granted) --state->reserved;
            return state->push_locked(std::move(value), woken);
        }();
        if (woken) (*woken)();
        co_return pushed;
    }

    // The next value; none once the channel is closed and drained.
    // Cancellable: a cancelled receive takes no value. Uses only shared
    // state, so it may still finish while the channel is being destroyed.
    [[nodiscard]] asio::awaitable<std::optional<T>> receive() { return detail::receive(state_); }
    [[nodiscard]] std::optional<T> try_receive() { return detail::try_receive(*state_); }
    // Returns once try_receive() has a value or the channel is closed, taking
    // nothing. A wait raced against others (`||`) uses this: the race drops
    // a losing branch's result even when it completed, which for receive()
    // is a value.
    [[nodiscard]] asio::awaitable<void> ready() { return detail::ready(state_); }

    void close() { state_->close(); }

private:
    std::shared_ptr<State> state_;
};

// Never full: sending does not wait.
template <typename T>
class UnboundedChannel {
    using State = detail::ChannelState<T>;

public:
    UnboundedChannel() : state_{std::make_shared<State>(std::nullopt)} {}
    ~UnboundedChannel() { close(); }
    UnboundedChannel(const UnboundedChannel&) = delete;
    UnboundedChannel& operator=(const UnboundedChannel&) = delete;

    [[nodiscard]] std::expected<void, SendError<T>> send(T value) { return state_->push(std::move(value)); }

    [[nodiscard]] asio::awaitable<std::optional<T>> receive() { return detail::receive(state_); }
    [[nodiscard]] std::optional<T> try_receive() { return detail::try_receive(*state_); }
    [[nodiscard]] asio::awaitable<void> ready() { return detail::ready(state_); }

    void close() { state_->close(); }

private:
    std::shared_ptr<State> state_;
};

}  // namespace corvane::rt
