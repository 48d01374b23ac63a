#pragma once

// The blocking step of code that runs on a runtime worker in the program and
// on a thread of its own elsewhere (a test's io_context, the GUI thread).

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/spawn.h"
#include "rt/worker_thread.h"

namespace corvane::rt {

// Runs `job` on the blocking pool of the runtime whose worker runs the
// calling task, and resumes the task there; on any other thread, where
// blocking is allowed, runs it at once.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> off_worker(F job) {
    if (Runtime* runtime = worker_runtime()) co_return co_await blocking(*runtime, std::move(job));
    co_return job();
}

}  // namespace corvane::rt
