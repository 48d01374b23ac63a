#pragma once

// For the runtime's own spawns of a task that may be stopped.

#include <boost/asio/awaitable.hpp>

namespace corvane::rt::detail {

// Runs `op` and keeps the spawn's own last step out of a stop that lands as
// `op` ends: the spawn's hand-back to its handler is outside every catch,
// and a coroutine left marked cancelled would throw there and end the
// process. What `op` throws still reaches the handler.
boost::asio::awaitable<void> kept_out_of_late_stop(boost::asio::awaitable<void> op);

}  // namespace corvane::rt::detail
