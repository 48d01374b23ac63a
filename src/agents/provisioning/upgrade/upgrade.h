#pragma once

// Installing and updating an engine's command-line tool and adapter, one
// engine at a time, and the launch re-check of tool trees an interrupted
// upgrade left behind. An update never fails half-way: each step ends with
// an outcome and, when something was skipped or went wrong, one sentence.
// Every program runs with the login shell's complete environment.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/probe_output.h"
#include "agents/engines/readiness.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {
class SessionsState;
namespace engines {
struct EnginesState;
}
namespace quarantine {
class VerdictCache;
}
namespace session {
class Session;
}
}  // namespace corvane::agents

namespace corvane::agents::upgrade {

enum class Outcome : std::uint8_t { updated, installed, current, skipped, failed };
// "updated" … for the pages; "Updated" … for the log.
[[nodiscard]] std::string_view wire_word(Outcome outcome);
[[nodiscard]] std::string_view variant_name(Outcome outcome);

struct UpdateStep {
    std::string what;  // "cli" or "adapter"
    std::string label;
    std::optional<std::string> before{};
    std::optional<std::string> after{};
    Outcome outcome = Outcome::skipped;
    std::optional<std::string> note{};
    friend bool operator==(const UpdateStep&, const UpdateStep&) = default;
};
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateStep& step);
// "{what}: {Outcome} {before|none} -> {after|none}[ ({note})]"
[[nodiscard]] std::string summary(const UpdateStep& step);

struct EngineUpdate {
    engines::EngineId engine = engines::EngineId::claude;
    std::vector<UpdateStep> steps;
    engines::EngineReadiness row;
};
[[nodiscard]] nlohmann::ordered_json to_json(const EngineUpdate& update);

// The run's time limits; tests shorten none of them, they bound hangs only.
inline constexpr std::chrono::seconds install_limit{600};
inline constexpr std::chrono::seconds update_limit{300};
inline constexpr std::chrono::seconds version_limit{10};
inline constexpr std::chrono::seconds registry_limit{60};

// What the tool step passes to the cask step, and only there.
struct UpdateContext {
    std::filesystem::path vet_dir;  // "engine-vet" under the agent side's data folder
    quarantine::VerdictCache* cache = nullptr;
};

// Exactly one step with `what` "cli"; never fails.
[[nodiscard]] boost::asio::awaitable<UpdateStep> cli_step(std::optional<engines::CliInfo> cli, shellenv::ShellEnv env,
                                                          const engines::EngineSpec& spec, UpdateContext context);
// The tool's version answer, none when it does not answer.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> cli_version(const engines::EngineSpec& spec,
                                                                            std::filesystem::path program,
                                                                            shellenv::ShellEnv env);

[[nodiscard]] std::optional<engines::Command> install_command(std::span<const engines::Installer> installers,
                                                              engines::CliInstaller kind, const shellenv::ShellEnv& env);
[[nodiscard]] std::vector<std::string> npm_global_install_args(std::string_view package);
[[nodiscard]] std::vector<std::string> with_prefix(std::vector<std::string> args, std::optional<std::string> prefix);
// The text before the first "/lib/node_modules/", none when absent or first.
[[nodiscard]] std::optional<std::string> npm_prefix_of(const std::filesystem::path& path);
// The npm prefix of an installed tool when its lib/node_modules is writable,
// else the person's own "{home}/.local".
[[nodiscard]] std::optional<std::string> npm_update_prefix(const std::filesystem::path& real, std::string_view home);
[[nodiscard]] std::string installer_name(const engines::EngineSpec& spec, engines::CliInstaller kind);

enum class CodexUpdater : std::uint8_t { neither, homebrew, npm };
// How the CLI at `real` was installed; `npm_package` is the row's package.
[[nodiscard]] CodexUpdater codex_updater(const std::filesystem::path& real, std::string_view npm_package);

enum class Wording : bool { here, platform_without_installers };
[[nodiscard]] std::string missing_cli_note(const engines::EngineSpec& spec, Wording wording);
// The environment without HOMEBREW_NO_AUTO_UPDATE, then with it set to 1.
[[nodiscard]] engines::EnvList install_env(engines::EnvList env);
// The last `lines` lines of "{stdout}\n{stderr}" without secret-looking ones,
// joined with " | ".
[[nodiscard]] std::string output_tail(const engines::ProbeOutput::Ran& ran, std::size_t lines = 6);
// The start-up file of the person's login shell, for the PATH note.
[[nodiscard]] std::string_view shell_rc_file(std::string_view shell);

