/*
 * Holds the checks of a prepared start as plain functions that neither wait nor keep state: each
 * works on what it is handed and returns a pass, a `StartFailure` or a fact for the next one.
 * `start_facts` feeds `refusal_context`, and the token, row, readiness and launch failures all go
 * through `noted_failure`, which tells the supervisor before the text goes back. The reservation
 * and mapping checks build their failures directly and leave no note. `switch_capacity_model`
 * alone writes to the start, through the references in `Checked`.
 */
#include "agents/commands/launch/prepared/prepared_start.h"

#include <utility>
#include <variant>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"

namespace corvane::agents::commands {

using model_selection::FailureKind;
using model_selection::StartFailure;

Step check_reservation(const session::SessionAnchor& anchor, const std::optional<ReservationKey>& reservation) {
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&anchor.kind);
    // For an agent anchor with group 2 and agent 7, only a reservation of {2, 7} passes; {2, 8} or
    // none is refused. Without an agent, holding a reservation is itself the mismatch.
    const bool matches = agent != nullptr
                             ? reservation && *reservation == ReservationKey{agent->group, agent->agent}
                             : !reservation.has_value();
    if (matches) return {};
    return std::unexpected(StartFailure{std::string{reservation_mismatch_text}});
}

StartFacts start_facts(const StartRequest& request, const StartSeed& seed,
                       const std::optional<session::AgentProvenance>& owned_provenance) {
    // An owned launch's provenance wins over the seed's. A request without a profile becomes
    // "default" here, so later lookups by account name need no empty case.
    StartFacts facts{.refresh_standby = seed.refresh_launch.has_value(),
                     .provenance = owned_provenance ? owned_provenance : seed.agent_provenance,
                     .engine = request.engine,
                     .profile = request.profile.value_or("default")};
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&request.anchor.kind))
        facts.agent = agent->agent;
    return facts;
}

RefusalContext refusal_context(const StartFacts& facts, supervisor::RefusalNotes* notes) {
    // Dropping the agent is what keeps a standby quiet, since `noted_failure` writes nothing
    // without one.
    return {.notes = notes,
            .agent = facts.refresh_standby ? std::nullopt : facts.agent,
            .engine = facts.engine,
            .account = facts.profile};
}

StartFailure noted_failure(const RefusalContext& context, supervisor::Reason reason, FailureKind kind,
                           std::string text) {
    // Notes and agent may both be absent; the failure still goes back to the caller, only unnoted.
    if (context.notes != nullptr && context.agent)
        context.notes->note_refusal(*context.agent, reason,
                                    std::pair{context.engine, context.account.value_or("default")});
    return StartFailure{kind, std::move(text)};
}

StartFailure token_failure(const RefusalContext& context, engines::TokenError problem) {
    // A missing token signs the account out; an unreadable one says nothing of it.
    auto reason = supervisor::Reason::unknown;
    auto kind = FailureKind::plain;
    switch (problem.kind) {
        case engines::TokenProblem::missing:
            reason = supervisor::Reason::signed_out;
            kind = FailureKind::candidate;
            break;
        case engines::TokenProblem::unreadable: break;
    }
    return noted_failure(context, reason, kind, std::move(problem.sentence));
}

const engines::EngineReadiness* engine_row(const std::vector<engines::EngineReadiness>& rows,
                                           engines::EngineId engine) {
    // The result points into `rows` and holds only while that vector lives unchanged.
    for (const auto& row : rows)
        if (row.id == engine) return &row;
    return nullptr;
}

StartFailure missing_row_failure(const RefusalContext& context) {
    return noted_failure(context, supervisor::Reason::unknown, FailureKind::plain, std::string{no_engine_row_text});
}

bool needs_second_probe(const engines::EngineReadiness& row, std::string_view account) {
    const auto* profile = row.profile(account);
    // An account the row does not list counts as unsettled, just like an unknown or stalled
    // sign-in.
    return profile == nullptr || profile->signed_in.state == engines::SignedIn::State::unknown ||
           profile->signed_in.state == engines::SignedIn::State::stalled;
}

// As a supervisor refusal may succeed on another account, a locked keychain
// apart: it locks every account of the computer alike.
bool readiness_candidate(supervisor::Reason reason) {
    return reason != supervisor::Reason::keychain_locked && supervisor::is_candidate(reason);
}

StartFailure readiness_failure(const RefusalContext& context, const engines::EngineReadiness& row,
                               std::string_view account, std::string text) {
    // A row that gives no reason for the account falls back to unknown, and that fallback then
    // also decides between a candidate and a plain failure.
    const auto reason = readiness_reason(row, account).value_or(supervisor::Reason::unknown);
    return noted_failure(context, reason, readiness_candidate(reason) ? FailureKind::candidate : FailureKind::plain,
                         std::move(text));
}

StartFailure launch_failure(const RefusalContext& context, std::string text) {
    return noted_failure(context, supervisor::Reason::adapter, FailureKind::candidate, std::move(text));
}

Step check_mapping(const std::optional<model_selection::Selection>& selection, std::string_view engine,
                   const engines::ProfileReadiness* account) {
    // Without a recorded mapping target there is nothing to compare, so the check passes.
    if (!selection || !selection->mapping_target) return {};
    // A missing account and an account without a provider both reach the mapping as null.
    const engines::Provider* provider = account != nullptr && account->provider ? &*account->provider : nullptr;
    auto target = model_selection::mapping_target(engine, provider);
    // No target at all gives the mapping's own error text; a target that differs from the recorded
    // one gives the provider text below.
    if (!target) return std::unexpected(StartFailure{std::move(target.error())});
    if (*target != *selection->mapping_target)
        return std::unexpected(StartFailure{std::string{provider_changed_text}});
    return {};
}

bool switch_capacity_model(Checked checked, engines::EngineId engine, std::optional<engines::Billing> billing,
                           const std::vector<std::string>& capacity_models, std::uint64_t position) {
    // The guards all come before the first write, so a false return leaves request, selection,
    // block and launch reason as they were.
    if (engine != engines::EngineId::claude || billing != engines::Billing::subscription) return false;
    if (!checked.block || checked.block->reason != usage::AdmissionReason::quota) return false;
    // With two models, positions 0 and 1 pick the first and the second; position 2 is past the end
    // and the block stays.
    if (position >= capacity_models.size()) return false;
    const std::string& model = capacity_models[position];
    checked.request.model = model;
    // The effort was chosen together with the old model and goes with it; the selection fixed
    // below carries none either.
    checked.request.effort.reset();
    checked.selection = model_selection::Selection::fixed("capacity", model, std::nullopt);
    checked.block.reset();
    checked.launch_reason.reset();
    return true;
}

}  // namespace corvane::agents::commands
