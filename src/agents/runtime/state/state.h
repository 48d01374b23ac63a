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
#include "agents/runtime/inventory/inventory.h"
#include "agents/recovery/journal/journal.h"
#include "agents/signin/login/logins.h"
#include "rt/locked.h"
#include "agents/engines/options/options.h"
#include "agents/inbox/outbox.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos_state.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/login_shell.h"
#include "agents/runtime/state/siblings.h"
#include "rt/mutex.h"
#include "rt/save_behind.h"

namespace corvane::rt {
class Clock;
class Runtime;
}

namespace corvane::agents::options {
class OptionsState;
}

namespace corvane::agents {

class SessionsState;

using rt::Locked;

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

    // Writes what the learned options' file has left at the stop, after the
    // session list.
    void flush_saves(options::OptionsState& learned);
    std::atomic<bool> stopping{false};

private:
    const std::filesystem::path data_dir_;
    const std::filesystem::path home_;
    const bool release_app_;
    rt::Clock* clock_;
    bool headless_;
};

}  // namespace corvane::agents
