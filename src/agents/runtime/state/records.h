#pragma once

// Summaries read from index entries, for sessions with no live object and
// to merge into the summaries of live ones.

namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents {

// The summary of a session that has no live object, rebuilt from its entry.
[[nodiscard]] session::SessionSummary summary_from_entry(const journal::IndexEntry& entry);
// Merges the entry's facts into a live summary.
void merge_entry_fields(session::SessionSummary& summary, const journal::IndexEntry& entry);
// The entry marks a standby session ("refresh_standby": true).
[[nodiscard]] bool is_standby(const journal::IndexEntry& entry);

}  // namespace corvane::agents
