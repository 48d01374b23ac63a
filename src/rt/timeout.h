#pragma once

// Runs an operation under a time limit measured on a given clock.

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rt/clock.h"

namespace corvane::rt {

struct TimedOut {};

namespace detail {

template <typename T>
struct Caught {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct Caught<void> {
    std::exception_ptr error;
};

// The operators' `||` waits for the first branch that succeeds, so an
// operation failing early would otherwise wait out the whole limit and look
// like a time-out. Carried as a value, its failure ends the race at once.
template <typename T>
asio::awaitable<Caught<T>> catching(asio::awaitable<T> op) {
    Caught<T> caught;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
        } else {
            caught.value.emplace(co_await std::move(op));
        }
    } catch (...) {
        caught.error = std::current_exception();
    }
    co_return caught;
}

}  // namespace detail

// Answers the operation's result, or TimedOut once `limit` has passed on
// `clock`, in which case the operation has been cancelled through its
// cancellation slot. An exception from the operation is rethrown. `clock` is
// registered state that outlives the call.
template <typename T>
asio::awaitable<std::expected<T, TimedOut>> timeout(Clock& clock, std::chrono::nanoseconds limit,
                                                    asio::awaitable<T> op) {
    auto raced = co_await asio::experimental::awaitable_operators::operator||(detail::catching(std::move(op)),
                                                                              clock.sleep(limit));
    if (raced.index() == 1) co_return std::unexpected(TimedOut{});
    auto caught = std::get<0>(std::move(raced));
    if (caught.error) std::rethrow_exception(caught.error);
    if constexpr (std::is_void_v<T>) {
        co_return std::expected<void, TimedOut>{};
    } else {
        co_return std::move(*caught.value);
    }
}

}  // namespace corvane::rt
