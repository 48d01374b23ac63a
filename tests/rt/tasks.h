#pragma once

// Runs coroutines on a real multi-worker runtime and waits for them with a
// bound.

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace corvane::rt::tasks {

inline constexpr std::chrono::seconds bound{10};

class Tasks : public ::testing::Test {
protected:
    // Each task on its own strand, as a task group runs them.
    template <typename T>
    std::future<T> start(asio::awaitable<T> task) {
        return asio::co_spawn(asio::make_strand(runtime.executor()), std::move(task), asio::use_future);
    }
    // Tasks started on one shared strand run in start order up to their first
    // wait, so a job posted to it afterwards finds them all waiting.
    template <typename T>
    std::future<T> start_on(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> task) {
        return asio::co_spawn(strand, std::move(task), asio::use_future);
    }
    template <typename F>
    void after_started(const asio::strand<asio::any_io_executor>& strand, F job) {
        auto ran = std::make_shared<std::promise<void>>();
        asio::post(strand, [job = std::move(job), ran]() mutable {
            job();
            ran->set_value();
        });
        ASSERT_EQ(ran->get_future().wait_for(bound), std::future_status::ready);
    }
    asio::strand<asio::any_io_executor> strand() { return asio::make_strand(runtime.executor()); }

    Runtime runtime{{.workers = 4, .blocking_threads = 1}};
};

template <typename T>
[[nodiscard]] bool finishes(std::future<T>& future) {
    return future.wait_for(bound) == std::future_status::ready;
}

// Resumes on the task's executor later, likely on another worker.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace corvane::rt::tasks
