/*
 * Carries what a start reports over to the supervisor's record. Most methods pass straight on to
 * the free function of the same name with the app added. check_start, note_handoff_refusal and
 * note_start_refused do work of their own: the first two take the supervisor lock here, and the
 * last reshapes its accounts first. No method keeps anything between calls.
 */
#include "agents/supervisor/start_notes/app_notes.h"

#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/supervisor/ops.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"

namespace corvane::agents::supervisor {

void AppNotes::note_refusal(std::uint64_t agent, Reason reason,
                            std::optional<std::pair<std::string, std::string>> account) {
    // The namespace is spelled out because the member of the same name would otherwise hide the
    // free function.
    supervisor::note_refusal(app_, agent, reason, std::move(account));
}

void AppNotes::note_refusal_detail(std::uint64_t agent, std::string text) {
    supervisor::note_refusal_detail(app_, agent, std::move(text));
}

void AppNotes::note_admission_refusal(std::uint64_t agent, const usage::AvailabilityBlock& block,
                                      std::pair<std::string, std::string> account) {
    supervisor::note_admission_refusal(app_, agent, block, std::move(account));
}

std::expected<void, std::string> AppNotes::check_start(std::uint64_t agent, bool automatic) {
    auto record = lock(app_);
    if (!record) return std::unexpected(std::string{not_ready_text});
    auto answer = (*record)->check_start(agent, automatic);
    // The record answers with a view of the text; the interface promises an owned string, so it is
    // copied.
    if (!answer) return std::unexpected(std::string{answer.error()});
    return {};
}

void AppNotes::clear_refusal_detail(std::uint64_t agent) { supervisor::clear_refusal_detail(app_, agent); }

void AppNotes::note_start_attempt(std::uint64_t agent, bool automatic) {
    supervisor::note_start_attempt(app_, agent, automatic);
}

void AppNotes::note_start_succeeded(std::uint64_t agent) { supervisor::note_start_succeeded(app_, agent); }

void AppNotes::note_handoff_refusal(std::uint64_t agent, const usage::AvailabilityBlock& block,
                                    const std::optional<profiles::AgentBinding>& binding) {
    std::vector<engines::EngineReadiness> rows;
    // Copied before the supervisor lock is taken, so the engine rows are not read while the guard
    // is held. Without an engines state the rows stay empty and the accounts below read as
    // "missing".
    if (auto* engine_state = app_.try_state<engines::EnginesState>()) rows = engine_state->engines.copy();
    if (auto record = lock(app_)) {
        auto& r = **record;
        // Block, detail and roster are written under one guard, so no replan sees one without the
        // others. Reading the clock is fine here because clock() does not take the mutex.
        r.record_admission_refusal(agent, block, binding, std::nullopt,
                                   app_.state<SupervisorState>().clock().monotonic_now());
        r.refusal_detail[agent] = local_secrets::scrubbed(block.detail);
        if (binding && block.reason == usage::AdmissionReason::signed_out) {
            // The bound account comes first, then its fallbacks in order: a binding with two
            // fallbacks gives a roster of three.
            std::vector<std::pair<std::string, std::string>> accounts{{binding->engine, binding->profile}};
            for (const auto& backup : binding->fallbacks) accounts.emplace_back(backup.engine, backup.profile);
            std::vector<RosterEntry> roster;
            for (auto& tried : signed_in_states(rows, accounts))
                roster.push_back(RosterEntry{.engine = std::move(tried.engine), .profile = std::move(tried.account),
                                             .signed_in = std::move(tried.signed_in)});
            // The true makes this count as a refused attempt.
            r.note_refused_attempt(agent, true, std::move(roster));
        }
    }
    // Reached after the guard is gone, since a replan needs the same lock. Both calls are made
    // even when there was no record to write to.
    schedule_replan(app_);
    wake_beat(app_);
}

bool AppNotes::refusal_noted(std::uint64_t agent) { return supervisor::refusal_noted(app_, agent); }

void AppNotes::note_start_refused(std::uint64_t agent, bool automatic, std::vector<TriedAccount> tried) {
    std::vector<RosterEntry> roster;
    // The list came by value, so its strings can be moved out; account becomes the roster's
    // profile.
    for (auto& account : tried)
        roster.push_back(RosterEntry{.engine = std::move(account.engine), .profile = std::move(account.account),
                                     .signed_in = std::move(account.signed_in)});
    supervisor::note_start_refused(app_, agent, automatic, std::move(roster));
}

void AppNotes::note_transient(std::uint64_t agent) { supervisor::note_transient(app_, agent); }

}  // namespace corvane::agents::supervisor
