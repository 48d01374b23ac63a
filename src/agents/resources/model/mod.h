#pragma once

// What resource protection speaks in: controls and their states, one
// round's measurements, the trip and the enforcer through which the logic
// reaches the platform.

#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "agents/resources/runner/park/park.h"
#include "text/words.h"

namespace corvane::agents::process {
struct Command;
}

namespace corvane::agents::resources {

enum class Level : std::uint8_t { pool, session };
enum class Mode : std::uint8_t { personal, dedicated };

inline constexpr Level all_levels[] = {Level::pool, Level::session};
static_assert(std::size(all_levels) == text::value_count<Level>, "all_levels lists every level");

enum class Reason : std::uint8_t {
    no_cgroup_v2,
    no_user_manager,
    outside_user_manager,
    controller_not_delegated,
    io_weight_ignored,
    systemd_too_old,
    nested_jobs_unsupported,
    parent_job_incompatible,
    dfss_enabled,
    not_offered_by_os,
    needs_approval,
    no_graphical_session,
    read_back_mismatch,
    too_little_memory,
};

[[nodiscard]] std::string_view word(Level level);
[[nodiscard]] std::string_view word(Mode mode);
[[nodiscard]] std::string_view word(Reason reason);

// The state of one control at one level.
struct State {
    enum class Kind : std::uint8_t { enforced, monitored, best_effort, observe, unavailable, off };
    Kind kind = Kind::off;
    Reason reason = Reason::not_offered_by_os;  // only for unavailable

    [[nodiscard]] static State unavailable(Reason why) { return State{Kind::unavailable, why}; }
    [[nodiscard]] bool acts() const {
        return kind == Kind::enforced || kind == Kind::monitored || kind == Kind::best_effort;
    }
    [[nodiscard]] bool observes() const { return kind == Kind::observe; }
    [[nodiscard]] std::string_view word() const;
    friend bool operator==(const State& a, const State& b) {
        return a.kind == b.kind && (a.kind != Kind::unavailable || a.reason == b.reason);
    }
};

[[nodiscard]] std::string_view word(State::Kind kind);

// A missing pair neither acts nor observes.
struct Capabilities {
    std::map<std::pair<Control, Level>, State> states{};

    [[nodiscard]] static Capabilities uniform(State state);
    [[nodiscard]] std::optional<State> get(Control control, Level level) const;
    [[nodiscard]] bool acts(Control control, Level level) const;
    [[nodiscard]] bool observes(Control control, Level level) const;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct MemoryEvents {
    std::uint64_t max = 0;
    std::uint64_t oom = 0;
    std::uint64_t oom_kill = 0;
    std::uint64_t high = 0;
    friend bool operator==(const MemoryEvents&, const MemoryEvents&) = default;
};

struct SessionSignals {
    std::optional<std::uint64_t> memory_bytes{};
    std::optional<double> cpu_percent{};
    std::optional<std::uint64_t> processes{};
    std::optional<std::uint64_t> written_bytes{};  // cumulative; only its growth matters
    std::string sid{};
    std::optional<std::string> top_process{};
    bool slowed = false;
};

struct OutsideSignals {
    std::optional<std::uint64_t> memory_bytes{};
    std::string name{};
    std::optional<std::string> owner{};  // the session id that started the work
};

// Agent work found outside the pool.
struct Outside {
    enum class Look : std::uint8_t { absent, not_checked, checked };
    Look look = Look::absent;
    std::vector<OutsideSignals> found{};  // only when checked
};

struct Signals {
    std::optional<std::uint64_t> pool_memory_bytes{};
    std::optional<std::uint64_t> pool_memory_current_bytes{};
    std::optional<double> pool_memory_pressure_full{};
    std::optional<double> memory_pressure_some{};
    std::optional<double> memory_pressure_full{};
    std::optional<double> cpu_pressure_some{};
    std::optional<std::uint64_t> free_disk_bytes{};
    std::optional<MemoryEvents> memory_events{};
    std::vector<SessionSignals> sessions{};
    Outside outside{};
    std::uint64_t now_ms = 0;  // the governor's clock
};

struct PoolTargets {
    std::uint64_t table_ceiling_bytes = 0;
    std::uint64_t target_bytes = 0;
    std::uint64_t pool_process_limit = 0;
    std::uint32_t agent_cpus = 0;
    std::uint16_t pool_cpu_weight = 0;
    std::uint16_t io_weight = 0;
    friend bool operator==(const PoolTargets&, const PoolTargets&) = default;
};

struct Throttle {
    std::optional<std::string> target{};  // a session id; none is the pool
    std::optional<std::uint16_t> cpu_weight{};
    std::optional<std::uint16_t> io_weight{};
    friend bool operator==(const Throttle&, const Throttle&) = default;
};

// The measurements behind a trip, in stored order.
struct TripCause {
    std::string condition{};
    std::optional<std::uint64_t> pool_memory_bytes{};
    std::optional<std::uint64_t> pool_memory_current_bytes{};
    std::optional<std::uint64_t> table_ceiling_bytes{};
    std::optional<std::uint64_t> enforced_cap_bytes{};
    std::optional<std::uint64_t> memory_pressure_full_centi{};
    std::optional<std::uint64_t> pool_memory_pressure_full_centi{};
    std::optional<std::uint64_t> full_for_ms{};
    std::optional<std::uint64_t> max_rise{};
    std::optional<std::uint64_t> oom_rise{};
    std::optional<std::uint64_t> oom_kill_rise{};
    std::optional<std::uint64_t> high_rise{};
    friend bool operator==(const TripCause&, const TripCause&) = default;
};

// One stop the governor decided.
struct LimitEvent {
    std::optional<TripCause> cause{};
    std::string sid{};
    std::optional<std::string> command{};  // the session's largest process
    std::uint64_t measured = 0;
    std::uint64_t limit = 0;
    Control control = Control::memory;
    friend bool operator==(const LimitEvent&, const LimitEvent&) = default;
};

// Ties a child to a session's resource scope.
struct Slot {
    std::string key{};
    std::uint64_t number = 0;
    friend bool operator==(const Slot&, const Slot&) = default;
};

// No outcome is ever known on this platform.
struct Outcome {};

// The platform behind the logic. Shared by the whole process and safe to
// call from any thread; the operations that wait on the platform (attach,
// signals, apply, throttle, trip, release, probe) run on the blocking pool
// (resources/arm.h). The bodies here answer as a computer whose platform
// was never configured; tests derive doubles.
class Enforcer {
public:
    virtual ~Enforcer() = default;

