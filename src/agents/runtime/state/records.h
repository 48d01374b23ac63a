#pragma once

// Summaries joined from live sessions and index entries.

#include <optional>
#include <string>
#include <vector>

namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents {

class SessionsState;

// The summary of a session that has no live object, rebuilt from its entry.
[[nodiscard]] session::SessionSummary summary_from_entry(const journal::IndexEntry& entry);
// Merges the entry's facts into a live summary.
void merge_entry_fields(session::SessionSummary& summary, const journal::IndexEntry& entry);
// The entry marks a standby session ("refresh_standby": true).
[[nodiscard]] bool is_standby(const journal::IndexEntry& entry);

// A session's summary as the pages show it, decorated with its context
// refresh and restart recovery status; none when unknown or standby.
[[nodiscard]] std::optional<session::SessionSummary> session_summary(SessionsState& sessions,
                                                                     context_refresh::RefreshState& refresh,
                                                                     const std::string& sid);
// The full, decorated session list, newest first.
[[nodiscard]] std::vector<session::SessionSummary> session_list(SessionsState& sessions,
                                                                context_refresh::RefreshState& refresh);

}  // namespace corvane::agents
