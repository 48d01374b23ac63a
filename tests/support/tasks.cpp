#include "support/tasks.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "rt/runtime.h"

namespace corvane::support::detail {

// `task` catches everything itself (settle), so detached drops nothing.
void start_detached(rt::Runtime& runtime, rt::asio::awaitable<void> task) {
    rt::asio::co_spawn(rt::asio::make_strand(runtime.executor()), std::move(task), rt::asio::detached);
}

}  // namespace corvane::support::detail
