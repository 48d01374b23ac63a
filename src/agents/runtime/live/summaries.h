#pragma once

// What the sessions state's live session objects say, joined with their
// index entries: the summaries the pages and the platform see, the
// write-back of a summary to the index, and the tallies of the quit and
// update texts. Here, above the sessions, because they ask the session
// objects themselves; the state below only holds them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents {

class SessionsState;

// Live sessions split as the quit and update texts speak of them.
struct SessionTally {
    std::uint32_t agents = 0;    // anchored to a platform agent
    std::uint32_t sessions = 0;  // all others
    friend bool operator==(const SessionTally&, const SessionTally&) = default;
};

// Writes the summary's facts into its index entry, saving only on a change.
void record(SessionsState& sessions, const session::SessionSummary& summary);
// The live summary merged with its entry, or the entry's rebuilt one; none
// when unknown or standby.
[[nodiscard]] std::optional<session::SessionSummary> operation_summary(SessionsState& sessions, const std::string& sid);
// The live sessions' own summaries by sid, without their entries.
[[nodiscard]] std::map<std::string, session::SessionSummary> process_summaries(SessionsState& sessions);
// The live sessions that are not standby, merged with their entries.
[[nodiscard]] std::vector<session::SessionSummary> live_summaries(SessionsState& sessions);
[[nodiscard]] std::optional<std::string> cwd_of(SessionsState& sessions, const std::string& sid);
[[nodiscard]] SessionTally busy_tally(SessionsState& sessions);
[[nodiscard]] SessionTally live_tally(SessionsState& sessions);
[[nodiscard]] std::uint64_t live_sessions(SessionsState& sessions);

// A session's summary as the pages show it, decorated with its context
// refresh and restart recovery status; none when unknown or standby.
[[nodiscard]] std::optional<session::SessionSummary> session_summary(SessionsState& sessions,
                                                                     context_refresh::RefreshState& refresh,
                                                                     const std::string& sid);

}  // namespace corvane::agents
