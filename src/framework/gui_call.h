#pragma once

// Running work on the GUI thread and waiting for its result, from a thread
// or a task elsewhere.

#include <expected>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "framework/app.h"
#include "rt/oneshot.h"

namespace corvane::framework {

// True on the thread that runs the GUI loop.
[[nodiscard]] bool on_gui_thread();

// Blocks the calling thread until `work` has run on the GUI thread (one
// turn of the loop; the GUI thread never waits for a worker, so this cannot
// deadlock); runs it at once there. `fallback`
// answers when the loop has ended and the work will never run.
template <typename F, typename R = std::invoke_result_t<F>>
R wait_on_gui(F work, R fallback) {
    if (on_gui_thread()) return work();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    run_on_gui([task] { (*task)(); });
    task.reset();  // a closure dropped unrun breaks the promise instead of hanging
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
