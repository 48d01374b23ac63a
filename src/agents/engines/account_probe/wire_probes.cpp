/*
 * Runs account probes concurrently: probe_accounts creates the coroutines, still suspended, and
 * in_listing_order starts them on the caller's executor, waits for all of them and returns their
 * rows by position.
 */
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/engines/account_probe/wire.h"

namespace corvane::agents::engines {

namespace asio = boost::asio;

asio::awaitable<std::vector<ProfileReadiness>> in_listing_order(std::vector<asio::awaitable<ProfileReadiness>> probes) {
    if (probes.empty()) co_return std::vector<ProfileReadiness>{};
    const auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, std::move(probes.front()), asio::deferred));
    // A deferred op starts nothing until the group launches it. The decltype above is unevaluated,
    // so it moved no probe.
    std::vector<Op> ops;
    ops.reserve(probes.size());
    for (auto& probe : probes) ops.push_back(asio::co_spawn(executor, std::move(probe), asio::deferred));
    // A ranged group gives each result at its op's index, not in finishing
    // order; cancelling the caller cancels every probe still running.
    auto [order, errors, rows] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    static_cast<void>(order);
    // Errors are looked at after every probe has ended, so one failure does not cut the others
    // short; the first in listing order is rethrown and the rows are dropped.
    for (const auto& error : errors)
        if (error) std::rethrow_exception(error);
    co_return std::move(rows);
}

asio::awaitable<std::vector<ProfileReadiness>> probe_accounts(std::vector<AccountProbe> probes, ProbeSeams seams) {
    std::vector<asio::awaitable<ProfileReadiness>> running;
    running.reserve(probes.size());
    // Each probe gets its own copy of the seams, but the clock pointer in them is shared.
    for (auto& probe : probes) running.push_back(probe_account(std::move(probe), seams));
    co_return co_await in_listing_order(std::move(running));
}

}  // namespace corvane::agents::engines
