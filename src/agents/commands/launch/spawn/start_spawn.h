#pragma once

// The prepared start's last phase, between the tool grant and the
// registered session: what it takes over from the earlier phases.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/prepared/prepared_account.h"
#include "agents/commands/launch/start_folders.h"
#include "agents/commands/launch/grant/start_grant.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

class StartServices;

struct SpawnPhase {
    framework::App& app;
    StartServices& services;
    StartRequest& request;
    StartSeed& seed;
    const AgentLaunch* launch = nullptr;
    std::optional<model_selection::Selection>& selection;
    engines::EngineId engine{};
    AccountChecked& checked;
    PreparedFolders& folders;
    const ToolEntry& entry;
    GrantOutcome& grant;
    const shellenv::ShellEnv& env;
    std::filesystem::path codex_file;  // the account's Codex configuration
};

// Builds the adapter's command and the session's hooks, starts the session
// behind the spawn gate and registers it; a failed attempt leaves no
// adapter group, grant or registration behind.
[[nodiscard]] boost::asio::awaitable<std::expected<session::SessionSummary, model_selection::StartFailure>>
start_and_register(SpawnPhase phase);

// A lane start's re-check of its private choice once its tools are ready:
// the proof against the lane configuration stored for its scope, under the
// commit fence of the current sign-in. The refusal, or none.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> recheck_personal_choice(framework::App& app,
                                                                                       personal_jobs::LaneProof proof,
                                                                                       StartRequest request);

struct SinkNeighbours;
// What a start fills in its session's sink from `services`: restart
// recovery's give-up of a recovered input (posted to the blocking pool:
// it edits the saved queue under its lock), the refresh trigger on a
// usage change, and the broker's revocation when the session ends. `app`
// outlives the sink.
void set_sink_neighbours(framework::App& app, const StartServices& services, SinkNeighbours& neighbours);

}  // namespace corvane::agents::commands

namespace corvane::agents::session {
class Session;
}

namespace corvane::agents::commands {

struct Registration {
    std::shared_ptr<session::Session> session;
    std::optional<context_refresh::Launch> refresh;
    engines::EngineId engine{};
    std::string account;  // "default" for the shared account
    engines::EngineReadiness row;
    bool minted = false;
    bool agent_anchor = false;
    bool lane = false;  // the start carries a lane proof
    bool touch_repos = false;
    const journal::IndexEntry* entry = nullptr;
    std::optional<std::string> label;
    std::optional<std::string> workflow;
};

// Registers the started session in the agents state and records what the
// start learnt; a refresh successor whose operation no longer validates is
// refused. Run under the start's fence, when it has one.
[[nodiscard]] std::expected<session::SessionSummary, std::string> register_started_session(
    framework::App& app, StartServices& services, const Registration& started);

}  // namespace corvane::agents::commands
