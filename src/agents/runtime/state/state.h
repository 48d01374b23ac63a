#pragma once

// The agent side's one state object. Start-up builds and registers it; from
// then on every agent-facing part fetches it by type from the application.
// Each collection sits behind its own lock; a lock is held only for
// in-memory work and never across a wait.
// An exception escaping a locked section ends the program.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/capacity/capacity.h"
#include "agents/queue/refresh/context_refresh.h"
#include "agents/engines/readiness.h"
#include "agents/engines/gate/gate.h"
#include "agents/inbox/failing.h"
#include "agents/inbox/poll_gate.h"
#include "agents/runtime/inventory/inventory.h"
#include "agents/recovery/journal/journal.h"
#include "agents/signin/login/login.h"
#include "rt/locked.h"
#include "agents/engines/options/options.h"
#include "agents/inbox/outbox.h"
#include "agents/lanes/records/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/quarantine.h"
#include "agents/disk/repos.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/shellenv.h"
#include "agents/runtime/state/siblings.h"
#include "rt/mutex.h"
#include "rt/save_behind.h"
#include "rt/semaphore.h"

namespace corvane::rt {
class Clock;
class Runtime;
}

namespace corvane::agents {

class SessionsState;

using rt::Locked;

// (engine wire name, account id)
using AccountKey = std::pair<std::string, std::string>;

// A worker session's link to its parent agent, from an index entry.
struct WorkerLink {
    std::uint64_t parent = 0;
    std::uint32_t index = 0;
    std::uint64_t parent_epoch = 0;
    friend bool operator==(const WorkerLink&, const WorkerLink&) = default;
};

// The value as a non-negative JSON integer, if it is one.
[[nodiscard]] std::optional<std::uint64_t> unsigned_of(const nlohmann::ordered_json& value);

[[nodiscard]] std::optional<WorkerLink> worker_entry(const journal::IndexEntry& entry);
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> canonical_dir(const std::filesystem::path& path);

// The heartbeat reply's "agents_max": a non-negative integer capped at 128,
// else 0.
[[nodiscard]] std::uint64_t agents_max_of(const nlohmann::ordered_json& reply);

// A summary the sign-out close holds for the next inbox flush, tagged with
// the sign-in that ended: a flush posts only those of its own sign-in, so
// one person's session reports never go out under the next person's.
struct SignInTag {
    std::string api_base;
    std::optional<std::uint64_t> user_id;
    friend bool operator==(const SignInTag&, const SignInTag&) = default;
};
struct HeldSummary {
    SignInTag sign_in;
    session::SessionSummary summary;
};

// What start-up loaded, handed to the state once.
struct Stores {
    std::filesystem::path data_dir{};
    std::filesystem::path home{};
    bool release_app = false;
    journal::Index index{};
    repos::Repos repos{};
    profiles::Profiles profiles{};
    options::Options options{};
    options::Catalogs catalogs{};
    capacity::Ledger ledger{};
    std::unique_ptr<context_refresh::RefreshState> refresh{};
    outbox::Outbox outbox{};
    std::vector<session::SessionSummary> lost_summaries{};
};

struct StateDeps {
    rt::Runtime* runtime = nullptr;
    // The login-shell capture; blocking. Default: shellenv::capture.
    std::function<shellenv::ShellEnv()> capture{};
    // Time of the sign-in deadlines, the gate and the periodic tasks; the
    // system clock when none. Outlives the state.
    rt::Clock* clock = nullptr;
    // Whether the program runs headless; none reads this process's flags.
    std::optional<bool> headless{};
    // The file operations of the private lanes' receipt files; the
    // process's own when null. Outlives the state.
    durable::FileOps* lane_ops = nullptr;
};

class AgentsState {
public:
    AgentsState(Stores stores, StateDeps deps);
    AgentsState(const AgentsState&) = delete;
    AgentsState& operator=(const AgentsState&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }
    [[nodiscard]] bool release_app() const { return release_app_; }
    // Start attempts: an agent needs Full permission on a headless computer.
    [[nodiscard]] bool headless() const { return headless_; }

    // A copy of the login-shell environment, captured on first use by one
    // caller while later callers wait; a failed capture gives the degraded
    // fallback, and nothing tries again.
    [[nodiscard]] boost::asio::awaitable<shellenv::ShellEnv> shellenv();

    [[nodiscard]] std::optional<supervisor::StopReason> exit_reason() const { return exit_reason_store.copy(); }

