#pragma once

// Running blocking work from a task. Tasks themselves start in a task
// group (rt/task_group.h): none is spawned without an owner.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/runtime.h"

namespace corvane::rt {

// Runs `job` on the blocking pool and resumes the calling task on its own
// executor with the result. An exception from the job is rethrown in the task.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> blocking(Runtime& runtime, F job) {
    using R = std::invoke_result_t<F>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    struct Outcome {
        Slot value{};
        std::exception_ptr error;
    };
    auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [&runtime](auto handler, F work) {
            auto executor = asio::get_associated_executor(handler);
            runtime.post_blocking([handler = std::move(handler), work = std::move(work), executor]() mutable {
                Outcome result;
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        result.value = true;
                    } else {
                        result.value.emplace(work());
                    }
                } catch (...) {
                    result.error = std::current_exception();
                }
                asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(job));
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace corvane::rt
