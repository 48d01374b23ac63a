#pragma once

// The account and engine checks a prepared start makes before it touches
// folders, grants or processes, each a step that either passes or gives
// the attempt's typed failure, noting the refusal with the supervisor for
// a loud agent start. The routine that awaits the probes between them
// calls these in order; what comes after usage admission and the account
// choice (folders, start metadata, grant, spawn) takes the checked start
// from `Checked`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/records/session.h"
#include "agents/capacity/usage/usage.h"

namespace corvane::agents::engines {
struct EngineReadiness;
struct ProfileReadiness;
enum class EngineId : std::uint8_t;
enum class Billing : std::uint8_t;
}  // namespace corvane::agents::engines

namespace corvane::agents::commands {

using Step = std::expected<void, model_selection::StartFailure>;

// The agent whose launch the caller reserved.
struct ReservationKey {
    std::uint64_t group = 0;
    std::uint64_t agent = 0;
    friend bool operator==(const ReservationKey&, const ReservationKey&) = default;
};

inline constexpr std::string_view reservation_mismatch_text = "launch reservation does not match this agent";
inline constexpr std::string_view source_changed_text = "the personal sign-in changed during startup";
inline constexpr std::string_view token_missing_text =
    "This account's long-lived token is missing on this computer — renew it.";
inline constexpr std::string_view no_engine_row_text =
    "could not confirm the selected AI Engine account before starting";
inline constexpr std::string_view provider_changed_text =
    "This account’s provider changed during startup. Start again to resolve its model type.";

// An agent start needs the reservation of exactly its agent; any other
// start must come without one.
[[nodiscard]] Step check_reservation(const session::SessionAnchor& anchor,
                                     const std::optional<ReservationKey>& reservation);

// What every later step reads of the start.
struct StartFacts {
    std::optional<std::uint64_t> agent{};  // the anchor's agent
    bool refresh_standby = false;
    std::optional<session::AgentProvenance> provenance;
    std::string engine;   // wire name
    std::string profile;  // "default" for the shared account
};
[[nodiscard]] StartFacts start_facts(const StartRequest& request, const StartSeed& seed,
                                     const std::optional<session::AgentProvenance>& owned_provenance);
// Notes only for an agent start that is not a refresh standby.
[[nodiscard]] RefusalContext refusal_context(const StartFacts& facts, supervisor::RefusalNotes* notes);

// A refusal of an account or engine check, noted with `reason`.
[[nodiscard]] model_selection::StartFailure noted_failure(const RefusalContext& context, supervisor::Reason reason,
                                                          model_selection::FailureKind kind, std::string text);

// The long-lived token's message: a missing token is the account's fault
// (another account may do), anything else is not.
[[nodiscard]] model_selection::StartFailure token_failure(const RefusalContext& context, engines::TokenError problem);

// The engine's row among refreshed rows; none when the probe lost it.
[[nodiscard]] const engines::EngineReadiness* engine_row(const std::vector<engines::EngineReadiness>& rows,
                                                         engines::EngineId engine);
[[nodiscard]] model_selection::StartFailure missing_row_failure(const RefusalContext& context);
// A second probe is worth it when the first did not settle the account's
// sign-in; never a third.
[[nodiscard]] bool needs_second_probe(const engines::EngineReadiness& row, std::string_view account);

// The agent readiness refusal, typed by its reason: an account that cannot
// run now is a candidate failure, a setup fault is not.
[[nodiscard]] model_selection::StartFailure readiness_failure(const RefusalContext& context,
                                                              const engines::EngineReadiness& row,
                                                              std::string_view account, std::string text);
[[nodiscard]] bool readiness_candidate(supervisor::Reason reason);

// The engine's program or adapter could not be resolved.
[[nodiscard]] model_selection::StartFailure launch_failure(const RefusalContext& context, std::string text);

// A selection resolved for one model-type mapping must still map the same
// way for the account's provider now.
[[nodiscard]] Step check_mapping(const std::optional<model_selection::Selection>& selection, std::string_view engine,
                                 const engines::ProfileReadiness* account);

// What the checks may change before the account choice.
struct Checked {
    StartRequest& request;
    std::optional<model_selection::Selection>& selection;
    std::optional<usage::AvailabilityBlock>& block;
    std::optional<usage::LaunchReason>& launch_reason;  // the seed's
};

// An owned Claude subscription account out of quota moves to the capacity
// model at `position` (the capacity retries so far): the block is cleared,
// the model fixed without effort, and any earlier launch reason dropped.
// `capacity_models` is the account's list for the requested model. True
// when it moved.
bool switch_capacity_model(Checked checked, engines::EngineId engine, std::optional<engines::Billing> billing,
                           const std::vector<std::string>& capacity_models, std::uint64_t position);

}  // namespace corvane::agents::commands
