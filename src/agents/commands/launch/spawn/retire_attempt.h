#pragma once

// Ending a start attempt that will not become a live session: its grant
// revoked at the broker and its end reported to the platform.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

class StartServices;

inline constexpr std::string_view revoke_unconfirmed_text =
    "Could not confirm that the previous agent grant was revoked. Retry when Corvane reconnects.";
inline constexpr std::string_view report_undelivered_text =
    "Could not report the previous agent’s end. Retry when Corvane reconnects.";

struct RetireOutcome {
    bool revoked = false;   // the platform confirmed the revocation
    bool reported = false;  // the end report was delivered
};

// Both always run, revocation first.
[[nodiscard]] boost::asio::awaitable<RetireOutcome> retire_attempt(framework::App& app, StartServices& services,
                                                                   std::string sid,
                                                                   std::optional<session::AgentProvenance> provenance,
                                                                   session::SessionSummary summary);

struct FailedAttempt {
    std::optional<std::uint64_t> agent;  // an agent start that is not a refresh standby
    const journal::IndexEntry& entry;
    std::optional<session::AgentProvenance> provenance;
};

// Notes the refusal for an agent, retires the attempt and gives the failure
// the start ends with: the revocation's or report's text when either was
// not confirmed, else `failure` itself.
[[nodiscard]] boost::asio::awaitable<model_selection::StartFailure> retire_failed_attempt(
    framework::App& app, StartServices& services, FailedAttempt attempt, model_selection::StartFailure failure);

}  // namespace corvane::agents::commands
