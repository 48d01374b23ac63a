#pragma once

// The private-lane cancel of a lane session.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view not_a_lane = "This is not a private lane.";
inline constexpr std::string_view sign_in_changed = "The private sign-in changed.";
inline constexpr std::string_view cancel_unconfirmed = "The cancellation could not be confirmed. Retry when online.";

// Cancels on the platform every unfinished job attempt the lane session of
// `summary` holds, interrupting each one's input after its cancel was
// confirmed, then asks for an inbox poll. A failure stops the loop; the jobs
// cancelled before stay cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> cancel_lane(framework::App& app,
                                                                                 session::SessionSummary summary);

}  // namespace corvane::agents::personal_jobs
