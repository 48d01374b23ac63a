/*
 * Decides whether a start stays on its bound account or moves to a backup, from figures handed in
 * by the caller. The caller asks choice_runs, builds the bound headroom and the candidates, and
 * then asks pass_runs once and pass_continues before each probe until decide can read the results.
 * Each entry of `probed` belongs to the candidate at the same index, and an earlier move is an
 * index into that same list, so its order must not change in between. apply_choice turns the
 * decision into a refusal or a stored reason, and after_choice makes the final check.
 */
#include "agents/commands/launch/prepared/account_choice.h"

#include <utility>

#include "agents/engines/readiness.h"

namespace corvane::agents::commands {

// Only a figure with a value counts, so blocked, unread and unknown are neither eligible nor low.
// The two tests never overlap: 15.0 is low, 15.1 is eligible.
bool eligible(const usage::Headroom& headroom) {
    return headroom.state == usage::HeadroomState::figure && headroom.remaining &&
           *headroom.remaining > low_capacity_percent;
}

bool low(const usage::Headroom& headroom) {
    return headroom.state == usage::HeadroomState::figure && headroom.remaining &&
           *headroom.remaining <= low_capacity_percent;
}

namespace {

bool moves_back(const usage::Headroom& bound) {
    return bound.state == usage::HeadroomState::figure && bound.remaining && *bound.remaining >= move_back_percent;
}

usage::ConsideredHeadroom considered(const CapacityAccount& account, const usage::Headroom& headroom) {
    return {.engine = account.engine,
            .profile = account.profile,
            .state = headroom.state,
            .remaining = headroom.remaining};
}

}  // namespace

bool choice_runs(const ChoiceGate& gate) {
    if (!gate.owned_launch || !gate.agent_anchor || gate.has_backup || gate.continues_session) return false;
    if (gate.selection_source == "capacity") return false;
    // A block for another reason than quota skips the choice, and after_choice then refuses the
    // start with it.
    return gate.block == nullptr || !gate.block->has_value() ||
           (*gate.block)->reason == usage::AdmissionReason::quota;
}

usage::Headroom bound_headroom(const std::optional<usage::AvailabilityBlock>& block, const usage::Entries& limits,
                               std::optional<std::string_view> model, std::int64_t now) {
    // A quota block wins over whatever share the limits still show.
    if (block && block->reason == usage::AdmissionReason::quota) return {.state = usage::HeadroomState::blocked};
    return usage::headroom(limits, model, now, usage::Fresh::yes);
}

std::vector<CapacityAccount> choice_candidates(const std::vector<engines::EngineReadiness>& rows,
                                               const profiles::AgentBinding& binding, std::string_view engine,
                                               std::string_view account) {
    std::vector<CapacityAccount> out;
    for (auto& backup : one_payer(rows, engine, account, later_fallbacks(binding, engine, account))) {
        // The fields are copied out before the backup itself is moved into the candidate.
        CapacityAccount candidate{.engine = backup.engine, .profile = backup.profile, .model = backup.model};
        candidate.backup = std::move(backup);
        out.push_back(std::move(candidate));
    }
    return out;
}

bool pass_runs(const usage::Headroom& bound, std::optional<std::size_t> previous_move) {
    // An earlier move starts the pass even when the bound account is not low, because decide needs
    // a new probe of that backup to keep the move.
    return bound.state == usage::HeadroomState::blocked || low(bound) || previous_move.has_value();
}

bool pass_continues(const std::vector<usage::Headroom>& probed, std::size_t candidates,
                    std::optional<std::size_t> previous_move) {
    if (probed.empty()) return candidates > 0;
    if (probed.size() >= candidates) return false;
    const std::size_t last = probed.size() - 1;
    // With three candidates and an earlier move to index 2, an eligible probe 0 does not stop the
    // pass; it runs on through index 2. Without the earlier move it stops after probe 0.
    const bool move_ahead = previous_move && *previous_move > last;
    return !(eligible(probed.back()) && !move_ahead);
}

std::optional<usage::LaunchReason> decide(const Choice& choice) {
    const auto& bound = choice.bound_headroom;
    const auto& probed = choice.probed;
    std::optional<std::size_t> chosen;
    bool settle = false;  // step 4: pick among the probed, or stay

    bool decided = false;
    // A probed earlier move is judged first. With the bound account at 30 or more, low is false
    // and the start goes on unchanged. With it at 20 and the earlier backup at 40, the move is
    // kept, even if a backup before it is eligible too. If the earlier backup has dropped to 15,
    // the bound account's own state decides below.
    if (choice.previous_move && *choice.previous_move < probed.size()) {
        if (moves_back(bound)) {
            settle = low(bound);
            decided = true;
        } else if (eligible(probed[*choice.previous_move])) {
            chosen = choice.previous_move;
            decided = true;
        }
    }
    if (!decided) {
        // A missing figure is not read as low here, so unread and unknown cause no move and leave
        // no reason.
        switch (bound.state) {
            case usage::HeadroomState::blocked: settle = true; break;
            case usage::HeadroomState::unread:
            case usage::HeadroomState::unknown: return std::nullopt;
            case usage::HeadroomState::figure: settle = low(bound); break;
        }
    }
    if (!chosen && !settle) return std::nullopt;

    auto outcome = usage::LaunchOutcome::moved;
    if (!chosen) {
        // Binding order decides, not the largest share: after an earlier move to index 2, probes
        // of 10, 20 and 5 choose index 1.
        for (std::size_t i = 0; i < probed.size(); ++i)
            if (eligible(probed[i])) {
                chosen = i;
                break;
            }
        if (!chosen) outcome = probed.empty() ? usage::LaunchOutcome::stayed_no_backup : usage::LaunchOutcome::stayed_low;
    }

    usage::LaunchReason reason{.kind = usage::LaunchKind::capacity,
                               .outcome = outcome,
                               .primary = account_headroom({choice.bound.engine, choice.bound.profile}, bound),
                               .at = choice.now};
    if (chosen) {
        const auto& account = choice.candidates.at(*chosen);
        reason.chosen = account_headroom({account.engine, account.profile}, probed[*chosen]);
    }
    // Every probe is recorded, also the ineligible ones; `at` throws if there are fewer candidates
    // than probes.
    for (std::size_t i = 0; i < probed.size(); ++i)
        reason.considered.push_back(considered(choice.candidates.at(i), probed[i]));
    return reason;
}

std::expected<void, model_selection::StartFailure> apply_choice(std::optional<usage::LaunchReason> decision,
                                                                std::optional<usage::LaunchReason>& seed_reason) {
    // Without a decision the seed keeps the reason it had. A move leaves it alone too and carries
    // its reason in the failure.
    if (!decision) return {};
    if (decision->outcome == usage::LaunchOutcome::moved) return std::unexpected(model_selection::StartFailure::capacity(*std::move(decision)));
    seed_reason = std::move(decision);
    return {};
}

std::expected<void, model_selection::StartFailure> after_choice(const AfterChoice& in) {
    if (in.block != nullptr && in.block->has_value()) {
        const auto& block = **in.block;
        // The note needs both an agent and a notes object; the refusal is returned with or without
        // it.
        if (in.agent && in.notes != nullptr) in.notes->note_admission_refusal(*in.agent, block, {in.engine, in.account});
        return std::unexpected(model_selection::StartFailure::admission(block));
    }
    // These empty values stand in for null pointers, and being static they let the conditionals
    // below bind to references without a copy.
    static const std::optional<usage::LaunchReason> no_reason;
    static const std::optional<profiles::FallbackAccount> no_backup;
    static const usage::Entries no_limits;
    if (auto refusal = capacity_candidate_refusal(in.launch_reason ? *in.launch_reason : no_reason,
                                                  in.backup ? *in.backup : no_backup,
                                                  in.limits ? *in.limits : no_limits, in.model, in.now))
        return std::unexpected(*std::move(refusal));
    return {};
}

}  // namespace corvane::agents::commands
