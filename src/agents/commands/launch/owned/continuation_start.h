#pragma once

// Starts that begin from an earlier session: the request and seed of a
// continuation, the resume prompt of a resource restart, and two steps of
// the prepared start that carry state from the old conversation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/commands/launch/model_selection/model_selection.h"

namespace corvane::framework {
class App;
}
namespace corvane::agents {
class SessionsState;
}
namespace corvane::agents::engines {
struct EngineReadiness;
struct EnginesState;
}  // namespace corvane::agents::engines
namespace corvane::agents::journal {
struct IndexEntry;
}
namespace corvane::agents::profiles {
struct Profiles;
}
namespace corvane::agents::session {
struct SessionSummary;
}

namespace corvane::agents::commands {

// Pure. `account` is the person's choice, none or blank for the same one.
[[nodiscard]] std::expected<std::pair<StartRequest, StartSeed>, std::string> continuation_start(
    const session::SessionSummary& summary, const journal::IndexEntry& entry, const profiles::Profiles& registry,
    const std::optional<std::string>& account);

// True when the live session took the prompt and is now busy; a refusal is
// logged.
[[nodiscard]] bool recovery_prompt(SessionsState& agents, std::string_view sid, std::string_view text);
[[nodiscard]] bool recovery_prompt(framework::App& app, std::string_view sid, std::string_view text);

// Takes the held continuation out of the seed; it becomes the seed's
// continuation only while the selection's deep-work start still asks for
// the model and effort it was recorded with.
void restore_workload_continuation(StartSeed& seed, const std::optional<model_selection::Selection>& selection);

// Keeps a non-empty handshake capabilities object on the engine's row,
// appending a copy of `template_row` when the list has none.
void remember_handshake(engines::EnginesState& engine_state, engines::EngineId engine,
                        const engines::EngineReadiness& template_row, const session::SessionSummary& summary);

}  // namespace corvane::agents::commands
