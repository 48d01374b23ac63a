#pragma once

// The sign-in fence as the copies take it: a token refresh keeps a copy's
// sign-in, so its steps fence on the current context whenever that is still
// the same API origin and user id as the order's (internal).

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "auth/state.h"

namespace corvane::headless::clone {

// The current context when it has the API origin and user id of `order`.
[[nodiscard]] inline std::optional<auth::AuthContext> same_sign_in(const auth::AuthState& state,
                                                                   const auth::AuthContext& order) {
    auto now = state.context();
    if (!now || now->api_base != order.api_base || now->user_id != order.user_id) return std::nullopt;
    return std::move(*now);
}

// Runs `action` under the commit fence for the current context of the
// order's sign-in, as `AuthState::fenced` does with a 10 s wait; a refresh
// between the look and the fence is looked past. `action` gives a
// std::expected whose error is text.
template <typename F>
auto fenced_current(auth::AuthState& state, const auth::AuthContext& order, F&& action) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto now = same_sign_in(state, order);
        if (!now) return std::unexpected(std::string{auth::to_message(auth::FenceRefusal::sign_in_changed)});
        // The fence's own refusal stays apart from the action's failures.
        auto fenced = state.fenced(*now, auth::fence_wait, [&]() -> std::expected<Result, auth::FenceRefusal> {
            return action();
        });
        if (fenced) return std::move(*fenced);
        if (fenced.error() != auth::FenceRefusal::sign_in_changed || attempt == attempts ||
            !same_sign_in(state, order))
            return std::unexpected(std::string{auth::to_message(fenced.error())});
    }
}

// The same for tasks: the fence is awaited, holding no thread, and `action`
// runs on `runtime`'s blocking pool. `action` and what it refers to outlive
// the wait.
template <typename F>
auto fenced_current_async(rt::Runtime& runtime, auth::AuthState& state, auth::AuthContext order, F action)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto now = same_sign_in(state, order);
        if (!now) co_return std::unexpected(std::string{auth::to_message(auth::FenceRefusal::sign_in_changed)});
        auto step = [&]() -> std::expected<Result, auth::FenceRefusal> { return action(); };
        auto fenced = co_await state.fenced_async(runtime, *now, auth::fence_wait, std::move(step));
        if (fenced) co_return std::move(*fenced);
        if (fenced.error() != auth::FenceRefusal::sign_in_changed || attempt == attempts ||
            !same_sign_in(state, order))
            co_return std::unexpected(std::string{auth::to_message(fenced.error())});
    }
}

}  // namespace corvane::headless::clone
