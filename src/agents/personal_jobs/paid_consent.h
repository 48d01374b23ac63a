#pragma once

// The private agent's paid-usage consent, which a turn refused for capacity
// asks before it waits for a fresh allowance.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/records.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

// Whether the person currently lets their private agent run on paid usage,
// read from the platform under the lane's own sign-in.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> paid_consent(framework::App& app,
                                                                                  LaneProof lane);

}  // namespace corvane::agents::personal_jobs
