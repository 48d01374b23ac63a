#pragma once

// The supervisor's one record of this computer's agents, behind one lock.
// Every supervisor decision is a replan made under that lock; other parts of
// the program take it briefly to check or record a start. The guard is never
// held across a wait, a session close, a process kill or an event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/resources/runner/park/park.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "agents/supervisor/actions.h"
#include "agents/supervisor/startup/startup.h"
#include "agents/supervisor/reasons/reasons.h"
#include "agents/capacity/usage/usage.h"
#include "rt/clock.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::supervisor {

using Instant = std::chrono::steady_clock::time_point;

// How a session of the agent is kept: debug names KeepReady, OnDemand,
// IdleStop, Manual.
enum class Policy : std::uint8_t { keep_ready, on_demand, idle_stop, manual };

struct WorkerOfRow {
    std::uint64_t parent = 0;
    std::uint32_t index = 0;
    friend bool operator==(const WorkerOfRow&, const WorkerOfRow&) = default;
};

// One agent of the platform's policy for this computer.
struct PolicyRow {
    std::uint64_t agent = 0;
    std::uint64_t group = 0;
    std::uint64_t ownership_epoch = 0;
    std::optional<WorkerOfRow> worker{};
    std::vector<std::uint64_t> wake{};  // request ids waiting for the agent
    std::uint64_t idle_minutes = 30;
    std::uint64_t sleep_revision = 0;
    bool allow_paid_usage = false;
    bool sleeping = false;
    bool home = false;
    bool workspace_accounts = false;
    Policy policy = Policy::manual;
    friend bool operator==(const PolicyRow&, const PolicyRow&) = default;
};

struct Latch {
    std::uint64_t generation = 0;
    Reason reason = Reason::unknown;
    Instant at{};
    friend bool operator==(const Latch&, const Latch&) = default;
};

struct RosterEntry {
    std::string engine;
    std::string profile;
    std::string signed_in;
    friend bool operator==(const RosterEntry&, const RosterEntry&) = default;
};

using Naming = std::pair<std::string, std::string>;  // engine word, account id

// What stands against an agent until a release.
struct StandingRefusal {
    std::vector<RosterEntry> roster;
    std::optional<Naming> naming;
    std::optional<Instant> since;  // when the agent was held for the person
    std::uint32_t count = 0;       // refused automatic attempts
    bool suspended = false;        // an attempt went ahead despite it
    std::optional<bool> naming_ready;  // none: not yet seen
    friend bool operator==(const StandingRefusal&, const StandingRefusal&) = default;
};

struct InFlight {
    std::string sid;
    Instant at{};
    friend bool operator==(const InFlight&, const InFlight&) = default;
};

struct Wake {
    Instant at{};
    std::vector<std::uint64_t> requests{};
    friend bool operator==(const Wake&, const Wake&) = default;
};

using Agent = std::uint64_t;

// A stop order of the platform: retire, transfer, move elsewhere or restart.
struct StopRow {
    StopReason reason{};
    std::optional<std::string> sid{};      // restart only
    std::optional<std::string> restart{};  // restart only: a label for the log
    std::uint64_t ownership_epoch = 0;
    Agent agent = 0;
    friend bool operator==(const StopRow&, const StopRow&) = default;
};

struct Supervisor {
    startup::Choice choice;
    std::vector<PolicyRow> rows;
    std::set<Agent> stopped;
    std::map<Agent, Reason> needs_you;
    std::map<Agent, Latch> latches;
    std::map<Agent, StandingRefusal> standing;
    // May quote the engine (a start refused with its error), so only the
    // scrubber fills it.
    std::map<Agent, local_secrets::Scrubbed> refusal_detail;
    std::map<Agent, Reason> page_refusals;
    std::map<Agent, usage::AvailabilityBlock> blocks;
    std::map<Agent, profiles::AgentBinding> block_bindings;
    std::set<Agent> handing_off;
    std::map<Agent, std::deque<Instant>> starts;
    std::set<Agent> crashed;
    std::map<Agent, InFlight> starting;
    std::set<Agent> budget_parked;
    std::set<Agent> budget_fresh;
    std::map<Agent, Wake> wakes;
    std::map<Agent, std::vector<inbox::Deliverable>> parked;
    std::optional<nlohmann::ordered_json> policy_sent;
    std::set<std::string> noted;
    std::set<Agent> over_cap;
    std::set<Agent> restart_held;
    std::set<Agent> restart_due;
    std::map<Agent, InFlight> launched;
    std::set<Agent> resource_parked;
    std::map<Agent, resources::runner::ParkSnapshot> resource_parks;
    std::set<Agent> resource_held;
    std::set<Agent> restart_pending;
    std::optional<Instant> last_wake;
    std::uint64_t generation = 0;  // raised whenever the engine rows change
    unsigned start_limit = 2;
    bool signed_out = false;
    bool replan_pending = false;
    bool machine_hold = false;
    bool disk_hold = false;
    bool server_words = false;
    std::optional<Reason> machine_reason;
    // Held machine-wide while the saved input queue cannot be written.
    std::optional<Reason> queue_hold;

    [[nodiscard]] static Supervisor initial(bool headless, unsigned start_limit);

