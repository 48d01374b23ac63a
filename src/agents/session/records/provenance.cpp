#include "agents/session/records/provenance.h"

namespace corvane::agents::session {

bool provenance_matches(const std::optional<AgentProvenance>& provenance, const Person& person) {
    return provenance && provenance->origin == person.origin && provenance->owner == person.user;
}

bool provenance_matches(const std::optional<AgentProvenance>& provenance, const AgentProvenance& wanted) {
    return provenance && provenance->origin == wanted.origin && provenance->owner == wanted.owner &&
           provenance->ownership_epoch == wanted.ownership_epoch;
}

void keep_visible(std::vector<SessionSummary>& summaries, const std::optional<Person>& signed_in) {
    std::erase_if(summaries, [&](const SessionSummary& summary) {
        if (!summary.anchor.private_to_owner()) return false;
        return !signed_in || !provenance_matches(summary.agent_provenance, *signed_in);
    });
}

}  // namespace corvane::agents::session
