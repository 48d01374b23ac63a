#pragma once

// Whose a session is: the provenance tests every selection and session list
// shares, beside the records they read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/session/records/session.h"

namespace corvane::agents::session {

// The signed-in person as provenance tests see them.
struct Person {
    std::string origin;  // the sign-in's API origin
    std::uint64_t user = 0;
};

// Provenance tests always require a provenance.
[[nodiscard]] bool provenance_matches(const std::optional<AgentProvenance>& provenance, const Person& person);
[[nodiscard]] bool provenance_matches(const std::optional<AgentProvenance>& provenance, const AgentProvenance& wanted);

// What the pages may see: sessions of an owned anchor only for their owner,
// none of them without a sign-in. Order kept.
void keep_visible(std::vector<SessionSummary>& summaries, const std::optional<Person>& signed_in);

}  // namespace corvane::agents::session
