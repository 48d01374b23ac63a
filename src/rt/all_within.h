#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

class Clock;

// Runs every operation at once on the caller's executor; true when all
// ended within `budget`. Past it the ones still running are cancelled and
// abandoned where they stand: each runs as a task of its own, so one that
// does not heed the cancellation (a job on the blocking pool) cannot hold
// the caller past its budget. Whatever an operation uses must live in its
// own frame, since an abandoned one may end after the caller has returned.
[[nodiscard]] boost::asio::awaitable<bool> all_within(std::vector<boost::asio::awaitable<void>> ops,
                                                      std::chrono::nanoseconds budget, Clock& clock);

}  // namespace corvane::rt
