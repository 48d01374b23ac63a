#pragma once

// Sibling states and start-up services of the agent side that other
// subsystems own. Each is the least that start-up needs: it registers, runs
// or sweeps nothing yet.
// TODO(owners): resource protection, disk care, housekeeping,
// the MCP broker registry, local secrets, browser tools, the supervisor,
// engine sign-in scripts, token set-up, the Google helper and Gemini's data
// folder replace these with their own modules.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::agents {

namespace supervisor {
// Why a session or the agent side stopped: a snake_case word and an
// optional number.
struct StopReason {
    std::string word;
    std::optional<std::uint64_t> value;
    friend bool operator==(const StopReason&, const StopReason&) = default;
};
}  // namespace supervisor

namespace personal_jobs {
using Scope = std::string;
}  // namespace personal_jobs

namespace quarantine {
using FileKey = std::string;
using Verdict = std::string;
}  // namespace quarantine

namespace engine_step {
// The tool sets offered to running engine steps.
struct StepTools {};
}  // namespace engine_step

namespace broker {
struct BrokerState {
    explicit BrokerState(std::filesystem::path data_dir_in) : data_dir{std::move(data_dir_in)} {}
    std::filesystem::path data_dir;
};
}  // namespace broker

namespace local_secrets {
struct SecretsState {
    explicit SecretsState(std::filesystem::path root_in) : root{std::move(root_in)} {}
    // Leftover secret folders removed.
    [[nodiscard]] std::uint64_t sweep() { return 0; }
    std::filesystem::path root;
};
}  // namespace local_secrets

namespace browser_tools {
struct BrowserToolsState {
    explicit BrowserToolsState(std::filesystem::path sites_in) : sites{std::move(sites_in)} {}
    std::filesystem::path sites;
};
}  // namespace browser_tools

namespace login {
// Removes stale sign-in scripts of an earlier run.
inline void clear_scripts(const std::filesystem::path& data_dir) { static_cast<void>(data_dir); }
}  // namespace login

namespace login_remote {
// The engine rows were published: a remote sign-in of a headless computer
// reports its progress.
template <typename App>
void on_emit(App& app) {
    static_cast<void>(app);
}
}  // namespace login_remote

namespace claude_token {
// Removes leftover token set-up folders under "agents/token-setup".
inline void sweep_setup_dirs(const std::filesystem::path& data_dir) { static_cast<void>(data_dir); }
}  // namespace claude_token

namespace housekeeping {
// Keeps a copy of an index that did not load and holds the orphan clean-up.
template <typename Status>
void note_index_load(const std::filesystem::path& data_dir, Status status) {
    static_cast<void>(data_dir);
    static_cast<void>(status);
}
// One clean-up pass; blocking. The flag it answers means nothing to the
// daily pass.
template <typename App>
bool run(App& app) {
    static_cast<void>(app);
    return false;
}
}  // namespace housekeeping

namespace resources {
namespace bridge {
// Reads the local resource settings, logs the mode, creates the enforcer.
template <typename App>
void init(App& app, const std::filesystem::path& data_dir) {
    static_cast<void>(app);
    static_cast<void>(data_dir);
}
}  // namespace bridge
namespace linux_platform {
inline void configure(std::string_view identifier, const std::filesystem::path& data_dir) {
    static_cast<void>(identifier);
    static_cast<void>(data_dir);
}
}  // namespace linux_platform
namespace runner {
template <typename App>
void init(App& app, const std::filesystem::path& data_dir) {
    static_cast<void>(app);
    static_cast<void>(data_dir);
}
}  // namespace runner
}  // namespace resources

namespace disk {
// Starts the free-space watch loop.
template <typename App>
void init(App& app, const std::filesystem::path& data_dir) {
    static_cast<void>(app);
    static_cast<void>(data_dir);
}
}  // namespace disk

namespace inbox {
// One piece of platform work for a session.
struct Deliverable {
    std::string sid;
    std::uint64_t id = 0;
    std::uint64_t ownership_epoch = 0;
    std::optional<std::string> attempt;
    friend bool operator==(const Deliverable&, const Deliverable&) = default;
};
}  // namespace inbox

// Stop paths: what the quit and a sign-in change tell the supervisor and
// the broker. The stand-ins hold no parked asks, no per-user state and no
// grants.
namespace supervisor {
// Empties the parked asks and returns them.
template <typename App>
[[nodiscard]] std::vector<inbox::Deliverable> drain_parked(App& app) {
    static_cast<void>(app);
    return {};
}
// Clears the signed-out mark.
template <typename App>
void on_sign_in(App& app) {
    static_cast<void>(app);
}
// Marks the supervisor signed out and clears its per-user state.
template <typename App>
void on_sign_out(App& app) {
    static_cast<void>(app);
}
}  // namespace supervisor
namespace broker {
// Revokes every grant of the MCP broker.
template <typename App>
void revoke_all(App& app) {
    static_cast<void>(app);
}
}  // namespace broker

namespace supervisor {
// Registers the supervisor state and starts its replan loop.
template <typename App>
void init(App& app) {
    static_cast<void>(app);
}
// The engine rows changed: the supervisor replans with them.
template <typename App>
void on_readiness_changed(App& app) {
    static_cast<void>(app);
}
// Drops the agent's hand-off mark and the refusal the hand-off caused.
template <typename App>
void finish_handoff(App& app, std::uint64_t agent) {
    static_cast<void>(app);
    static_cast<void>(agent);
}
}  // namespace supervisor

namespace google {
// Stale Google account key files removed.
[[nodiscard]] inline std::uint64_t sweep_keys(const std::filesystem::path& data_dir) {
    static_cast<void>(data_dir);
    return 0;
}
}  // namespace google

namespace gemini_use {
// The data folder, set once by start-up.
class DataDir {
public:
    void set_once(const std::filesystem::path& path) {
        std::lock_guard lock{mutex_};
        if (!path_) path_ = path;
    }
    [[nodiscard]] std::optional<std::filesystem::path> get() const {
        std::lock_guard lock{mutex_};
        return path_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;  // guarded by mutex_
};
[[nodiscard]] inline DataDir& data_dir() {
    static DataDir dir;
    return dir;
}
// A Gemini session's turn refused for capacity, with the error's texts:
// records the plan pause they name. Records nothing yet.
inline void session_refused(const std::vector<std::string>& texts) { static_cast<void>(texts); }
}  // namespace gemini_use

inline constexpr bool siblings_are_stand_ins = true;

}  // namespace corvane::agents

// Stop paths: the headless GitHub job and repository copies that the quit
// cancels; the stand-ins run none.
namespace corvane::headless::github {
inline void cancel() {}
inline constexpr bool cancel_is_stand_in = true;
}  // namespace corvane::headless::github
namespace corvane::headless::clone {
inline void cancel() {}
inline constexpr bool cancel_is_stand_in = true;
}  // namespace corvane::headless::clone
