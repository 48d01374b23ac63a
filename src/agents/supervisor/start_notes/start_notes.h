#pragma once

// What a start's checks, account choice, spawn and attempts tell the
// supervisor and ask of it; the supervisor implements these (`AppNotes`) and
// the start services hold them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "agents/supervisor/reasons/reasons.h"
#include "agents/supervisor/signed_in.h"

namespace corvane::agents::supervisor {

// The supervisor's record of refused starts, so that it does not retry a
// start that cannot succeed.
class RefusalNotes {
public:
    virtual ~RefusalNotes() = default;
    // `account` is (engine wire name, account id or "default").
    virtual void note_refusal(std::uint64_t agent, Reason reason,
                              std::optional<std::pair<std::string, std::string>> account) = 0;
    virtual void note_refusal_detail(std::uint64_t agent, std::string text) = 0;
};

// The supervisor learns an agent's admission refusal with the block itself,
// so it can wait for the block's retry time.
class AdmissionNotes {
public:
    virtual ~AdmissionNotes() = default;
    // `account` is (engine wire name, account id or "default").
    virtual void note_admission_refusal(std::uint64_t agent, const usage::AvailabilityBlock& block,
                                        std::pair<std::string, std::string> account) = 0;
};

// What a start asks of the supervisor at its spawn and completion.
class StartGate {
public:
    virtual ~StartGate() = default;
    // Under the supervisor lock: whether the agent may start now, else the
    // refusal text.
    [[nodiscard]] virtual std::expected<void, std::string> check_start(std::uint64_t agent, bool automatic) = 0;
    virtual void clear_refusal_detail(std::uint64_t agent) = 0;
};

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
