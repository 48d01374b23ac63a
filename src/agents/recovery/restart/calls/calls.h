#pragma once

// What restart recovery's coroutines share: blocking work moved to the pool,
// and one reconcile question. GCC 12 mishandles temporaries and
// `co_return co_await` in coroutines, so these take named values and name
// their results; callers do the same.

#include <string>
#include <type_traits>
#include <utility>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/recovery_wire/wire.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::recovery::calls {

template <typename F>
auto on_pool(framework::App& app, F job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    auto result = co_await rt::blocking(app.state<rt::Runtime>(), std::move(job));
    co_return result;
}

// `job` runs under the queue's lock, on the pool.
template <typename F>
auto on_store(framework::App& app, F job)
    -> boost::asio::awaitable<std::invoke_result_t<F&, refresh_store::Store&>> {
    auto& refresh = app.state<context_refresh::RefreshState>();
    auto locked = [&refresh, job = std::move(job)]() mutable { return refresh.with_store(job); };
    auto result = co_await rt::blocking(app.state<rt::Runtime>(), std::move(locked));
    co_return result;
}

// `identity` asked from session `sid`.
[[nodiscard]] boost::asio::awaitable<std::expected<recovery_wire::Receipt, recovery_wire::Error>> ask(
    framework::App& app, session::AgentProvenance provenance, recovery_wire::Identity identity, std::string sid,
    recovery_wire::ReconcileAction action);

}  // namespace corvane::agents::recovery::calls
