#pragma once

// What a start's attempts and its launch task tell the supervisor (its start
// notes) and ask of the saved input store; their owners implement these and
// the start services hold them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "agents/recovery/status/store_check.h"
#include "agents/supervisor/signed_in.h"

namespace corvane::agents::supervisor {

// How an agent's start went, so the supervisor plans its next one.
class StartNotes {
public:
    virtual ~StartNotes() = default;
    virtual void note_start_attempt(std::uint64_t agent, bool automatic) = 0;
    // Releases the agent's standing refusal.
    virtual void note_start_succeeded(std::uint64_t agent) = 0;
    // With a binding the supervisor also records its roster's sign-in states.
    virtual void note_handoff_refusal(std::uint64_t agent, const usage::AvailabilityBlock& block,
                                      const std::optional<profiles::AgentBinding>& binding) = 0;
    [[nodiscard]] virtual bool refusal_noted(std::uint64_t agent) = 0;
    virtual void note_start_refused(std::uint64_t agent, bool automatic, std::vector<TriedAccount> tried) = 0;
    // The platform could not be reached; the start may pass later.
    virtual void note_transient(std::uint64_t agent) = 0;
};

}  // namespace corvane::agents::supervisor
