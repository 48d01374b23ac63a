#pragma once

// Where a prepared start works and what it carries: its data folder, start
// folder and extra folders, label and workflow, session and work ids, and
// the session's index entry with its start metadata. What comes after (the
// tool grant, the spawn) takes `PreparedFolders`.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/broker/start_broker/start_broker.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/prepared/prepared_start.h"
#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/commands/launch/checks/start_checks.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/recovery/journal/journal.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/records/session.h"
#include "agents/engines/workload/policy.h"

namespace corvane::agents {
class SessionsState;
}

namespace corvane::agents::commands {

inline constexpr std::size_t label_limit = 120;
inline constexpr std::size_t workflow_limit = 32;

struct StartDir {
    std::filesystem::path path;
    bool recorded_repository = false;  // else the anchor's own folder
    friend bool operator==(const StartDir&, const StartDir&) = default;
};

// Persona and agent sessions work in their own folder under the record's
// data folder, made here; every other start works in a folder recorded
// through the repository picker.
[[nodiscard]] std::expected<StartDir, Refusal> resolve_start_dir(repos::ReposState& repos_state,
                                                                 const session::SessionAnchor& anchor,
                                                                 bool repository_agent,
                                                                 const std::filesystem::path& cwd,
                                                                 std::size_t additional_dirs);

inline constexpr std::string_view ownership_missing_text = "personal ownership is missing";
inline constexpr std::string_view lane_proof_unsaved_text = "The private lane proof could not be saved.";
inline constexpr std::string_view google_gemini_only_text = "A Google helper runs on Gemini only.";

struct PreparedFolders {
    std::filesystem::path data_dir;
    StartDir start_dir;
    std::vector<std::filesystem::path> additional_dirs;
    std::optional<std::string> label;
    std::optional<std::string> workflow;
    std::string sid;
    std::string work;
    journal::IndexEntry entry;  // start metadata among its extra keys
    bool owned_tools = false;  // an agent's start, or one with a lane proof
    bool repository_agent = false;
    // Held until the start ends: the heartbeat lists the session as
    // starting while it is prepared.
    std::optional<inventory::Publishing> hold;
};

struct FolderInputs {
    const StartRequest& request;
    StartSeed& seed;  // a held continuation is restored into it
    const StartFacts& facts;
    const RefusalContext& refusal;
    const AgentLaunch* launch = nullptr;  // an owned agent's start
    const std::optional<model_selection::Selection>& selection;
    // The owned launch's own data folder (`launch_custody_dir`), if it gives one.
    std::optional<std::filesystem::path> launch_data_dir{};
    // Runs once the folders and ids are known and before the index entry
    // is made: an owned start's deep-work settings (`apply_deep_work`), which
    // may change the request's model and effort. Its failure refuses.
    std::function<std::expected<void, model_selection::StartFailure>(const PreparedFolders&)> deep_work{};
    // The heartbeat's registry of sessions not yet live; none holds nothing.
    inventory::Unpublished* unpublished = nullptr;
};

// The start metadata object, in its fixed key order.
[[nodiscard]] session::Json start_metadata(const PreparedFolders& folders, const FolderInputs& inputs);

// The deep-work outcome of an owned start with a model selection, resolved
// by the caller under the catalogs' lock. A policy applies only when usage
// admission lets every choice's model run now and, for Codex, the account's
// configuration allows delegation; then the session runs the policy's
// routine choice. Codex's helper role file goes under "agents/workload-config"
// of `data_dir`, whose write failure refuses the start.
struct DeepWork {
    std::optional<model_selection::Selection>& selection;
    StartRequest& request;
    engines::EngineId engine{};
    std::function<bool(const std::string& model)> admits;
    bool codex_allows = false;
    std::filesystem::path data_dir{};
};
[[nodiscard]] std::expected<void, model_selection::StartFailure> apply_deep_work(workload::Resolved resolved,
                                                                                 const DeepWork& in);

// Steps up to the index entry, refusing as the start's failure; a folder
// refusal is noted with the supervisor. The data folder and the start time
// are the sessions'.
[[nodiscard]] std::expected<PreparedFolders, model_selection::StartFailure> prepare_start_folders(
    SessionsState& sessions, repos::ReposState& repos_state, const FolderInputs& inputs);

}  // namespace corvane::agents::commands
