#pragma once

// Running work on the GUI thread and waiting for its result, from a thread
// or a task elsewhere.

#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"
#include "rt/oneshot.h"

namespace corvane::framework {

// True on the thread that runs the GUI loop.
[[nodiscard]] bool on_gui_thread();

// How long another thread waits for the GUI thread before it takes the
// fallback. The GUI thread does wait for other threads (the runtime's stop,
// run on it, joins the blocking pool), so an unbounded wait could hold both
// for good.
inline constexpr std::chrono::seconds gui_answer_bound{5};

// Blocks the calling thread until `work` has run on the GUI thread (one
// turn of the loop) and answers its result; runs it at once there.
// `fallback` answers when the loop has ended and the work will never run,
// or when it did not run within `limit`: then it never runs.
template <typename F, typename R = std::invoke_result_t<F>>
R wait_on_gui(F work, R fallback, std::chrono::milliseconds limit = gui_answer_bound) {
    if (on_gui_thread()) return work();
    struct Gate {
        std::mutex mutex;
        bool given_up = false;  // guarded by mutex
    };
    auto gate = std::make_shared<Gate>();
    // Only the closure holds the work: dropped unrun, it breaks the promise
    // instead of leaving this wait to its limit.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    run_on_gui([gate, task = std::move(task)] {
        std::lock_guard lock{gate->mutex};
        if (!gate->given_up) (*task)();
    });
    if (result.wait_for(limit) != std::future_status::ready) {
        // Taken only while the work is not running: what it refers to may
        // go as soon as this returns.
        std::lock_guard lock{gate->mutex};
        gate->given_up = true;
        if (result.wait_for(std::chrono::seconds::zero()) != std::future_status::ready) return fallback;
    }
    try {
        return result.get();
    } catch (const std::future_error&) {
        return fallback;
    }
}

// The loop ended before the work ran.
struct GuiGone {};

// From a task: runs `work` on the GUI thread and resumes with its result.
template <typename F, typename R = std::invoke_result_t<F>>
boost::asio::awaitable<std::expected<R, GuiGone>> await_on_gui(F work) {
    auto [sender, receiver] = rt::oneshot<R>();
    auto shared = std::make_shared<rt::OneshotSender<R>>(std::move(sender));
    run_on_gui([shared, work = std::move(work)]() mutable { static_cast<void>(shared->send(work())); });
    shared.reset();
    auto received = co_await receiver.receive();
    if (!received) co_return std::unexpected(GuiGone{});
    co_return std::move(*received);
}

}  // namespace corvane::framework
