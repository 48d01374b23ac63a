/*
 * Starts a session on the requested account and, after a candidate failure, on backup accounts in
 * turn. admitted_start() runs start_through_roster(), which makes the primary attempt and passes
 * its outcome on to run_fallback_attempts(). The result and the Roster filled on the way then go
 * through final_failure() and, when the start belongs to an agent, note_outcome(). The launch
 * authority is read from its slot only after the primary attempt has ended.
 */
#include "agents/commands/launch/attempts/admitted_start.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/engines/readiness.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using model_selection::StartFailure;

constexpr std::size_t max_backup_attempts = 4;
constexpr std::string_view moved_note = "the selected account changed during startup";

bool candidate_failure(const AttemptResult& result) {
    return !result && result.error().kind() == FailureKind::candidate;
}

// Other anchors give nullopt, and admitted_start() then tells the supervisor nothing about the
// start.
std::optional<std::uint64_t> agent_of(const StartRequest& request) {
    if (const auto* agent = std::get_if<session::SessionAnchor::Agent>(&request.anchor.kind)) return agent->agent;
    return std::nullopt;
}

StartRequest backup_request(const StartRequest& request, const profiles::FallbackAccount& backup) {
    StartRequest copy = request;
    copy.engine = backup.engine;
    copy.profile = backup.profile;
    copy.model = backup.model;
    copy.effort = backup.effort;
    copy.mode.reset();  // the original account's mode need not exist on the backup
    return copy;
}

StartSeed backup_seed(const StartSeed& seed, const profiles::FallbackAccount& backup) {
    StartSeed copy = seed.clone();
    copy.backup = backup;
    if (copy.continue_from) {
        // The saved conversation belongs to the other account's engine session.
        copy.continue_from->acp_session_id.reset();
        copy.continue_from->detail = std::string{moved_note};
    }
    return copy;
}

// One block from all refusals, only when each of them was an availability
// refusal.
AttemptResult final_failure(AttemptResult latest, const Roster& roster) {
    // A success, a start without failed backups and a primary failure without a block pass through
    // unchanged. With a blocked primary and two failed backups, the merged block is returned if
    // both carry a block; if one does not, the last backup's own failure is.
    if (latest || roster.failures.empty() || !roster.primary_block) return latest;
    const bool all_blocked =
        std::ranges::all_of(roster.failures, [](const StartFailure& f) { return f.block().has_value(); });
    if (!all_blocked) return latest;
    return std::unexpected(StartFailure::admission(handoff_failure_block(*roster.primary_block, roster.failures)));
}

void note_outcome(const AttemptResult& result, std::uint64_t agent, bool automatic, const Roster& roster,
                  const LaunchAuthoritySlot& slot, const AdmittedNotes& neighbours) {
    auto& notes = neighbours.notes;
    if (result) {
        // admitted_start() has already noted the primary attempt, so a backup's success counts as
        // a further attempt, noted before the success itself.
        if (roster.via_backup) notes.note_start_attempt(agent, automatic);
        notes.note_start_succeeded(agent);
        return;
    }
    const StartFailure& failure = result.error();
    // Comes before refusal_noted() is asked below, so a refusal recorded here can keep `unknown`
    // from being noted.
    if (failure.block()) {
        const auto authority = slot.get();
        std::optional<profiles::AgentBinding> binding;
        if (authority) binding = authority->binding;
        notes.note_handoff_refusal(agent, *failure.block(), binding);
    }
    // A transient failure leaves here, before any refusal detail or tried accounts are recorded
    // against the agent.
    if (failure.kind() == FailureKind::transient) {
        notes.note_transient(agent);
        return;
    }
    neighbours.refusals.note_refusal_detail(agent, failure.text());
    if (!notes.refusal_noted(agent)) neighbours.refusals.note_refusal(agent, supervisor::Reason::unknown, std::nullopt);
    // Copied again after the attempts, so the sign-in states are those at the end of the start,
    // not those the backups were chosen by.
    const auto rows = neighbours.readiness();
    std::vector<supervisor::TriedAccount> tried;
    tried.reserve(roster.accounts.size());
    for (const auto& [engine, account] : roster.accounts)
        tried.push_back({engine, account, supervisor::signed_in_state(rows, engine, account)});
    notes.note_start_refused(agent, automatic, std::move(tried));
}

}  // namespace

