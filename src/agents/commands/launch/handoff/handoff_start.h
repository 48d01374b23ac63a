#pragma once

// The parts of a hand-off that decide and record: whether a signed-out
// session's request belongs back with an earlier account, the start of one
// backup account, and the durable hand-over of the unsent inputs.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/session/records/session.h"
#include "agents/session/object/port.h"
#include "agents/capacity/usage/usage.h"
#include "durable/file_ops.h"

namespace corvane::agents {
class SessionsState;
}
namespace corvane::agents::context_refresh {
class RefreshState;
}
namespace corvane::agents::engines {
struct EngineReadiness;
}
namespace corvane::agents::journal {
struct IndexEntry;
}

namespace corvane::agents::commands {

inline constexpr std::string_view earlier_account_signed_in =
    "An earlier account for this agent is signed in. The request goes back to the queue to start there.";
inline constexpr std::string_view handoff_memory = "host account handoff; bounded local transcript follows";
inline constexpr std::string_view backup_not_recorded = "The backup session is not recorded.";
inline constexpr std::string_view source_not_recorded = "The source session is not recorded.";
inline constexpr std::string_view checkpoint_unflushed = "The handoff checkpoint could not be flushed.";
inline constexpr std::string_view checkpoint_folder_missing = "Missing checkpoint directory.";
inline constexpr std::string_view checkpoint_folder_unflushed = "The handoff checkpoint directory could not be flushed.";

// A signed-out session on a backup account whose roster has an earlier
// account signed in again: its request goes back to start there. Callers
// hold the rows' lock or pass a copy.
[[nodiscard]] std::optional<usage::AvailabilityBlock> signed_out_requeue(
    const usage::AvailabilityBlock& block, const std::optional<profiles::AgentBinding>& binding,
    const std::vector<engines::EngineReadiness>& rows, std::string_view engine, std::string_view account);

// The start of `account` continuing the source's conversation; the seed's
// authority slot is a fresh one.
[[nodiscard]] std::pair<StartRequest, StartSeed> handoff_start(const session::SessionSummary& summary,
                                                               const journal::IndexEntry& entry,
                                                               const profiles::FallbackAccount& account);

// Links source and backup in the index (saved, then flushed file and
// folder) before the saved queue hands the inputs over, so a restart finds
// each input with one of the two. The inputs the backup is to run, or why
// none can be handed over. Takes the index lock, then the queue's, never
// both.
[[nodiscard]] std::expected<std::vector<session::QueuedInput>, std::string> prepare_handoff_inputs(
    SessionsState& sessions, context_refresh::RefreshState& refresh,
    const session::SessionSummary& summary, const std::string& backup_sid, std::vector<session::QueuedInput> unsent,
    const std::string& checkpoint, durable::FileOps& ops = durable::system_ops());

}  // namespace corvane::agents::commands
