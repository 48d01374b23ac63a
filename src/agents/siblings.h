#pragma once

// Sibling states and start-up services of the agent side that other
// subsystems own. Each is the least that start-up needs: it registers, runs
// or sweeps nothing yet.
// TODO(owners): resource protection, disk care, housekeeping,
// the MCP broker registry, browser tools, the supervisor and the Google
// helper replace these with their own modules.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/local_secrets_tools.h"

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

namespace broker {
struct BrokerState {
    explicit BrokerState(std::filesystem::path data_dir_in) : data_dir{std::move(data_dir_in)} {}
    // Forgets an engine step's handle and its grants.
    void drop_step(const std::string& key) { static_cast<void>(key); }
    std::filesystem::path data_dir;
};
}  // namespace broker

namespace browser_tools {
struct BrowserToolsState {
    explicit BrowserToolsState(std::filesystem::path sites_in) : sites{std::move(sites_in)} {}
    std::filesystem::path sites;
};
}  // namespace browser_tools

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

namespace session {
struct TurnOrigin;
}

namespace inbox {
// One ask of the platform's inbox for one session.
struct Deliverable {
    std::string sid;
    std::uint64_t id = 0;
    std::uint64_t ownership_epoch = 0;
    std::optional<std::string> attempt;
    std::string prompt{};
    std::optional<std::uint64_t> action{};
    std::optional<std::string> recovery_token{};
    std::optional<std::string> recovery_stamp{};
    std::optional<std::uint64_t> steer_fallback{};
    bool critical = false;

    [[nodiscard]] bool is_continuation() const { return recovery_token || recovery_stamp; }
    // The turn's origin, or why an incomplete recovery continuation has
    // none (defined with the inbox poll).
    [[nodiscard]] std::expected<session::TurnOrigin, std::string> origin() const;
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
// Revokes every grant of the MCP broker. Until the broker lands there are
// no grants, but the secrets fetched for them go all the same.
template <typename App>
void revoke_all(App& app) {
    if (auto* secrets = app.template try_state<local_secrets::SecretsState>()) static_cast<void>(secrets->end_all());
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
// Marks the agent as handing `sid` over, so that its planning waits.
template <typename App>
void begin_handoff(App& app, std::uint64_t agent, const std::string& sid) {
    static_cast<void>(app);
    static_cast<void>(agent);
    static_cast<void>(sid);
}
// Drops the agent's hand-off mark and the refusal the hand-off caused.
template <typename App>
void finish_handoff(App& app, std::uint64_t agent) {
    static_cast<void>(app);
    static_cast<void>(agent);
}
// Releases the agents refused because an account they used was made
// isolated (a long-lived token was stored for it).
template <typename App>
void release_signed_out_naming(App& app, std::string_view engine, std::string_view account) {
    static_cast<void>(app);
    static_cast<void>(engine);
    static_cast<void>(account);
}
}  // namespace supervisor

namespace google {
// Stale Google account key files removed.
[[nodiscard]] inline std::uint64_t sweep_keys(const std::filesystem::path& data_dir) {
    static_cast<void>(data_dir);
    return 0;
}
}  // namespace google

inline constexpr bool siblings_are_stand_ins = true;

}  // namespace corvane::agents

// Stop paths: the headless GitHub job that the quit cancels; the stand-in
// runs none. (Repository copies stop through headless/clone/flight.h.)
namespace corvane::headless::github {
inline void cancel() {}
inline constexpr bool cancel_is_stand_in = true;
}  // namespace corvane::headless::github
