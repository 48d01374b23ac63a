#pragma once

// RefreshState is the one shared state of the durable input queue and of
// the context refresh engine, registered with the application, and what
// reads the queue alone. Lock order, across the agent side: the live-session
// table, a session's own lock, the store lock, the queue-health lock. Every
// other member's lock is a leaf, held for a few statements. Nothing here
// holds a lock across a platform exchange, a session close or another wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/queue/refresh_store/refresh_store.h"
#include "rt/locked.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/semaphore.h"

namespace corvane::agents::session {
class Session;
struct SessionSummary;
}
namespace corvane::agents::launch {
class Permit;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Clock;
}
namespace corvane::agents::journal {
struct Index;
struct IndexEntry;
}

namespace corvane::agents::context_refresh {

using SessionPtr = std::shared_ptr<session::Session>;
using Flag = std::shared_ptr<std::atomic<bool>>;
// An open operation's id and its successor's session id.
using OperationPair = std::pair<std::string, std::string>;

// What a successor's start carries: a private copy of its operation, and the
// promotion flag of its target session, which the hand-over sets once the
// successor is the agent's conversation and an invalidation clears. While
// it is false the successor's sink treats it as standby.
struct Launch {
    refresh_store::Operation operation;
    Flag activated = std::make_shared<std::atomic<bool>>(false);
};

// In memory only, read and written by the recovery tick. Times are whole
// Unix seconds.
struct QueueHealth {
    std::optional<std::int64_t> held_since;
    std::optional<std::int64_t> retried_at;
    bool banner_shown = false;
    std::optional<std::string> last_notice;
    friend bool operator==(const QueueHealth&, const QueueHealth&) = default;
};

inline constexpr std::size_t startup_permits = 2;
// How a stop path takes the store lock: waiting, or (the emergency stop,
// which must never wait) only when it is free that instant.
enum class Lock : std::uint8_t { wait, when_free };
// Which open operations a stop cancels: all, or only the context refreshes
// (an update exit leaves interrupted recovery for the restarted program).
enum class Cancelled : std::uint8_t { all, refreshes };
// The running-task key of the cancelled-input settlement.
inline constexpr std::string_view settlement_task = "cancelled-input-settlement";

class RefreshState {
public:
    RefreshState() = default;
    explicit RefreshState(refresh_store::Store store) : store_{std::move(store)} {}
    // Takes over a state that nothing shares yet, as start-up hands over the
    // queue it loaded; with none, an empty state. `clock` gives the queue's
    // times and must outlive the state.
    RefreshState(std::unique_ptr<RefreshState> loaded, rt::Clock& clock);
    // Never fails: a missing file gives an empty queue, an unusable one an
    // empty queue that refuses every change for the whole run.
    [[nodiscard]] static std::unique_ptr<RefreshState> load(const std::filesystem::path& path,
                                                            durable::FileOps& ops = durable::system_ops(),
                                                            std::uint64_t limit = refresh_store::default_limit);

    // The clock start-up registered the state with; the system clock for a
    // state built without one (a loaded queue before start-up takes it over).
    [[nodiscard]] rt::Clock& clock() const;

