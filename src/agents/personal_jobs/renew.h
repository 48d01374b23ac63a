#pragma once

// The claim renewal of one dispatched private attempt: every 30 s, while
// the attempt runs in its live lane session under the same scope, it tells
// the platform the attempt is running or waiting for the owner, and carries
// the platform's cancellation back into the session. It ends by itself, at
// most 30 s after the agent side began to stop, the sign-in or computer
// changed, the receipt changed or got its final result, or the session
// ended; nothing cancels it from outside.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/records.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::chrono::seconds renew_interval{30};

// Sleeps on the agents state's clock; a failed renewal is dropped and the
// next follows one interval later.
[[nodiscard]] boost::asio::awaitable<void> renew_task(framework::App& app, Scope scope, Binding binding);

}  // namespace corvane::agents::personal_jobs
