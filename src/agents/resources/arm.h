#pragma once

// Running an enforcer operation on the blocking pool: the operations wait
// on D-Bus or read many files, never on a thread that runs async tasks.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents/resources/model/mod.h"
#include "rt/spawn.h"

namespace corvane::agents::resources {

// The operation's value, or none when it threw (the enforcer stays usable).
// A void operation answers whether it ran to its end.
template <typename F>
auto arm_with(rt::Runtime& runtime, Enforcer& target, F operation) -> boost::asio::awaitable<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F, Enforcer&>>, bool,
                       std::optional<std::invoke_result_t<F, Enforcer&>>>> {
    using R = std::invoke_result_t<F, Enforcer&>;
    // Named locals only: GCC 12 mishandles temporaries around a co_await.
    auto job = [&target, op = std::move(operation)]() mutable { return op(target); };
    try {
        if constexpr (std::is_void_v<R>) {
            co_await rt::blocking(runtime, std::move(job));
            co_return true;
        } else {
            auto value = co_await rt::blocking(runtime, std::move(job));
            co_return std::optional<R>{std::move(value)};
        }
    } catch (...) {
        // The operation threw; the enforcer stays usable.
    }
    if constexpr (std::is_void_v<R>)
        co_return false;
    else
        co_return std::nullopt;
}

// The same with the process-wide enforcer.
template <typename F>
auto on_arm(rt::Runtime& runtime, F operation) {
    return arm_with(runtime, enforcer(), std::move(operation));
}

}  // namespace corvane::agents::resources
