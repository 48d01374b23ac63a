#pragma once

// The resource runner: its state, the round it runs every two seconds,
// the host through which it stops, restarts and holds sessions, and the
// services it answers to launches, the session sink and the supervisor.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/resources/governor/governor.h"
#include "agents/resources/limits.h"
#include "agents/resources/model/mod.h"
#include "agents/resources/recovery_rules/recovery_rules.h"
#include "agents/resources/report.h"
#include "rt/save_behind.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Runtime;
}
namespace corvane::agents::session {
struct SessionSummary;
}
namespace corvane::agents::journal {
struct IndexEntry;
}

namespace corvane::agents::resources::runner {

inline constexpr std::string_view log_target = "corvane::agents::resources::runner";

// The agent id of an "agent:" key: unsigned decimal, one leading plus
// allowed; none for any other key.
[[nodiscard]] std::optional<std::uint64_t> agent_of(std::string_view key);

struct Recovery {
    std::string sid{};  // the stopped session
    bool restarted = false;  // its successor took the recovery prompt
    friend bool operator==(const Recovery&, const Recovery&) = default;
};

struct Holds {
    std::set<std::string> recovering{};
    std::set<std::string> parked{};
    friend bool operator==(const Holds&, const Holds&) = default;
};

// The admission the last round published; reason 255 for none.
struct AdmissionPair {
    bool open = true;
    std::uint8_t reason = governor::no_reason;
    friend bool operator==(const AdmissionPair&, const AdmissionPair&) = default;
};

struct StartCheck {
    std::optional<std::string> refusal{};
    bool ended_recovery = false;  // a person's start ended the key's recovery turn
};

// Everything the runner remembers. Every operation but load_with runs with
// the ResourcesState mutex held; none waits.
struct Wiring {
    GovernorLimits limits{};
    governor::GovernorState governor{};
    std::optional<Signals> last_signals{};
    recovery_rules::History history{};
    std::optional<std::filesystem::path> state_path{};
    Capabilities capabilities{};
    std::map<std::string, Recovery> recoveries{};
    std::uint64_t orphans = 0;
    std::map<std::string, std::optional<std::uint64_t>> outside_names{};
    AdmissionPair admission{};
    bool parking = false;
    // The state's saver, once the state holds this; until then a save writes
    // at once.
    rt::SaveBehind* saves = nullptr;

