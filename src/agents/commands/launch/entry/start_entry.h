#pragma once

// Where every start that is not a refresh or a hand-off enters: the pages,
// the headless indicator and the private lanes. The entry checks who the
// start is for and whether it may happen now, takes the reservations that
// keep starts from racing, and runs the rest as one launch task whose
// result it returns. A refusal before the launch task leaves nothing
// reserved; a manual start clears its resource park, and a private start
// keeps the provenance it computed in its own seed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/entry/entry_neighbours.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::commands {

inline constexpr std::string_view different_sign_in = "this personal conversation belongs to a different sign-in";
inline constexpr std::string_view parked_text =
    "This was stopped twice to protect this computer and is parked. Start it yourself when it is safe to try "
    "again, or its owner can start it again from Corvane.";
inline constexpr std::string_view refresh_pending_text =
    "This agent is reconciling a context refresh. Its saved input must be resolved before another start.";
inline constexpr std::string_view agents_not_ready = "Agents are not ready.";
inline constexpr std::string_view launch_lost = "the session launch task did not finish";
inline constexpr std::string_view lane_scope_changed = "The private lane sign-in or computer changed.";
inline constexpr std::string_view lane_not_configured = "The private lane is not configured.";

// A lane proof's scope must be this sign-in's and this computer's: the
// part of the lane choice's check that `validate_personal_choice` leaves to
// its caller.
[[nodiscard]] std::expected<void, std::string> check_lane_scope(const auth::AuthContext& context,
                                                                const personal_jobs::LaneProof& proof,
                                                                std::string_view machine_uid);

// Answers when the session has started or the start has failed; a caller
// that stops waiting leaves the launch task running to its end.
[[nodiscard]] boost::asio::awaitable<StartResult> start_session(framework::App& app, StartRequest request,
                                                                StartSeed seed);

// A private-lane job's start: the lane's configured engine, account, model
// and effort in the owner's home group; paid usage only when both the
// owner's flag and the configuration allow it.
[[nodiscard]] boost::asio::awaitable<StartResult> start_personal_lane(framework::App& app,
                                                                      personal_jobs::LaneProof proof,
                                                                      std::uint64_t home_group,
                                                                      bool owner_allows_paid_usage);

}  // namespace corvane::agents::commands
