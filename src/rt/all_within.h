#pragma once

#include <chrono>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::rt {

class Clock;
class TaskGroup;

// Runs every operation at once on the caller's executor; true when all
// ended within `budget`. Past it the ones still running are cancelled and
// abandoned where they stand: each runs as a task of its own, so one that
// does not heed the cancellation (a job on the blocking pool) cannot hold
// the caller past its budget. Whatever an operation uses must live in its
// own frame, since an abandoned one may end after the caller has returned.
// With an `owner`, the abandoned ones are its: a task of that group waits
// for them to end, so the owner's join awaits them before what they reach
// through their frames goes.
[[nodiscard]] boost::asio::awaitable<bool> all_within(std::vector<boost::asio::awaitable<void>> ops,
                                                      std::chrono::nanoseconds budget, Clock& clock,
                                                      TaskGroup* owner = nullptr);

}  // namespace corvane::rt
