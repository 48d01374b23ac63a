#pragma once

// The capacity account choice of an owned agent's start: whether the bound
// account still has headroom and, when not, which later backup has. The
// caller probes the candidates one by one (each probe waits on a limits
// refresh); these functions decide what to probe next and what the probes
// mean, so the decision holds no wait and no lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "agents/supervisor/start_notes/start_notes.h"

namespace corvane::agents::commands {

// A backup needs more than this share left to be chosen; the bound account
// at or below it counts as low.
inline constexpr double low_capacity_percent = 15.0;
// The bound account at or above this share ends an earlier move.
inline constexpr double move_back_percent = 30.0;

[[nodiscard]] bool eligible(const usage::Headroom& headroom);
[[nodiscard]] bool low(const usage::Headroom& headroom);

struct ChoiceGate {
    bool owned_launch = false;
    bool agent_anchor = false;
    bool has_backup = false;         // the seed already runs on a backup
    bool continues_session = false;  // the seed carries `continue_from`
    std::string_view selection_source;
    const std::optional<usage::AvailabilityBlock>* block = nullptr;  // usage admission's answer
};
// Only a fresh owned agent start that admission let through, or refused
// for quota, chooses again; a capacity selection never does.
[[nodiscard]] bool choice_runs(const ChoiceGate& gate);

// The bound account's headroom: blocked outright when admission refused it.
[[nodiscard]] usage::Headroom bound_headroom(const std::optional<usage::AvailabilityBlock>& block,
                                             const usage::Entries& limits, std::optional<std::string_view> model,
                                             std::int64_t now);

// The candidates: the binding's backups after the bound account, billed
// like it, in the binding's order, each asking for its backup's model.
[[nodiscard]] std::vector<CapacityAccount> choice_candidates(const std::vector<engines::EngineReadiness>& rows,
                                                             const profiles::AgentBinding& binding,
                                                             std::string_view engine, std::string_view account);

// Whether any candidate is probed at all.
[[nodiscard]] bool pass_runs(const usage::Headroom& bound, std::optional<std::size_t> previous_move);

// After the probe of candidate `probed.size() - 1`: whether the next one is
// probed too. Stops at the first eligible one, unless an earlier move lies
// further on.
[[nodiscard]] bool pass_continues(const std::vector<usage::Headroom>& probed, std::size_t candidates,
                                  std::optional<std::size_t> previous_move);

struct Choice {
    CapacityAccount bound;
    usage::Headroom bound_headroom;
    std::vector<CapacityAccount> candidates{};  // at least as many as probed
    std::vector<usage::Headroom> probed{};    // one per probed candidate, in order
    std::optional<std::size_t> previous_move{};
    std::int64_t now = 0;
};

// None: the start goes on unchanged. Otherwise the reason with outcome
// "moved", "stayed_low" or "stayed_no_backup".
[[nodiscard]] std::optional<usage::LaunchReason> decide(const Choice& choice);

// What the start does with the decision: a move refuses the attempt so the
// caller starts again on the chosen account; a stay replaces the seed's
// launch reason.
[[nodiscard]] std::expected<void, model_selection::StartFailure> apply_choice(
    std::optional<usage::LaunchReason> decision, std::optional<usage::LaunchReason>& seed_reason);

struct AfterChoice {
    supervisor::AdmissionNotes* notes = nullptr;
    std::optional<std::uint64_t> agent{};  // an agent start that is not a refresh standby
    std::string engine;
    std::string account;  // "default" for the shared account
    const std::optional<usage::AvailabilityBlock>* block = nullptr;
    const std::optional<usage::LaunchReason>* launch_reason = nullptr;
    const std::optional<profiles::FallbackAccount>* backup = nullptr;
    const usage::Entries* limits = nullptr;
    std::optional<std::string_view> model{};
    std::int64_t now = 0;
};
// A block still standing refuses the start with the block's own detail,
// whether or not the account has backups; then a backup chosen for
// capacity must still show headroom.
[[nodiscard]] std::expected<void, model_selection::StartFailure> after_choice(const AfterChoice& in);

}  // namespace corvane::agents::commands
