#pragma once

// The body of a start's launch task: the requested account first, then, for
// a candidate refusal under a captured launch authority, the binding's
// backups billed like it, one after another. This is where a typed start
// failure becomes the text the caller sees, and where the supervisor hears
// how the start went.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/personal_jobs/records/state.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents::engines {
struct EngineReadiness;
}

namespace corvane::agents::commands {

// Owns both permits until it returns: the lane's (private-lane starts only)
// and the agent's launch reservation, lent to every attempt.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> start_session_admitted(
    framework::App& app, StartRequest request, StartSeed seed, std::optional<personal_jobs::LaunchPermit> lane_permit,
    launch::Permit permit);

using AttemptResult = std::expected<session::SessionSummary, model_selection::StartFailure>;
// One attempt on its own copies of the request and seed.
using Attempt = std::function<boost::asio::awaitable<AttemptResult>(StartRequest, StartSeed)>;

// The accounts tried or offered, and what the backups gave.
struct Roster {
    std::vector<std::pair<std::string, std::string>> accounts;  // (engine, account id)
    std::vector<model_selection::StartFailure> failures;       // of the backups, in order
    std::optional<usage::AvailabilityBlock> primary_block;
    bool via_backup = false;  // the result came from a backup attempt
};

// A copy of the engine readiness rows, taken under their lock.
using ReadinessCopy = std::function<std::vector<engines::EngineReadiness>()>;

// What the attempts of one start gave, with the roster they went through.
struct RosterOutcome {
    AttemptResult result;
    Roster roster;
};

// The primary attempt, then the backups its candidate failure allows. A
// launch reason the primary failure carries becomes the backups' too.
[[nodiscard]] boost::asio::awaitable<RosterOutcome> start_through_roster(StartRequest request, StartSeed seed,
                                                                         Attempt attempt, ReadinessCopy readiness);

// Backups in order, at most four, while the latest result is a candidate
// failure.
[[nodiscard]] boost::asio::awaitable<RosterOutcome> run_fallback_attempts(
    StartRequest request, StartSeed seed, std::vector<profiles::FallbackAccount> backups, Attempt attempt,
    RosterOutcome latest);

struct AdmittedNotes {
    supervisor::StartNotes& notes;
    supervisor::RefusalNotes& refusals;
    ReadinessCopy readiness;
};

// The launch task's body over `attempt`: roster, supervisor notes, text.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, std::string>> admitted_start(
    StartRequest request, StartSeed seed, Attempt attempt, AdmittedNotes neighbours);

}  // namespace corvane::agents::commands