boost::asio::awaitable<RosterOutcome> run_fallback_attempts(StartRequest request, StartSeed seed,
                                                            std::vector<profiles::FallbackAccount> backups,
                                                            Attempt attempt, RosterOutcome latest) {
    std::size_t tried = 0;
    for (const auto& backup : backups) {
        // If six backups all fail as candidates, four are tried and the loop ends at the fifth. If
        // the second fails as transient, it ends after two and that failure is the result.
        if (tried == max_backup_attempts || !candidate_failure(latest.result)) break;
        ++tried;
        // Named first: GCC 12 miscompiles such temporaries inside co_await.
        StartRequest moved_request = backup_request(request, backup);
        StartSeed moved_seed = backup_seed(seed, backup);
        latest.result = co_await attempt(std::move(moved_request), std::move(moved_seed));
        if (latest.result)
            latest.roster.via_backup = true;
        else
            latest.roster.failures.push_back(latest.result.error());
    }
    co_return latest;
}

boost::asio::awaitable<RosterOutcome> start_through_roster(StartRequest request, StartSeed seed, Attempt attempt,
                                                           ReadinessCopy readiness) {
    RosterOutcome outcome;
    const std::string account = request.profile.value_or("default");
    outcome.roster.accounts.emplace_back(request.engine, account);
    // The primary attempt gets copies because the originals are still needed to build the backups'
    // requests and seeds.
    StartRequest primary_request = request;
    StartSeed primary_seed = seed.clone();
    outcome.result = co_await attempt(std::move(primary_request), std::move(primary_seed));
    if (!candidate_failure(outcome.result)) co_return outcome;

    const StartFailure& failure = outcome.result.error();
    // Set before the seed is handed on, so each backup_seed() clone starts from it; without a
    // reason in the failure, the seed keeps its own.
    if (failure.launch_reason()) seed.launch_reason = failure.launch_reason();
    outcome.roster.primary_block = failure.block();
    const auto authority = seed.launch_authority->get();
    // Backups come from the authority's binding, so without one the primary failure stands.
    if (!authority) co_return outcome;

    const auto rows = readiness();
    auto backups = one_payer(rows, request.engine, account, later_fallbacks(authority->binding, request.engine, account));
    // Listed before they run, so the supervisor also hears of backups that were never reached:
    // with six backups the roster holds seven accounts, though at most five are tried.
    for (const auto& backup : backups) outcome.roster.accounts.emplace_back(backup.engine, backup.profile);
    co_return co_await run_fallback_attempts(std::move(request), std::move(seed), std::move(backups), std::move(attempt),
                                             std::move(outcome));
}

boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> admitted_start(StartRequest request,
                                                                                            StartSeed seed,
                                                                                            Attempt attempt,
                                                                                            AdmittedNotes neighbours) {
    // The agent, the automatic flag and the slot are taken out first, because the request and seed
    // are moved away before note_outcome() needs them.
    const auto agent = agent_of(request);
    const bool automatic = request.automatic;
    if (agent) neighbours.notes.note_start_attempt(*agent, automatic);
    const auto slot = seed.launch_authority;
    RosterOutcome outcome = co_await start_through_roster(std::move(request), std::move(seed), std::move(attempt),
                                                          neighbours.readiness);
    // Merged before the notes, so the supervisor hears the same failure whose text the caller
    // gets.
    AttemptResult result = final_failure(std::move(outcome.result), outcome.roster);
    if (agent) note_outcome(result, *agent, automatic, outcome.roster, *slot, neighbours);
    if (!result) co_return std::unexpected(result.error().text());
    co_return std::move(*result);
}

}  // namespace corvane::agents::commands
