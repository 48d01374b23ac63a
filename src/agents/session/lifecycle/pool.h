#pragma once

// Internal to the session lifecycle: blocking work on the runtime's pool,
// awaited in a way that a time limit or an abandoned close can cut short
// (the job itself then runs on to its end).

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rt/oneshot.h"
#include "rt/runtime.h"

namespace corvane::agents::session {

// The adapter's standard-error lines as a session keeps and shows them: the
// last 20, those that look secret left out.
[[nodiscard]] std::vector<std::string> kept_tail(const std::vector<std::string>& lines);

// The job's result (std::monostate for a void job), or none when the job
// threw. Without a runtime the job runs inline.
template <typename F, typename R = std::invoke_result_t<F>,
          typename V = std::conditional_t<std::is_void_v<R>, std::monostate, R>>
boost::asio::awaitable<std::optional<V>> on_pool(rt::Runtime* runtime, F job) {
    auto run = [](F& work) -> std::optional<V> {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                return std::monostate{};
            } else {
                return work();
            }
        } catch (...) {
            return std::nullopt;
        }
    };
    if (runtime == nullptr) co_return run(job);
    auto [sender, receiver] = rt::oneshot<std::optional<V>>();
    runtime->post_blocking([run, job = std::move(job), sender = std::move(sender)]() mutable {
        [[maybe_unused]] auto sent = sender.send(run(job));
    });
    auto outcome = co_await receiver.receive();
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

}  // namespace corvane::agents::session