    // The queue's lock, held for one operation and across its file write:
    // call it on the blocking pool, not on a runtime worker or the GUI thread
    // (the agent side's start-up excepted). Inside it take no live-session
    // table and no session lock.
    template <typename F>
    auto with_store(F&& action) {
        std::lock_guard lock{store_mutex_};
        const WakeOnEntry wake{*this};
        return action(store_);
    }
    // Runs `action` only when the lock is free this instant; false, having
    // run nothing, otherwise. For the emergency stop, which must never wait.
    template <typename F>
    bool try_with_store(F&& action) {
        std::unique_lock lock{store_mutex_, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        action(store_);
        return true;
    }

    // The queue's holds of requests kept elsewhere and its open fetches,
    // behind their own lock: noted from any thread without the queue's.
    [[nodiscard]] refresh_store::Claims& claims() const { return store_.claims(); }

    // Queue health, after the store lock when both are taken.
    template <typename F>
    auto with_health(F&& action) {
        std::lock_guard lock{health_mutex_};
        return action(health_);
    }

    // Successor sessions started for a refresh or a recovery and not yet
    // promoted into the live-session table, by target session id. Taken
    // after the live table's lock when both are held.
    [[nodiscard]] std::vector<SessionPtr> successors() const;
    [[nodiscard]] std::map<std::string, SessionPtr> held() const;
    // The same table as the staged-session registry the selections walk.
    [[nodiscard]] const rt::Locked<std::map<std::string, SessionPtr>>& staged() const { return successors_; }
    [[nodiscard]] SessionPtr held(const std::string& sid) const;
    void add_successor(const std::string& sid, SessionPtr session);
    // Out of the table; null when none was held.
    [[nodiscard]] SessionPtr take_held(const std::string& sid);

    // Running tasks, by operation id (and settlement_task): a starter runs
    // its task only when begin_task answered true, and the task calls
    // end_task as it ends, so one operation never has two passes at once.
    [[nodiscard]] bool begin_task(const std::string& key);
    void end_task(const std::string& key);
    [[nodiscard]] bool task_running(const std::string& key) const;

    // The promotion flag of a target session, created false when missing.
    [[nodiscard]] Flag promotion_flag(const std::string& target_sid);
    [[nodiscard]] Flag find_promotion_flag(const std::string& target_sid) const;

    // Operations an ownership, lifecycle, folder or binding change made
    // invalid; kept until the program ends.
    [[nodiscard]] bool is_invalidated(const std::string& operation) const;
    // Marks the operations invalid and their flags false (both in force even
    // when the queue refuses the change), then moves them to "cancelling"
    // with `retry_at` 0 in one write. The queue's sentence on refusal.
    // With Lock::when_free a taken store lock leaves the queue unchanged and
    // answers success.
    [[nodiscard]] refresh_store::Result<> invalidate(const std::vector<OperationPair>& pairs, Lock lock = Lock::wait);

    // One switch at a time, held across the final checkpoint and the
    // promotion exchange.
    [[nodiscard]] rt::AsyncMutex& switch_lock() { return switch_lock_; }
    // At most two successor or replacement sessions starting at a time.
    [[nodiscard]] rt::Semaphore& startup() { return startup_; }
    // True while a switch holds the switch lock; an inbox poll that starts
    // meanwhile does nothing.
    [[nodiscard]] bool switching() const { return switching_.load(); }
    void set_switching(bool on) { switching_.store(on); }

    // Restart recovery's pass, which a refresh pass asks for when the queue
    // says its operation is now recovery's to finish: synchronous, it may
    // write files. Set by start-up, before the state is shared: restart
    // recovery sits above the refresh engine.
    using RecoveryPass = std::function<void(framework::App&)>;
    void set_recovery_pass(RecoveryPass pass) { recovery_pass_ = std::move(pass); }
    [[nodiscard]] const RecoveryPass& recovery_pass() const { return recovery_pass_; }

    // What a refresh pass asks of the launch side, which sits above the
    // refresh engine: the successor's start (the successor, running, or the
    // refusal; `permit` is the agent's reservation the pass holds, lent to
    // the start) and its switch-time check (success or the first refusal).
    // Set when the agent side's states are registered, before the state is
    // shared.
    struct SuccessorHooks {
        std::function<boost::asio::awaitable<std::expected<SessionPtr, std::string>>(
            Launch, framework::App&, session::SessionSummary, launch::Permit&)>
            start;
        std::function<boost::asio::awaitable<std::expected<void, std::string>>(framework::App&, SessionPtr)> ready;
    };
    void set_successor_hooks(SuccessorHooks hooks) { successor_hooks_ = std::move(hooks); }
    [[nodiscard]] const SuccessorHooks& successor_hooks() const { return successor_hooks_; }

    // A periodic task with nothing that could be due waits here, on its own
    // notifier, instead of waking on its timer. `idle` is asked once the
    // task counts as waiting, so a change made meanwhile still wakes it. A
    // change through with_store that leaves an entry in the queue, a new
    // successor and wake_parked (a new live session) end the wait; a task
    // that finds the side still idle waits again.
    [[nodiscard]] boost::asio::awaitable<void> park_while(std::function<bool()> idle);
    void wake_parked();
    // How many tasks wait in park_while now.
    [[nodiscard]] std::size_t parked() const { return parking_->count.load(); }

    RefreshState(const RefreshState&) = delete;
    RefreshState& operator=(const RefreshState&) = delete;
    // Parked tasks end with operation_aborted.
    ~RefreshState();

private:
    // Shared with the parked tasks, which may end after the state.
    struct Parking {
        std::mutex mutex;
        bool closed = false;                   // guarded by mutex
        std::list<rt::Notify> waiting;         // guarded by mutex
        std::atomic<std::size_t> count{0};
    };
    // Wakes the parked tasks when the change left the queue an entry.
    struct WakeOnEntry {
        RefreshState& state;
        explicit WakeOnEntry(RefreshState& s) : state{s} {}
        WakeOnEntry(const WakeOnEntry&) = delete;
        WakeOnEntry& operator=(const WakeOnEntry&) = delete;
        ~WakeOnEntry() {
            if (state.parking_->count.load() == 0) return;
            const auto& data = state.store_.data();
            if (!data.inputs.empty() || !data.operations.empty()) state.wake_parked();
        }
    };
    std::mutex store_mutex_;
    refresh_store::Store store_;  // guarded by store_mutex_
    std::mutex health_mutex_;
    QueueHealth health_;  // guarded by health_mutex_
    rt::Locked<std::map<std::string, SessionPtr>> successors_;
    mutable std::mutex tasks_mutex_;
    std::set<std::string> tasks_;  // guarded by tasks_mutex_
    mutable std::mutex flags_mutex_;
    std::map<std::string, Flag> flags_;  // guarded by flags_mutex_
    mutable std::mutex invalidated_mutex_;
    std::set<std::string> invalidated_;  // guarded by invalidated_mutex_
    rt::AsyncMutex switch_lock_;
    rt::Semaphore startup_{startup_permits};
    std::atomic<bool> switching_{false};
    std::shared_ptr<Parking> parking_ = std::make_shared<Parking>();
    RecoveryPass recovery_pass_;  // fixed before the state is shared
    SuccessorHooks successor_hooks_;  // fixed before the state is shared
    rt::Clock* clock_ = nullptr;  // fixed before the state is shared
};

// ---- Over the queue alone.

inline constexpr std::uint64_t open_threshold = 250'000;
inline constexpr std::uint64_t handoff_threshold = 300'000;
// Whether a usage report's `used` is a JSON integer of at least `floor`;
// fractions and negative numbers never count.
[[nodiscard]] bool used_at_least(const std::optional<nlohmann::ordered_json>& usage, std::uint64_t floor);

// A session counts as live for the queue's pruning while its row is neither
// exited nor failed. One lost on restart does not: start-up's classification
// takes its open inputs before the first pruning, and pruning never drops
// an open input, the settled inputs of a session that still holds one, nor
// what the queue's open operations and kept inputs name.
[[nodiscard]] bool is_live_entry(const journal::IndexEntry& entry);
[[nodiscard]] refresh_store::Sids live_sessions(const journal::Index& index,
                                                const std::optional<std::string>& extra = std::nullopt);
// Start-up: completed refreshes whose successor was lost on restart become
// promoted again, so the engine brings the successor back. Rewrites the
// queue even when nothing changed; a refusal is dropped.
void recover_lost(RefreshState& state, const journal::Index& index);

// The row a session summary shows for one operation, or none.
[[nodiscard]] std::optional<nlohmann::ordered_json> operation_snapshot(const refresh_store::Operation& operation,
                                                                       std::string_view sid);
// The rows of every session the queue names, from its newest operation
// naming it; null where that operation shows no row. The caller holds the
// store lock.
[[nodiscard]] std::map<std::string, nlohmann::ordered_json> snapshot_rows(const refresh_store::Store& store);
[[nodiscard]] std::optional<nlohmann::ordered_json> snapshot(RefreshState& state, const std::string& sid);
// The newest session that took `sid` over through a promoted or complete
// refresh, link by link from the oldest matching operation; `sid` itself
// when none did. Takes the store lock: call it on the blocking pool.
[[nodiscard]] std::string successor(RefreshState& state, const std::string& sid);
// Whether an open operation has `sid` as its source or target.
[[nodiscard]] bool holds_sid(RefreshState& state, const std::string& sid);

// More than two cancelled refresh operations of `source_sid` in the list.
[[nodiscard]] bool abandon_preparation(const std::vector<refresh_store::Operation>& operations,
                                       std::string_view source_sid);
// The reason, with " (cause)" when the trimmed cause is not blank.
[[nodiscard]] std::string abandon_reason(std::string_view reason, const std::optional<std::string>& cause);

inline constexpr std::string_view no_cancellation_receipt =
    "The interrupted handoff has no authoritative cancellation receipt.";
// A restart's cancellation: true when the platform had promoted the
// operation (now promoted here too), false when it was cancelled, else the
// error text. The caller holds the store lock.
[[nodiscard]] std::expected<bool, std::string> record_restart_cancellation(
    refresh_store::Store& store, const refresh_store::Operation& operation,
    const std::optional<nlohmann::ordered_json>& reply);

// The `phase` word of a platform reply, when it has one.
[[nodiscard]] std::optional<std::string> reply_phase(const nlohmann::ordered_json& reply);

}  // namespace corvane::agents::context_refresh
