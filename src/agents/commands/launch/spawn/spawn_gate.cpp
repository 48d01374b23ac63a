/*
 * Runs one of two check sequences, owned_checks or unbound_checks, and spawns the child from
 * inside the innermost callback. Both nest in the same order: the sign-in fence if there is one,
 * the profiles registry, the updating set, then the engine rows. The first check that fails
 * returns its text and no child is started. The Gate is const, so further results leave through
 * the cells it shares by pointer: observed, block and record_once.
 */
#include "agents/commands/launch/spawn/spawn_gate.h"

#include <utility>
#include <vector>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/personal_jobs/records/state.h"
#include "agents/commands/launch/owned/accepted_start.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/engines/identity/identity.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/records/session.h"
#include "agents/session/object/object.h"
#include "log/log.h"

namespace corvane::agents::commands {

namespace {

constexpr std::string_view log_target = "corvane::agents::commands";

using Spawned = std::expected<process::OwnedChild, std::string>;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string{text}); }

// Two absent folders match, but an absent one never matches a present one. Paths are compared by
// their elements without touching the disk, so "/a/b" and "/a/./b" count as different.
bool same_folder(const std::optional<std::filesystem::path>& now,
                 const std::optional<std::filesystem::path>& prepared) {
    if (!now || !prepared) return !now && !prepared;
    return *now == *prepared;
}

// The engine's live row, or the prepared one when the live rows lost it.
engines::EngineReadiness fresh_row(const Gate& gate, const std::vector<engines::EngineReadiness>& rows) {
    for (const auto& row : rows)
        if (row.id == gate.engine) return row;
    return gate.prepared_row;
}

// Reads the limits and the clock at the time of the call, not as they were at preparation. No hook
// means no block. An account missing from the row leaves billing empty and the account pointer
// null, so a hook has to cope with both. The pointer goes into row, which must outlive the call.
std::optional<usage::AvailabilityBlock> admission(const Gate& gate, const engines::EngineReadiness& row,
                                                  const std::optional<std::string>& model) {
    const auto& ask = gate.services.neighbours.admission;
    if (!ask) return std::nullopt;
    const auto* account = row.profile(gate.account);
    const auto limits = limits_of(gate.capacity, gate.engine, gate.account);
    const PreparedNeighbours::AdmissionAsk question{
        .limits = limits,
        .model = model,
        .now = static_cast<std::int64_t>(session::unix_secs(gate.sessions.clock())),
        .billing = account != nullptr ? std::optional{account->billing} : std::nullopt,
        .allow_paid_usage = gate.allow_paid_usage,
        .account = account,
    };
    return ask(question);
}

// An account that is missing from the row, or that has no identity, is passed on as nullopt
// instead of being skipped.
void observe(const Gate& gate, const engines::EngineReadiness& row) {
    const auto* account = row.profile(gate.account);
    const auto* identity = account != nullptr && account->account ? &*account->account : nullptr;
    gate.observed->set(identity != nullptr ? identity::observation_key(*identity) : std::nullopt);
}

// The child enters its resource scope as it starts, not after.
Spawned spawn_in_scope(const Gate& gate, process::Command& command) {
    // A failed preparation is only logged and the spawn goes ahead, so this step never refuses a
    // start.
    if (auto prepared = gate.services.enforcer->prepare(command, gate.slot); !prepared)
        log::warn(log_target, "resources: a session could not be prepared ({})", prepared.error());
    return process::platform::spawn(command);
}