// The Homebrew cask install and upgrade with vetting of the download; only
// where the tool step hands a step to it, which this platform never does.
struct CaskAsk {
    UpdateContext context;
    shellenv::ShellEnv env;
    const engines::EngineSpec* spec = nullptr;
    std::filesystem::path brew;
    std::optional<std::filesystem::path> installed{};
    bool upgrade = false;
    UpdateStep step;
};
[[nodiscard]] boost::asio::awaitable<UpdateStep> brew_cask_step(CaskAsk ask);
[[nodiscard]] std::optional<engines::Command> unpack_command(const std::filesystem::path& archive,
                                                             const std::filesystem::path& scratch);
void clear_stale_scratch(const std::filesystem::path& folder, std::string_view cask);

// A folder removed with everything in it when the value goes; a failed
// removal is ignored.
class Scratch {
public:
    explicit Scratch(std::filesystem::path path) : path_{std::move(path)} {}
    Scratch(Scratch&& other) noexcept : path_{std::exchange(other.path_, {})} {}
    Scratch& operator=(Scratch&&) = delete;
    Scratch(const Scratch&) = delete;
    ~Scratch();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The engine's place in the updating set, held for an update's admission
// and run. Ending it leaves the set and starts a supervisor re-plan.
class Updating {
public:
    // "{label} is already updating — wait for it to finish"
    [[nodiscard]] static std::expected<Updating, std::string> begin(engines::EnginesState& engine_state,
                                                                    framework::App& app, engines::EngineId engine);
    Updating(Updating&& other) noexcept;
    Updating& operator=(Updating&&) = delete;
    Updating(const Updating&) = delete;
    ~Updating();

private:
    Updating(engines::EnginesState& engine_state, framework::App& app, engines::EngineId engine);
    engines::EnginesState* engine_state_;
    framework::App* app_;
    engines::EngineId engine_;
};

[[nodiscard]] std::vector<std::shared_ptr<session::Session>> live_sessions_on(SessionsState& state,
                                                                            engines::EngineId engine);

// Why an update may not start now: live sessions by their anchors (true
// for an item, new task or discussion), then a pending launch.
[[nodiscard]] std::optional<std::string> idle_refusal(const engines::EngineSpec& spec,
                                                      const std::vector<bool>& work_anchored, bool pending);
// The admission checks, then the run; `data_dir` is the program's data
// folder, which holds the adapters and the vetting folder.
[[nodiscard]] boost::asio::awaitable<std::expected<EngineUpdate, std::string>> run(framework::App& app,
                                                                                  std::filesystem::path data_dir,
                                                                                  engines::EngineId engine);
[[nodiscard]] boost::asio::awaitable<std::expected<EngineUpdate, std::string>> run_if_idle(
    framework::App& app, std::filesystem::path data_dir, engines::EngineId engine, std::vector<bool> work_anchored,
    bool pending);
[[nodiscard]] boost::asio::awaitable<std::expected<EngineUpdate, std::string>> run_idle(framework::App& app,
                                                                                       std::filesystem::path data_dir,
                                                                                       engines::EngineId engine);

enum class EnsureNode : bool { no, yes };
[[nodiscard]] boost::asio::awaitable<UpdateStep> adapter_step_with(std::filesystem::path data_dir,
                                                                   engines::EngineReadiness row,
                                                                   shellenv::ShellEnv env, EnsureNode ensure_node);
[[nodiscard]] std::optional<std::string> bundled_note(const engines::EngineSpec& spec,
                                                      const std::filesystem::path& adapter_dir);

// Once per run at start-up: refreshes the rows and re-checks the engines
// that take part (none on this platform).
[[nodiscard]] boost::asio::awaitable<void> repair_at_launch(framework::App& app);
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> repair(shellenv::ShellEnv env,
                                                                        const engines::EngineSpec& spec,
                                                                        quarantine::VerdictCache& cache);
struct Settled {
    std::size_t total = 0;
    std::size_t passed = 0;
    std::size_t approved = 0;
    friend bool operator==(const Settled&, const Settled&) = default;
};
[[nodiscard]] boost::asio::awaitable<Settled> settle_root(std::filesystem::path root, std::string team,
                                                          shellenv::ShellEnv env, quarantine::VerdictCache& cache);
[[nodiscard]] std::optional<std::filesystem::path> installed_root(const shellenv::ShellEnv& env,
                                                                  const engines::EngineSpec& spec);
[[nodiscard]] std::vector<std::filesystem::path> upgrade_leftovers(const std::filesystem::path& folder);
[[nodiscard]] std::size_t purge_leftovers(const std::filesystem::path& folder);

}  // namespace corvane::agents::upgrade
