#pragma once

// Starting coroutines from a test and waiting for them with a bound. Each
// task gets its own strand, as rt::spawn gives it.

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/runtime.h"

namespace corvane::support {

template <typename T>
[[nodiscard]] std::future<T> start(rt::Runtime& runtime, rt::asio::awaitable<T> task) {
    return rt::asio::co_spawn(rt::asio::make_strand(runtime.executor()), std::move(task), rt::asio::use_future);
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
