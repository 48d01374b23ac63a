#pragma once

// A launch runs as a task of its own: the body owns the permit, so the
// reservation goes with the body whether it finishes, throws or is dropped
// with the runtime, and a caller that stops waiting cuts nothing short.

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agents/runtime/state/task_group.h"
#include "rt/oneshot.h"
#include "rt/spawn.h"

namespace corvane::agents::launch {

enum class LaunchError : std::uint8_t { did_not_finish };
[[nodiscard]] std::string_view to_message(LaunchError error);

namespace detail {
template <typename T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A body that throws leaves `sender` unsent; the waiting caller sees that.
template <typename T>
rt::asio::awaitable<void> launch_task(rt::asio::awaitable<T> body, rt::OneshotSender<Slot<T>> sender) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        static_cast<void>(sender.send(std::monostate{}));
    } else {
        auto value = co_await std::move(body);
        // A caller that stopped waiting gets nothing; the launch still ran.
        static_cast<void>(sender.send(std::move(value)));
    }
}
}  // namespace detail

// The handle of a running launch.
template <typename T>
class Launched {
public:
    explicit Launched(rt::OneshotReceiver<detail::Slot<T>> receiver) : receiver_{std::move(receiver)} {}

    // The body's result, or `did_not_finish` when the task ended without one.
    [[nodiscard]] rt::asio::awaitable<std::expected<T, LaunchError>> result() {
        auto delivered = co_await receiver_.receive();
        if (!delivered) co_return std::unexpected(LaunchError::did_not_finish);
        if constexpr (std::is_void_v<T>) {
            co_return std::expected<T, LaunchError>{};
        } else {
            co_return std::move(*delivered);
        }
    }

private:
    rt::OneshotReceiver<detail::Slot<T>> receiver_;
};

// Starts `body` as its own task on `runtime`.
template <typename T>
[[nodiscard]] Launched<T> run(rt::Runtime& runtime, rt::asio::awaitable<T> body) {
    auto channel = rt::oneshot<detail::Slot<T>>();
    agents::task_group(runtime).spawn("agents: session launch",
                                      detail::launch_task<T>(std::move(body), std::move(channel.first)));
    return Launched<T>{std::move(channel.second)};
}

}  // namespace corvane::agents::launch
