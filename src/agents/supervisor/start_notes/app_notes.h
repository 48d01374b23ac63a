/*
 * Joins the four interfaces the start services hold into one object over the app. It has no record
 * of its own: what it is told goes to the supervisor's state, which is reached through the app.
 */
#pragma once

// The supervisor behind the start pipeline's notes and its start check: the
// program's one implementation of those interfaces.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/supervisor/start_notes/start_notes.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::supervisor {

// One object serves callers that each know just one of the four interfaces, so a changed signature
// must be changed in its interface in start_notes.h too.
class AppNotes final : public RefusalNotes, public AdmissionNotes, public StartGate, public StartNotes {
public:
    explicit AppNotes(framework::App& app) : app_{app} {}

    void note_refusal(std::uint64_t agent, Reason reason,
                      std::optional<std::pair<std::string, std::string>> account) override;
    void note_refusal_detail(std::uint64_t agent, std::string text) override;
    void note_admission_refusal(std::uint64_t agent, const usage::AvailabilityBlock& block,
                                std::pair<std::string, std::string> account) override;
    // Takes the supervisor lock; without a supervisor no start is ready.
    std::expected<void, std::string> check_start(std::uint64_t agent, bool automatic) override;
    void clear_refusal_detail(std::uint64_t agent) override;
    void note_start_attempt(std::uint64_t agent, bool automatic) override;
    void note_start_succeeded(std::uint64_t agent) override;
    void note_handoff_refusal(std::uint64_t agent, const usage::AvailabilityBlock& block,
                              const std::optional<profiles::AgentBinding>& binding) override;
    bool refusal_noted(std::uint64_t agent) override;
    void note_start_refused(std::uint64_t agent, bool automatic, std::vector<TriedAccount> tried) override;
    void note_transient(std::uint64_t agent) override;

private:
    // Borrowed, not owned: the app must outlive this object and whatever holds it through one of
    // its interfaces.
    framework::App& app_;
};

}  // namespace corvane::agents::supervisor
