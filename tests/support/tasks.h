#pragma once

// Starting coroutines from a test and waiting for them with a bound. Each
// task gets its own strand, as a task group gives it.

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

// A forward declaration would do, but some tests take Runtime from here.
#include "rt/runtime.h"

namespace corvane::support {

namespace detail {

// Spawning is compiled once (tasks.cpp, in corvane_support_tasks), not in
// every test file for every result type: a test hands over a task that keeps
// its own result.
void start_detached(rt::Runtime& runtime, rt::asio::awaitable<void> task);

// The promise lives in this frame, so a task that outlives a caller who gave
// up waiting still has somewhere to put its result.
template <typename T>
rt::asio::awaitable<void> settle(rt::asio::awaitable<T> task, std::promise<T> promise) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            promise.set_value();
        } else {
            T value = co_await std::move(task);
            promise.set_value(std::move(value));
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

}  // namespace detail

template <typename T>
[[nodiscard]] std::future<T> start(rt::Runtime& runtime, rt::asio::awaitable<T> task) {
    std::promise<T> promise;
    std::future<T> result = promise.get_future();
    detail::start_detached(runtime, detail::settle(std::move(task), std::move(promise)));
    return result;
}

// Runs `task` to its end and answers its result; throws when it did not end
// within `limit`.
template <typename T>
T run_task(rt::Runtime& runtime, rt::asio::awaitable<T> task,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto result = start(runtime, std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not finish");
    return result.get();
}

}  // namespace corvane::support