Spawned owned_checks(const Gate& gate, process::Command& command) {
    if (gate.refresh) {
        if (auto valid = gate.services.validate_refresh(*gate.refresh); !valid) return std::unexpected(valid.error());
    }
    if (gate.services.supervisor == nullptr) return refuse(not_ready_text);
    if (gate.agent) {
        if (auto accepted = gate.services.supervisor->check_start(*gate.agent, true); !accepted)
            return std::unexpected(accepted.error());
    }
    return gate.profiles.profiles.with([&](profiles::Profiles& registry) -> Spawned {
        // The choice is worked out again from the current registry and compared as a whole with
        // the prepared binding. Failing to get a choice and getting a different one end in the
        // same text.
        if (gate.binding) {
            auto now = check_launch_choice(registry, *gate.binding, engines::wire_name(gate.engine),
                                           gate.requested_account, gate.backup);
            if (!now || *now != *gate.binding) return refuse(choice_changed_text);
        }
        // Also runs when there is no binding, and catches an account that kept its name but now
        // points to another folder.
        if (!same_folder(registry.dir_of(engines::wire_name(gate.engine), gate.account), gate.account_dir))
            return refuse(choice_changed_text);
        return gate.engine_state.updating.with([&](const std::set<engines::EngineId>& updating) -> Spawned {
            if (updating.contains(gate.engine)) return refuse(updating_text);
            return gate.engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) -> Spawned {
                // The live rows are const here and apply_labels works on a vector, so a copy of
                // one row is labelled. fresh_row falls back to the prepared row, so row[0] always
                // exists.
                std::vector<engines::EngineReadiness> row{fresh_row(gate, rows)};
                registry.apply_labels(row);
                if (auto signed_in = check_signed_in(row[0], gate.account); !signed_in)
                    return std::unexpected(signed_in.error());
                if (auto unproven = identity::require(row[0], gate.account)) return std::unexpected(*unproven);
                if (auto ready = check_agent_readiness(row[0], gate.account); !ready)
                    return std::unexpected(ready.error());
                auto block = admission(gate, row[0], gate.model);
                // The second model is asked about only if the first was admitted, and either one
                // can stop the start. If the first passes and the second is blocked, the second's
                // block is the one stored.
                if (!block && gate.second_model) block = admission(gate, row[0], gate.second_model);
                if (block) {
                    // The text is copied out before the block is moved into the cell. The error
                    // type carries only a string, so the cell is how the start gets at the rest of
                    // the block.
                    std::string detail = block->detail;
                    gate.block->set(std::move(*block));
                    return std::unexpected(std::move(detail));
                }
                // Comes after the checks above, so a start they refuse leaves no new folder
                // behind.
                if (gate.ensure_dir) {
                    if (auto made = profiles::ensure_profile_dir(*gate.ensure_dir); !made)
                        return std::unexpected(made.error());
                }
                observe(gate, row[0]);
                // An agent's start is recorded when it registers.
                auto child = spawn_in_scope(gate, command);
                // unbound_checks records a start only while this flag is true. It is lowered here
                // after a successful spawn, and a failed one leaves it as it was.
                if (child) gate.record_once->exchange(false);
                return child;
            });
        });
    });
}

Spawned unbound_checks(const Gate& gate, process::Command& command) {
    // The proof is checked against both the sign-in and the request, so a proof that arrives
    // without either is refused, not skipped.
    if (gate.lane_proof) {
        if (!gate.fence || !gate.request) return refuse(private_sign_in_changed_text);
        if (auto valid = validate_personal_choice(gate.auth, *gate.fence, gate.lanes, gate.sessions.data_dir(),
                                                  *gate.lane_proof, *gate.request);
            !valid)
            return std::unexpected(valid.error());
    }
    return gate.profiles.profiles.with([&](profiles::Profiles& registry) -> Spawned {
        const auto engine = engines::wire_name(gate.engine);
        // same_folder accepts two absent folders, so whether the account still exists has to be
        // asked separately.
        if (!registry.known(engine, gate.account) ||
            !same_folder(registry.dir_of(engine, gate.account), gate.account_dir))
            return refuse(account_changed_text);
        return gate.engine_state.updating.with([&](const std::set<engines::EngineId>& updating) -> Spawned {
            if (updating.contains(gate.engine)) return refuse(updating_text);
            return gate.engine_state.engines.with([&](const std::vector<engines::EngineReadiness>& rows) -> Spawned {
                const auto row = fresh_row(gate, rows);
                if (auto signed_in = check_signed_in(row, gate.account); !signed_in)
                    return std::unexpected(signed_in.error());
                if (auto unproven = identity::require(row, gate.account)) return std::unexpected(*unproven);
                // Only the text is passed on here; unlike in owned_checks, the block cell stays
                // untouched.
                if (auto block = admission(gate, row, gate.model)) return std::unexpected(block->detail);
                observe(gate, row);
                // The child is tested before the flag, so a failed spawn does not use the flag up.
                // exchange returns the old value: the first success reads true and records, a
                // second one reads false and skips. Recording is given the registry already held
                // by the enclosing callback.
                auto child = spawn_in_scope(gate, command);
                // Repeated spawns of one start record it once.
                if (child && gate.record_once->exchange(false))
                    record_accepted_start(gate.sessions, gate.repos, gate.profiles, registry, gate.entry,
                                          gate.touch_repos ? TouchFolder::yes : TouchFolder::no);
                return child;
            });
        });
    });
}

// The whole sequence, spawn included, runs inside with_context, so the sign-in is covered up to
// the moment the child exists. Without a fence the checks run directly.
template <typename Checks>
Spawned fenced(const Gate& gate, process::Command& command, Checks checks) {
    if (!gate.fence) return checks(gate, command);
    return gate.auth.with_context(*gate.fence, [&]() -> Spawned { return checks(gate, command); });
}

}  // namespace

Spawned check_and_spawn(const Gate& gate, process::Command& command) { return fenced(gate, command, owned_checks); }

Spawned check_and_spawn_unbound(const Gate& gate, process::Command& command) {
    return fenced(gate, command, unbound_checks);
}

}  // namespace corvane::agents::commands