    // The first policy row of the agent, if any.
    [[nodiscard]] const PolicyRow* row_of(Agent agent) const;
    [[nodiscard]] bool has_home_row(Agent agent) const;
    // Agents whose policy row names `agent` as parent, in row order.
    [[nodiscard]] std::vector<Agent> workers_of(Agent agent) const;
    // Starts of the last hour (an age of exactly one hour counts).
    [[nodiscard]] std::size_t starts_in_window(Agent agent, Instant now) const;
    // The slots a replan may fill with wakes.
    [[nodiscard]] unsigned start_slots() const { return start_limit < 2 ? 2 : start_limit; }

    // Refusal records.
    void record_refusal(Agent agent, Reason reason, std::optional<Naming> naming, Instant now);
    void record_admission_refusal(Agent agent, const usage::AvailabilityBlock& block,
                                  std::optional<profiles::AgentBinding> binding, std::optional<Naming> naming,
                                  Instant now);
    void note_refused_attempt(Agent agent, bool counted, std::vector<RosterEntry> roster);
    // False when the row is not current or a start of the agent is in flight.
    [[nodiscard]] bool note_page_refusal(std::uint64_t group, Agent agent, std::uint64_t ownership_epoch,
                                         Reason reason, std::optional<std::vector<RosterEntry>> roster, Instant now);
    void note_transient(Agent agent, bool throttled);
    void drop_refusal(Agent agent);
    void forget_page_refusal(Agent agent);
    std::vector<std::pair<Agent, Reason>> clear_page_refusals(std::optional<Reason> reason);
    void forget_refusal_logs(Agent agent);
    [[nodiscard]] bool refusal_noted(Agent agent) const;
    [[nodiscard]] bool refusal_spent(Agent agent) const;
    [[nodiscard]] const StandingRefusal* standing_refusal(Agent agent) const;
    [[nodiscard]] const StandingRefusal* sign_in_refusal(Agent agent) const;

    // Releases; none asks for a replan.
    bool release_refusal(Agent agent, std::optional<std::vector<Reason>> filter);
    void release_latch(Agent agent, bool keep_standing, bool keep_resource_park);
    std::vector<Agent> release_word(Reason reason);
    std::vector<Agent> release_naming(std::string_view engine, std::string_view profile);
    std::vector<Agent> release_with_workers(Agent agent);

    // Start checks.
    [[nodiscard]] std::expected<void, std::string_view> check_start(Agent agent, bool automatic) const;
    // A budget hold with an empty hour and an unspent refusal lapses.
    [[nodiscard]] bool budget_lapsed(Agent agent, Instant now) const;
    // Holds the agent for the person; true when its refusal is spent.
    bool note_needs_you(Agent agent, Reason reason, Instant now);

    // Stops and restarts.
    void apply_stop(const StopRow& row, bool had_sessions);
    void note_restart(Agent agent, bool had_sessions);
    void park_resource_limit(Agent agent);
    void clear_resource_limit(Agent agent);
    // Brings the parks in line with the resource runner's list of them.
    void sync_parks(const std::vector<resources::runner::ParkSnapshot>& parks);

    // The startup choice lets an automatic start of the agent through.
    [[nodiscard]] bool consented(Agent agent) const;
};

// The waits of a restart whose close hangs; tests shorten them.
struct RestartWaits {
    std::chrono::nanoseconds close = std::chrono::seconds{20};
    std::chrono::nanoseconds group_gone = std::chrono::seconds{5};
    std::chrono::nanoseconds probe = std::chrono::milliseconds{100};
};

// The record behind its lock, with the clock its waits and instants use.
class SupervisorState {
public:
    // Without a clock the computer's own is used.
    SupervisorState(Supervisor initial, rt::Clock* clock)
        : clock_{clock != nullptr ? *clock : system_clock_}, record_{std::move(initial)} {}
    SupervisorState(const SupervisorState&) = delete;
    SupervisorState& operator=(const SupervisorState&) = delete;

    class Guard {
    public:
        explicit Guard(SupervisorState& state) : lock_{state.mutex_}, record_{&state.record_} {}
        Supervisor* operator->() const { return record_; }
        Supervisor& operator*() const { return *record_; }

    private:
        std::unique_lock<std::mutex> lock_;
        Supervisor* record_;
    };

    [[nodiscard]] Guard lock() { return Guard{*this}; }
    [[nodiscard]] rt::Clock& clock() const { return clock_; }

    RestartWaits restart_waits{};  // set before any restart runs
    Actions actions{};             // start-up's, passed to init
    // Replans finished since start-up: nothing merges them, so n requests
    // show as n more here.
    std::atomic<std::uint64_t> replans{0};

private:
    rt::SystemClock system_clock_;
    rt::Clock& clock_;
    std::mutex mutex_;
    Supervisor record_;  // guarded by mutex_
};

// Waits of the supervisor; the loop's first replan comes one period after
// start-up.
inline constexpr std::chrono::seconds replan_period{30};

// The limit start-up sets from the processors this computer reports.
[[nodiscard]] unsigned machine_start_limit();

// None until the state is registered; callers then skip their step.
[[nodiscard]] std::optional<SupervisorState::Guard> lock(framework::App& app);
// One replan after `delay`, unless one is already scheduled that way.
void schedule_deferred(framework::App& app, std::chrono::nanoseconds delay);
// One decision pass, on the calling task's thread.
void replan(framework::App& app);

}  // namespace corvane::agents::supervisor