    [[nodiscard]] virtual Capabilities probe();
    [[nodiscard]] virtual Capabilities governor_view(const Capabilities& held);
    // Prepares a command about to be started for the slot; it may add to
    // the command. An error text when it cannot.
    [[nodiscard]] virtual std::expected<void, std::string> prepare(process::Command& command, const Slot& slot);
    // Puts a running process into the session's scope; a process already
    // there is left as it is.
    [[nodiscard]] virtual std::expected<void, std::string> attach(std::string_view sid, pid_t pid);
    [[nodiscard]] virtual Signals signals();
    [[nodiscard]] virtual std::expected<void, std::string> apply(const PoolTargets& targets);
    [[nodiscard]] virtual std::expected<void, std::string> throttle(const Throttle& change);
    [[nodiscard]] virtual std::expected<void, std::string> trip(std::string_view sid);
    [[nodiscard]] virtual std::optional<Outcome> outcome();
    // Gives up the session's scope.
    virtual void release(std::string_view sid);
    // Leftover session scopes stopped.
    [[nodiscard]] virtual std::uint64_t sweep();
};

// Created on first use; the same instance for the life of the process: the
// Linux pool (resources/linux/platform/linux_platform.h).
[[nodiscard]] Enforcer& enforcer();

inline constexpr std::string_view no_compartment_text = "the session has no compartment";

// Makes and stops the per-session scopes. Both block their thread.
class Maker {
public:
    virtual ~Maker() = default;
    // The unit that now holds the process, or none when no unit was made.
    [[nodiscard]] virtual std::optional<std::string> make(std::string_view sid, std::uint32_t pid) = 0;
    virtual void stop(const std::string& unit) = 0;
};

// Which scope unit holds which session, for the life of the process. The
// maker runs with the map's lock released, so a slow start or stop never
// holds another session's attach, release or the round's listing.
class Scoped {
public:
    explicit Scoped(Maker& maker) : maker_{maker} {}

    // Records the unit made for the process; a different unit recorded
    // before is stopped.
    void attach(std::string_view sid, std::uint32_t pid);
    // Forgets the session's unit and stops it.
    void release(std::string_view sid);
    // Stops the session's unit and keeps the entry for its release.
    [[nodiscard]] std::expected<void, std::string> trip(std::string_view sid);
    [[nodiscard]] std::optional<std::string> of(std::string_view sid) const;
    // In session id order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> all() const;
    [[nodiscard]] std::size_t len() const;

private:
    Maker& maker_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> units_;  // guarded by mutex_
};

}  // namespace corvane::agents::resources
