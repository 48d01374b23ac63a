/*
 * Supplies the fixed ids, provenance and inputs with which the test seeds the saved files and the
 * probe, in another process, hands them over. Both sides must build equal values, so nothing here
 * depends on time or chance.
 */
#pragma once

// What the hand-over crash probe and its test agree on: the source, its
// backup and the two inputs the source had not sent.

#include <string>
#include <string_view>
#include <vector>

#include "agents/session/records/session.h"
#include "agents/session/object/port.h"

namespace corvane::agents::probe {

inline constexpr std::string_view source_sid = "src";
inline constexpr std::string_view backup_sid_text = "bk";
inline const std::string backup_sid{backup_sid_text};
inline const std::string checkpoint = "the conversation so far";

inline session::AgentProvenance provenance() {
    return session::AgentProvenance{.ownership_epoch = 2, .origin = "https://corvane.test", .owner = 7};
}

inline session::SessionSummary source_summary() {
    session::SessionSummary summary;
    summary.sid = std::string{source_sid};
    summary.engine = "codex";
    summary.agent_provenance = provenance();
    summary.recovery_version = 1;
    return summary;
}

// The text follows from the number, so 11 gives "request 11" in either process.
inline session::QueuedInput request_input(std::uint64_t number, std::string attempt) {
    session::TurnOrigin::Request request;
    request.request = number;
    request.attempt = std::move(attempt);
    return session::QueuedInput{
        .content = nlohmann::ordered_json::array({{{"type", "text"}, {"text", "request " + std::to_string(number)}}}),
        .origin = session::TurnOrigin{.kind = request}};
}

// The numbers must differ, because the test groups saved inputs by number and expects two groups
// with one holder each.
inline std::vector<session::QueuedInput> unsent() { return {request_input(11, "a1"), request_input(12, "a2")}; }

}  // namespace corvane::agents::probe
