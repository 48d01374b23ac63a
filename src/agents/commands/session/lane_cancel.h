#pragma once

// The private-lane cancel of a lane session.
// TODO(private lanes): `post` moves into the lanes' module with its
// platform calls; until then it sends the record through the shared
// desktop-API call.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

inline constexpr std::string_view not_a_lane = "This is not a private lane.";
inline constexpr std::string_view sign_in_changed = "The private sign-in changed.";
inline constexpr std::string_view cancel_unconfirmed = "The cancellation could not be confirmed. Retry when online.";

// One record to "my-agent/jobs"; a failure of any kind is a failure.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> post(framework::App& app,
                                                                          auth::AuthContext context,
                                                                          nlohmann::ordered_json record);

// Cancels on the platform every unfinished job attempt the lane session of
// `summary` holds, interrupting each one's input after its cancel was
// confirmed, then asks for an inbox poll. A failure stops the loop; the jobs
// cancelled before stay cancelled.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> cancel_lane(framework::App& app,
                                                                                 session::SessionSummary summary);

inline constexpr bool lane_cancel_neighbours_are_stand_ins = true;

}  // namespace corvane::agents::personal_jobs