    // Loads the history, ends every recovery turn of the last run and,
    // with parking off, lifts its parks; saves when that changed anything.
    [[nodiscard]] static Wiring load_with(GovernorLimits limits, Capabilities capabilities,
                                          std::optional<std::filesystem::path> state_path, bool parking);
    // Logs a failure and keeps the history in memory. On a runtime worker
    // the write is queued behind the change.
    void save();
    void save_now();
    [[nodiscard]] bool watches() const;
    [[nodiscard]] bool acts() const;
    [[nodiscard]] StartCheck may_start(const std::string& key, bool automatic);
    [[nodiscard]] bool clear_park(const std::string& key, std::uint64_t at);
    [[nodiscard]] std::optional<recovery_rules::Quarantine> quarantine(const std::string& key) const;
    [[nodiscard]] std::vector<std::uint64_t> quarantined_agents() const;
    [[nodiscard]] std::vector<ParkSnapshot> parks() const;
    [[nodiscard]] Holds holds() const;
    void end_recovery(const std::string& key);
    // True when the recovery ended because the successor did not take its
    // prompt.
    [[nodiscard]] bool restarted(const std::string& key, bool took);
    [[nodiscard]] std::vector<std::string> outside_unnamed() const;
    void outside_named(const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& pairs);
};

struct Restarted {
    std::string new_sid{};
    bool prompted = false;  // the new session took the recovery prompt
    friend bool operator==(const Restarted&, const Restarted&) = default;
};

// Continues the stopped session `sid` and offers it `prompt` as its first
// input. Set by start-up: the launch pipeline sits above the runner.
using Restart = std::function<boost::asio::awaitable<std::expected<Restarted, std::string>>(
    framework::App&, std::string sid, std::string prompt)>;

class ResourcesState {
public:
    ResourcesState(Wiring wiring, Restart restart)
        : wiring_{std::move(wiring)}, restart_{std::move(restart)}, saves_{[this] {
              std::lock_guard lock{mutex_};
              wiring_.save_now();
          }} {
        wiring_.saves = &saves_;
    }
    // The section must not throw, wait or call the host or the enforcer.
    template <typename F>
    decltype(auto) with(F&& section) {
        std::lock_guard lock{mutex_};
        return section(wiring_);
    }
    // Fixed at construction; read without the lock.
    [[nodiscard]] const Restart& restart() const { return restart_; }

private:
    std::mutex mutex_;
    Wiring wiring_;  // guarded by mutex_
    const Restart restart_;
    rt::SaveBehind saves_;
};

// --- The host ---

enum class NextKind : std::uint8_t { restart, parked, stopped };
[[nodiscard]] std::string_view word(NextKind kind);

// How the round reaches sessions, launches and the supervisor. Never
// called with the runner state locked.
class Host {
public:
    virtual ~Host() = default;
    [[nodiscard]] virtual std::optional<std::string> key_of(const std::string& sid) = 0;
    [[nodiscard]] virtual bool mark(const std::string& sid, const std::string& text) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<void> close(std::string sid, LimitEvent trip, NextKind next) = 0;
    [[nodiscard]] virtual boost::asio::awaitable<std::expected<Restarted, std::string>> restart(std::string sid,
                                                                                               std::string prompt) = 0;
    virtual void hold(const std::string& key, bool on) = 0;
    virtual void park(const std::string& key) = 0;
    virtual void stopped_again(const std::string& key) = 0;
    virtual void admission(bool open) = 0;
};

// The program's host, over the application handle.
class AppHost final : public Host {
public:
    explicit AppHost(framework::App& app) : app_{app} {}
    std::optional<std::string> key_of(const std::string& sid) override;
    bool mark(const std::string& sid, const std::string& text) override;
    boost::asio::awaitable<void> close(std::string sid, LimitEvent trip, NextKind next) override;
    boost::asio::awaitable<std::expected<Restarted, std::string>> restart(std::string sid, std::string prompt) override;
    void hold(const std::string& key, bool on) override;
    void park(const std::string& key) override;
    void stopped_again(const std::string& key) override;
    void admission(bool open) override;

private:
    framework::App& app_;
};

// --- The round ---

// One round: sample, decide, publish, apply, throttle, log what was only
// observed, stop at most one session. Enforcer calls run on `runtime`'s
// blocking pool.
[[nodiscard]] boost::asio::awaitable<void> step(Host& host, std::uint64_t now, ResourcesState& state,
                                                Enforcer& enforcer, rt::Runtime& runtime);
// "memory 5600 MB of 5800 MB (condition=…)".
[[nodiscard]] std::string measured(const LimitEvent& trip);
[[nodiscard]] std::string cause_words(const TripCause& cause);
// "cpu 46, memory 12".
[[nodiscard]] std::string pressure_numbers(std::optional<double> cpu, std::optional<double> memory);

// --- Services; each answers its neutral value while the runner is not
// started ---

[[nodiscard]] StartCheck check_start(framework::App& app, const std::string& key, bool automatic);
// A person's start that ends a recovery turn also lets the supervisor plan
// the agent again.
[[nodiscard]] std::optional<std::string> may_start(framework::App& app, const std::string& key, bool automatic);
[[nodiscard]] AdmissionPair admission(framework::App& app);
// The resource slot of a new session: its id and the mode's process limit.
[[nodiscard]] std::optional<Slot> budget(framework::App& app, const std::string& sid);
// Pure: "agent:{id}", else "session:{first session of the conversation}".
[[nodiscard]] std::string key_of(const session::SessionSummary& summary,
                                 const std::vector<journal::IndexEntry>& index);
[[nodiscard]] Holds holds(framework::App& app);
[[nodiscard]] std::optional<std::vector<ParkSnapshot>> parks(framework::App& app);
[[nodiscard]] bool clear_park(framework::App& app, const std::string& key, std::uint64_t at);
// Follows a session's changes to end a recovery turn.
void on_session_changed(framework::App& app, const session::SessionSummary& summary);
void on_session_changed(framework::App& app, Host& host, const session::SessionSummary& summary);

// --- Start-up ---

// Set by the mode switch; the runner reconfigures on its next round.
inline std::atomic<bool> STALE{false};
void refresh();

inline constexpr std::chrono::seconds round_pace{2};

// Loads the state, hands saved parks to the supervisor, registers the state
// with `restart` and starts the runner task, which sleeps on the agents
// state's clock. Once. Without the task nothing runs a round (tests of the
// agents' stores).
enum class RunnerTask : bool { none, start };
void init(framework::App& app, const std::filesystem::path& data_dir, Restart restart,
          RunnerTask task = RunnerTask::start);
// Re-reads the mode, probes, rebuilds the limits and the supervisor's start
// concurrency, logs the mode line; answers the switch it read.
[[nodiscard]] boost::asio::awaitable<bool> configure(framework::App& app, std::filesystem::path data_dir);

// The last round as the Agents page shows it; none when nothing is watched
// or the runner is not started.
[[nodiscard]] std::optional<Detail> detail(framework::App& app);

}  // namespace corvane::agents::resources::runner
