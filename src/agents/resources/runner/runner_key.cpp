/*
 * Derives one key for a session so that a chain of continued sessions shares it: an agent anchor
 * gives the agent's key, otherwise the chain is walked back to its oldest known sid.
 */
#include <set>

#include <fmt/format.h>

#include "agents/recovery/journal/journal.h"
#include "agents/resources/runner/runner.h"
#include "agents/session/records/session.h"

namespace corvane::agents::resources::runner {

std::string key_of(const session::SessionSummary& summary, const std::vector<journal::IndexEntry>& index) {
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind))
        return fmt::format("agent:{}", agent->agent);
    if (!summary.continued_from) return "session:" + summary.sid;
    std::string current;
    std::optional<std::string> candidate = summary.continued_from->sid;
    std::set<std::string> visited;
    while (candidate) {
        // A sid seen before means the chain loops, so the walk stops there instead of running
        // forever.
        if (!visited.insert(*candidate).second) break;
        current = *candidate;
        candidate.reset();
        for (const auto& entry : index)
            if (entry.sid == current) {
                candidate = journal::predecessor_of(entry);
                break;
            }
    }
    return "session:" + current;
}

}  // namespace corvane::agents::resources::runner
