#pragma once

// The first phases of a prepared start: the entry waits and the account
// and engine checks up to usage admission and the capacity model switch.
// What it gives back is what the account choice and the folders, grant and
// spawn steps take over; nothing exists yet that a refusal must undo.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/prepared/account_choice.h"
#include "agents/commands/launch/prepared/prepared_start.h"
#include "agents/engines/launch.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

struct AgentLaunch;

// What the first phases use of neighbouring modules: the token check comes
// from the engine sign-in, admission and the capacity models from the
// account limits (the program's defaults are in `StartServices`), the
// notes from the supervisor.
struct PreparedNeighbours {
    supervisor::RefusalNotes* notes = nullptr;
    supervisor::AdmissionNotes* admission_notes = nullptr;
    // The long-lived token's problem for the account (none: the shared
    // default), if any.
    std::function<std::optional<engines::TokenError>(engines::EngineId, const std::optional<profiles::Profile>&)>
        token_ready{};
    struct AdmissionAsk {
        const usage::Entries& limits;
        std::optional<std::string> model;
        std::int64_t now = 0;
        std::optional<engines::Billing> billing;
        bool allow_paid_usage = false;
        const engines::ProfileReadiness* account = nullptr;
    };
    std::function<std::optional<usage::AvailabilityBlock>(const AdmissionAsk&)> admission{};
    // The capacity models for the requested model, in order.
    std::function<std::vector<std::string>(const usage::Entries&, const std::optional<std::string>& model,
                                           const std::optional<std::vector<std::string>>& setting, std::int64_t now)>
        capacity_models{};
};


struct PreparedInputs {
    StartRequest& request;
    StartSeed& seed;
    const AgentLaunch* launch = nullptr;  // an owned platform agent's start
    std::optional<model_selection::Selection>& selection;
    std::optional<ReservationKey> reservation{};
    engines::EngineId engine{};
};

// The account checked and admitted (or held with its block for the
// account choice).
struct AccountChecked {
    StartFacts facts;
    profiles::ResolvedAccount account;
    engines::EngineReadiness row;
    engines::ResolvedLaunch launch;
    std::optional<engines::Billing> billing;
    bool allow_paid_usage = false;
    std::optional<usage::AvailabilityBlock> block;
};

[[nodiscard]] boost::asio::awaitable<std::expected<AccountChecked, model_selection::StartFailure>> check_prepared_account(
    framework::App& app, PreparedInputs in, const PreparedNeighbours& neighbours);

// The capacity account choice over the checked account, then the standing
// admission block and the capacity candidate refusal. A pass means the
// start goes on with `checked` (and the seed's launch reason) into its
// folders, start metadata, grant and spawn.
[[nodiscard]] boost::asio::awaitable<std::expected<void, model_selection::StartFailure>> choose_and_admit(
    framework::App& app, PreparedInputs in, const PreparedNeighbours& neighbours, const AccountChecked& checked);

}  // namespace corvane::agents::commands
