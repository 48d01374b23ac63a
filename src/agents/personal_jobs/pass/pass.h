#pragma once

// The private-jobs pass of an inbox poll: posts the recorded results and
// settles what a restart left, checks that this computer is the person's
// agent computer, keeps one fitting session per enabled lane, publishes
// the lane manifest, interrupts cancelled jobs, claims jobs for the ready
// lanes and hands each to its lane session, recording every step before it
// acts. It ends at its first failure with that text; what it recorded
// before stays. One pass at a time: the inbox poll holds the agents
// state's pass permit around it.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/records.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::personal_jobs {

// How the pass starts a lane's session (the start entry's
// `start_personal_lane`): the start sits above the lanes, so start-up
// registers it.
struct LaneStarter {
    using Started = std::expected<session::SessionSummary, std::string>;
    std::function<boost::asio::awaitable<Started>(framework::App& app, LaneProof proof, std::uint64_t home_group,
                                                  bool owner_allows_paid_usage)>
        start;
};

inline constexpr std::string_view select_computer_again = "Select the agent computer again.";
inline constexpr std::string_view choose_home_workspace = "Choose My Agent's home workspace.";
inline constexpr std::string_view manifest_unpublished = "The private lane manifest could not be published.";
inline constexpr std::string_view claim_unconfirmed = "The private claim could not be confirmed.";
inline constexpr std::string_view previous_session_busy = "The previous private session is still busy.";
inline constexpr std::string_view proof_missing = "The private lane proof is missing.";
inline constexpr std::string_view replacement_unavailable = "The replacement private session is unavailable.";
inline constexpr std::string_view prompt_invalid = "The private prompt is invalid.";
inline constexpr std::string_view claim_config_changed = "The private claim configuration changed.";
inline constexpr std::string_view stopped_after_submission =
    "The engine stopped after submission. Effects are unknown; this attempt was not repeated.";
inline constexpr std::string_view restarted_before_submission =
    "The computer restarted before submission. No engine work was sent.";

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> poll_inner(framework::App& app);

// The inbox poll's end: the pass when a lane configuration was saved or
// receipts wait, the agent side is not stopping and no other pass runs. A
// failure's text is logged the first time it is seen.
[[nodiscard]] boost::asio::awaitable<void> run_pass(framework::App& app);

// Asks for an inbox poll when the pass has work; returns at once.
void request_pass(framework::App& app);

}  // namespace corvane::agents::personal_jobs
