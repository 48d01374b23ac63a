/*
 * Spawns each operation as its own coroutine, whose completion handler counts it out of a shared
 * Progress, while the caller waits under a timeout for the count to reach zero. The handlers and
 * keep() hold Progress by shared_ptr, so it outlasts a caller that returns early. On expiry the
 * signals are emitted and, given an owner, keep() is spawned there to wait out the stragglers.
 */
#include "rt/all_within.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "rt/clock.h"
#include "rt/late_stop.h"
#include "rt/notify.h"
#include "rt/task_group.h"
#include "rt/timeout.h"

namespace corvane::rt {

namespace asio = boost::asio;

namespace {

struct Progress {
    std::atomic<std::size_t> running = 0;
    Notify all_done;
    // Outlive every operation: an abandoned one still holds its slot.
    std::vector<asio::cancellation_signal> signals;
};

// Waits for the abandoned operations, already cancelled, to end. The
// group's stop does not cut the wait short: its join is what waits.
asio::awaitable<void> keep(std::shared_ptr<Progress> progress) {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    while (progress->running.load() > 0) co_await progress->all_done.notified();
}

}  // namespace

asio::awaitable<bool> all_within(std::vector<asio::awaitable<void>> ops, std::chrono::nanoseconds budget,
                                 Clock& clock, TaskGroup* owner) {
    // With no operations no handler would ever notify, so the wait below would have nothing to end
    // it but the budget.
    if (ops.empty()) co_return true;
    auto progress = std::make_shared<Progress>();
    // The full count is set before the first spawn, so an operation that ends early cannot bring
    // it to zero while others have yet to start.
    progress->running.store(ops.size());
    progress->signals = std::vector<asio::cancellation_signal>(ops.size());
    auto executor = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        asio::co_spawn(executor, detail::kept_out_of_late_stop(std::move(ops[i])),
                       asio::bind_cancellation_slot(progress->signals[i].slot(), [progress](std::exception_ptr) {
                           // Three operations count 3, 2, 1, 0 and the last alone notifies. One
                           // that throws counts as ended too, its exception dropped.
                           if (--progress->running == 0) progress->all_done.notify_one();
                       }));
    }
    auto finished = co_await timeout(clock, budget, progress->all_done.notified());
    if (!finished) {
        for (auto& signal : progress->signals) signal.emit(asio::cancellation_type::terminal);
        if (owner != nullptr) static_cast<void>(owner->spawn("rt: abandoned operations", keep(progress)));
    }
    co_return finished.has_value();
}

}  // namespace corvane::rt
