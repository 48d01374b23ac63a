#pragma once

// Bringing a live session into being: the checks before any adapter runs,
// the session's first records, the engine conversation (a saved one loaded,
// or a new one), the requested model, effort and permission, and the
// hand-over. Runs in the caller's task; dropping that task at any wait kills
// the adapter's group.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/connection/process/process.h"
#include "agents/session/records/session.h"
#include "agents/session/object/object.h"

namespace corvane::agents::session {

// Run once the conversation exists; a text refuses the start.
using StartupGate = std::shared_ptr<const std::function<boost::asio::awaitable<std::optional<std::string>>()>>;

// Runs the early spawn (the spawner's checks and the child's start) under
// the start's commit fence: the task awaits the fence, holding no thread,
// and the spawn runs on the blocking pool while it is held.
using SpawnJob = std::function<std::expected<process::OwnedChild, std::string>()>;
using FencedSpawn =
    std::function<boost::asio::awaitable<std::expected<process::OwnedChild, std::string>>(SpawnJob job)>;

// What a fresh adapter after a failed load runs with: new tool servers and
// the Codex configuration value, if any.
struct Restart {
    std::vector<nlohmann::ordered_json> mcp_servers;
    std::optional<std::string> codex_config;
};
using RestartHook = std::shared_ptr<const std::function<std::expected<Restart, std::string>()>>;

// The waits of a start; tests shorten them.
struct StartBudgets {
    std::chrono::nanoseconds fence = std::chrono::seconds(10);
    std::chrono::nanoseconds commands = std::chrono::seconds(5);
    // "initialize", "session/new", "session/load", option changes, close.
    acp::Budgets connection{};
};

struct StartSpec {
    std::optional<std::uint64_t> invocation;
    std::string sid;
    engines::EngineId engine = engines::EngineId::claude;
    std::string profile;
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> additional_dirs;
    SessionAnchor anchor;
    std::optional<AgentProvenance> agent_provenance;
    std::optional<model_selection::Selection> selection;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> mode;  // only without a permission preference
    std::optional<permission_preference::PermissionPreference> permission_preference;
    acp::SpawnSpec spawn;
    std::vector<nlohmann::ordered_json> mcp_servers;
    CorvaneToolsState corvane_tools;
    std::optional<ContinueFrom> continue_from;
    // When set, the adapter is started before the session exists.
    process::Spawner spawner;
    // When set, the spawner runs through it; empty runs it at once.
    FencedSpawn fenced_spawn;
    StartupGate startup_gate;
    RestartHook restart_hook;
    acp::LineObserver line_observer;
    std::optional<std::string> sign_in_hint;

    // The session's surroundings; defaults are the program's own.
    std::shared_ptr<rt::Clock> clock;
    resources::Enforcer* enforcer = nullptr;
    rt::Runtime* runtime = nullptr;
    TurnLimits limits{};
    StartBudgets budgets{};
};

// Holds a second reference to a starting session; dropped before it is
// released, it kills the session's adapter group, so an abandoned or failed
// start leaves no adapter running.
class StartupGuard {
public:
    StartupGuard() = default;
    explicit StartupGuard(std::shared_ptr<Session> session) : session_{std::move(session)} {}
    StartupGuard(StartupGuard&& other) noexcept = default;
    StartupGuard& operator=(StartupGuard&& other) noexcept;
    ~StartupGuard();

    // Lets go of the session without killing.
    void release() { session_.reset(); }

private:
    std::shared_ptr<Session> session_;
};

// What `Session::try_start_typed` gives.
using StartResult = std::expected<std::shared_ptr<Session>, model_selection::StartFailure>;

// The engine must confirm the description's model and effort.
[[nodiscard]] std::expected<void, model_selection::StartFailure> check_strict_selection(
    const StartSpec& spec, const nlohmann::ordered_json& config_options);

}  // namespace corvane::agents::session
