#pragma once

// The small checks every road to a running session passes before anything
// is spawned. Each returns nothing or the refusal a person reads; inside a
// check the order of its tests decides the text, so it is part of the
// contract. None changes state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agents/personal_jobs/records/state.h"
#include "agents/supervisor/start_notes/start_notes.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/engines/readiness.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/session/records/session.h"
#include "auth/state.h"

namespace corvane::agents {
class SessionsState;
}

namespace corvane::agents::commands {

using Refusal = std::string;
using Check = std::expected<void, Refusal>;

// Account choice and accounts.

// The binding now in effect for `launch_binding`'s key, or the refusal.
[[nodiscard]] std::expected<profiles::AgentBinding, Refusal> check_launch_choice(
    const profiles::Profiles& profiles, const profiles::AgentBinding& launch_binding, std::string_view engine,
    const std::optional<std::string>& account, const std::optional<profiles::FallbackAccount>& fallback);
// Under the accounts registry's lock.
[[nodiscard]] std::expected<profiles::ResolvedAccount, Refusal> resolve_profile(
    profiles::ProfilesState& accounts, engines::EngineId engine, const std::optional<std::string>& account);

// Engine and account readiness.

[[nodiscard]] Check check_signed_in(const engines::EngineReadiness& row, std::string_view account);
[[nodiscard]] Check check_agent_readiness(const engines::EngineReadiness& row, std::string_view account);
// Why `check_agent_readiness` fails; none when it passes.
[[nodiscard]] std::optional<supervisor::Reason> readiness_reason(const engines::EngineReadiness& row,
                                                                 std::string_view account);

// Folders.

// Storage key of an agent's own folder list.
[[nodiscard]] std::string folder_storage_key(const profiles::BindingKey& key);
// Storage key of a workspace's shared folder list.
[[nodiscard]] std::string workspace_storage_key(std::uint64_t group);

// Recorded folder lists by storage key; the first entry is the working
// folder, the rest the additional folders in order.
using FolderLists = std::map<std::string, std::vector<std::filesystem::path>>;
// The lists of the recorded-folders store.
[[nodiscard]] FolderLists folder_lists(const repos::Repos& repos);

// The agent's own list when it has a non-empty one, else its workspace's
// non-empty list, else none.
[[nodiscard]] std::optional<std::vector<std::filesystem::path>> agent_start_folders(const FolderLists& folders,
                                                                                    const profiles::BindingKey& key);
[[nodiscard]] Check check_agent_start_folders(const FolderLists& folders, const profiles::BindingKey& key,
                                              const std::filesystem::path& cwd,
                                              const std::vector<std::filesystem::path>& additional_dirs);

// The folder as `session::validate_cwd` gives it back against the record's
// home folder, when it was recorded through the repository picker.
[[nodiscard]] std::expected<std::filesystem::path, Refusal> recorded_dir(repos::ReposState& repos_state,
                                                                         std::string_view folder);

[[nodiscard]] std::filesystem::path agent_workdir(const std::filesystem::path& data_dir, std::uint64_t group,
                                                  std::uint64_t agent);
// Only a name `session::valid_persona` accepts names a folder, so a page's
// persona never reaches outside the group's folder.
[[nodiscard]] std::expected<std::filesystem::path, Refusal> persona_workdir(const std::filesystem::path& data_dir,
                                                                            std::uint64_t group,
                                                                            std::string_view persona);
enum class KeepLegacy : bool { no, yes };
[[nodiscard]] std::filesystem::path custody_data_dir(const std::filesystem::path& data_dir,
                                                     const session::AgentProvenance& provenance, KeepLegacy keep);

// Private lanes.

// The provenance of the person's own private agent.
[[nodiscard]] std::expected<session::AgentProvenance, Refusal> personal_source(const auth::AuthContext& context);

// The lane start fits the configuration its proof was issued for.
[[nodiscard]] Check check_personal_config(const personal_jobs::Config& config, const personal_jobs::LaneProof& proof,
                                          const StartRequest& request);
// `check_personal_config` against the configuration stored for the proof's
// scope, in one store step under the commit fence of `context`. Blocking.
[[nodiscard]] Check validate_personal_choice(auth::AuthState& auth, const auth::AuthContext& context,
                                             personal_jobs::State& lanes, const std::filesystem::path& data_dir,
                                             const personal_jobs::LaneProof& proof, const StartRequest& request);

// Other start facts.

enum class ToolsRequired : bool { no, yes };
// The tools state of a session the broker gave no scoped tools.
[[nodiscard]] std::expected<session::CorvaneToolsState, Refusal> unbrokered_state(
    ToolsRequired required, const std::optional<engines::CorvaneTools>& account_tools, std::string_view reason);
// The resource-protection key of a start: "agent:<id>" for an agent, else
// the key of the session it continues, from the session index.
[[nodiscard]] std::optional<std::string> resources_start_key(SessionsState& state,
                                                             const session::SessionAnchor& anchor,
                                                             const StartSeed& seed);

// Start-failure conversion of the prepared start's steps.

// Whom a refused step is noted for: only a start anchored to an agent that
// is not quiet notes its refusals.
struct RefusalContext {
    supervisor::RefusalNotes* notes = nullptr;
    std::optional<std::uint64_t> agent;  // set when the start notes refusals
    std::string engine;
    std::optional<std::string> account;  // none: "default"
};

enum class FailedStep : std::uint8_t { signed_in, identity, start_folders, start_dir, headless_permission };

// Notes the refusal as the step's reason says and makes it the step's
// failure kind; the text is kept unchanged.
[[nodiscard]] model_selection::StartFailure step_failure(const RefusalContext& context, FailedStep step,
                                                         std::string text);
template <typename T>
[[nodiscard]] std::expected<T, model_selection::StartFailure> after_step(const RefusalContext& context,
                                                                         FailedStep step,
                                                                         std::expected<T, Refusal> result) {
    if (!result) return std::unexpected(step_failure(context, step, std::move(result.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}
// The headless permission check: an absent text passes `before` on unchanged.
[[nodiscard]] std::expected<void, model_selection::StartFailure> after_headless_permission(
    const RefusalContext& context, std::optional<std::string> refusal,
    std::expected<void, model_selection::StartFailure> before);

}  // namespace corvane::agents::commands