    // Engine sign-in bookkeeping, one slot per engine. Lock order:
    // login_watch, login_children, login_states. Children are released, not
    // killed, except by kill_login_children.
    [[nodiscard]] std::uint64_t login_begin(engines::EngineId engine);
    [[nodiscard]] bool login_is_live(engines::EngineId engine) const;
    [[nodiscard]] bool login_is_mine(engines::EngineId engine, std::uint64_t generation) const;
    void login_end(engines::EngineId engine, std::uint64_t generation);
    [[nodiscard]] std::optional<login::LoginState> login_state_of(engines::EngineId engine) const;
    void set_login_state(engines::EngineId engine, std::optional<login::LoginState> state);
    void register_login_child(engines::EngineId engine, login::LoginChild child);
    // Only while `generation` is the engine's current attempt; otherwise the
    // child is released unregistered.
    [[nodiscard]] bool register_current_login_child(engines::EngineId engine, std::uint64_t generation,
                                                    login::LoginChild child);
    [[nodiscard]] std::optional<login::LoginChild> take_login_child(engines::EngineId engine);
    // Ends the attempt and writes its last state in one step, only while it
    // is current.
    bool finish_current_login(engines::EngineId engine, std::uint64_t generation,
                              std::optional<login::LoginState> state);
    // Whatever the attempt; the caller kills the returned child.
    [[nodiscard]] std::optional<login::LoginChild> cancel_login(engines::EngineId engine);
    // Ends every sign-in: states cleared, children killed outside the locks.
    void kill_login_children();

    // Holds new turns while a quit waits for working agents; releasing a
    // hold that was set re-drives every session. Any thread.
    void set_quit_hold(bool hold, SessionsState& sessions);

    // Collections (each behind its own lock).
    // The private lanes: the receipt stores' lock and the lanes starting.
    personal_jobs::State lanes;
    // One private-jobs pass at a time: a poll takes its permit or skips it.
    rt::Semaphore private_pass{1};
    Locked<std::vector<engines::EngineReadiness>> engines;
    gate::Gate gate;
    // Claims of the platform's report requests.
    Locked<inventory::Asks> report_asks;
    std::unique_ptr<context_refresh::RefreshState> refresh;
    Locked<repos::Repos> repos;
    Locked<profiles::Profiles> profiles;
    Locked<options::Options> options;
    Locked<options::Catalogs> catalogs;
    Locked<std::map<AccountKey, std::map<std::string, nlohmann::ordered_json>>> limits;
    Locked<capacity::Ledger> ledger;
    Locked<std::map<AccountKey, std::int64_t>> limits_read_at;
    Locked<std::map<AccountKey, std::pair<nlohmann::ordered_json, std::int64_t>>> probes;
    Locked<std::map<AccountKey, std::pair<std::string, std::int64_t>>> probe_errors;
    Locked<std::map<engines::EngineId, login::LoginWatch>> login_watch;
    Locked<std::map<engines::EngineId, login::LoginState>> login_states;
    Locked<std::map<engines::EngineId, login::LoginChild>> login_children;
    Locked<std::set<engines::EngineId>> updating;
    quarantine::VerdictCache verdicts;
    Locked<std::vector<session::SessionSummary>> lost_summaries;
    // Stop paths: the final summaries of a sign-out's sessions.
    Locked<std::vector<HeldSummary>> signed_out_summaries;
    Locked<outbox::Outbox> outbox;
    // The files of the learned options, the folders and the accounts, saved
    // behind the runtime worker that changes them; `flush_saves` writes what
    // is left at the stop.
    rt::SaveBehind options_saves;
    rt::SaveBehind repos_saves;
    rt::SaveBehind profiles_saves;
    void flush_saves();
    rt::AsyncMutex inbox_poll_lock;
    rt::AsyncMutex engines_refresh;
    rt::AsyncMutex capacity_lock;
    std::mutex capacity_sync;
    rt::AsyncMutex flush_lock;
    std::atomic<std::uint64_t> agents_max{0};
    Locked<std::optional<supervisor::StopReason>> exit_reason_store;
    std::atomic<bool> stopping{false};
    std::atomic<bool> quit_hold{false};
    std::atomic<bool> app_update_requeue{false};
    inbox::PollGate poll_gate;
    // The inbox marker of the last good beat.
    std::atomic<std::uint64_t> last_inbox_marker{0};
    // Desktop calls whose last outcome failed, logged once per run.
    inbox::FailingSet failing_calls;
    // Result shares ("kind:sid") whose last post failed.
    inbox::FailingSet failing_shares;

private:
    const std::filesystem::path data_dir_;
    const std::filesystem::path home_;
    const bool release_app_;
    StateDeps deps_;
    rt::Clock* clock_;
    bool headless_;

    std::atomic<std::uint64_t> next_generation_{1};

    std::mutex shellenv_mutex_;
    std::optional<shellenv::ShellEnv> shellenv_;  // guarded by shellenv_mutex_
    rt::AsyncMutex shellenv_init_;
};

}  // namespace corvane::agents
