#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/runtime.h"

namespace corvane::net {

// Runs `task` on the runtime and waits for its result, with a bound.
template <typename T>
T run_task(rt::Runtime& runtime, rt::asio::awaitable<T> task) {
    auto result = rt::asio::co_spawn(runtime.executor(), std::move(task), rt::asio::use_future);
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("the task did not finish");
    }
    return result.get();
}

}  // namespace corvane::net
