#pragma once

// Small stateless helpers the start pipeline shares: backup accounts and
// their billing, headroom records, capacity moves and refusals, and the one
// availability block that explains a refused start with backups. Callers
// hold the locks of the records they pass, or pass copies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"

namespace corvane::agents::engines {
struct EngineReadiness;
}
namespace corvane::agents::journal {
struct IndexEntry;
}

namespace corvane::agents::commands {

// One candidate account of a start.
struct CapacityAccount {
    std::string engine;
    std::string profile;
    std::optional<std::string> model{};
    // The binding's backup it was made from; none for the bound account.
    std::optional<profiles::FallbackAccount> backup{};
    friend bool operator==(const CapacityAccount&, const CapacityAccount&) = default;
};

// The backups after (engine, account) in the binding's order: all of them
// for the primary, none for an account the binding does not name. At most
// four.
[[nodiscard]] std::vector<profiles::FallbackAccount> later_fallbacks(const profiles::AgentBinding& binding,
                                                                     std::string_view engine,
                                                                     std::string_view account);

// Keeps, in order, the backups billed like the primary account: the same
// third-party host, or not third-party at all.
[[nodiscard]] std::vector<profiles::FallbackAccount> one_payer(const std::vector<engines::EngineReadiness>& rows,
                                                               std::string_view engine, std::string_view account,
                                                               std::vector<profiles::FallbackAccount> backups);

[[nodiscard]] usage::AccountHeadroom account_headroom(const std::pair<std::string, std::string>& account,
                                                      const usage::Headroom& headroom);

// Where among `candidates` the agent's newest session ran, when that was
// not the primary account.
[[nodiscard]] std::optional<std::size_t> last_capacity_move(const std::vector<journal::IndexEntry>& entries,
                                                            std::uint64_t agent, const CapacityAccount& primary,
                                                            const std::vector<CapacityAccount>& candidates);

inline constexpr std::string_view low_backup_text =
    "the backup account has no usable capacity figure or is at or below 15% remaining";

// A backup chosen for capacity must still show more than 15 % left; `now`
// is Unix seconds. Applies only with both a launch reason and a backup.
[[nodiscard]] std::optional<model_selection::StartFailure> capacity_candidate_refusal(
    const std::optional<usage::LaunchReason>& launch_reason, const std::optional<profiles::FallbackAccount>& backup,
    const usage::Entries& limits, std::optional<std::string_view> model, std::int64_t now);

// The same for the seed's launch reason and backup.
[[nodiscard]] std::optional<model_selection::StartFailure> capacity_candidate_refusal(
    const StartSeed& seed, const usage::Entries& limits, std::optional<std::string_view> model, std::int64_t now);

// White space trimmed at both ends, at most `limit` characters (not bytes);
// an empty result is none.
[[nodiscard]] std::optional<std::string> trimmed(const std::optional<std::string>& text, std::size_t limit);

// "Default", the account's label, or its id.
[[nodiscard]] std::string account_name(const profiles::Profiles& registry, std::string_view engine,
                                       std::string_view account);

// The one block that explains why a start and its backups were refused.
[[nodiscard]] usage::AvailabilityBlock handoff_failure_block(const usage::AvailabilityBlock& block,
                                                             const std::vector<model_selection::StartFailure>& failures);

}  // namespace corvane::agents::commands
