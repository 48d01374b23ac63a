/*
 * Ties agent sessions to systemd and cgroup v2: it finds out what the host offers, sets up a
 * shared pool, and puts a session's process into a transient scope inside that pool.
 * Pooled::prepare stores a process limit, Pooled::attach passes the pid to the registry behind
 * scopes(), and Bus::make collects the limit and calls session_adopt, which starts the scope and
 * reads the cgroup files back. Control states, limits and pool weights live in function-local
 * statics, each with its own mutex that is released before the manager is called. The probe and
 * the startup work run through Once cells. Bus, governing_host and Pooled test in_runtime before
 * the steps that may block.
 */
#include "agents/resources/linux/platform/linux_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "agents/connection/process/process.h"
#include "agents/resources/linux/files/linux_files.h"
#include "agents/resources/model/settings/settings.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "text/trim.h"

namespace corvane::agents::resources::linux::platform {

namespace {

constexpr std::string_view target = "corvane::agents::resources::linux";
constexpr std::string_view memory_pool = "memory (pool)";
constexpr std::string_view processes_pool = "processes (pool)";
constexpr std::string_view processes_session = "processes (session)";
constexpr std::string_view memory_priority = "memory priority (session)";
constexpr const char* systemd_path = "/org/freedesktop/systemd1";
constexpr const char* systemd_manager = "org.freedesktop.systemd1.Manager";
// Agent processes go before the program when the kernel must kill for memory.
constexpr int session_oom_score = 500;
// How long adopt waits for the kernel to show the pid in its new scope. The failure text in adopt
// spells this figure out separately.
constexpr auto adopt_deadline = std::chrono::milliseconds(500);

// The last state noted for each label. A vector keeps the order of first noting, and the handful
// of labels makes a linear search cheap.
struct Logged {
    std::mutex mutex;
    std::vector<std::pair<std::string, State>> states;  // guarded by mutex; in the order first noted
};

Logged& logged() {
    static Logged list;
    return list;
}

// Counts rather than flags, so nested Entered objects on one thread work: the thread stops
// counting as entered when the outermost one is destroyed.
thread_local int entered_depth = 0;

// A value computed once per process: concurrent first callers wait for the
// one that computes it.
template <typename T>
class Once {
public:
    // The first caller computes without holding the lock while later ones sleep on running_. A
    // compute function that calls get on its own cell would wait for itself forever.
    template <typename F>
    T get(F compute) {
        std::unique_lock lock{mutex_};
        // Waiting for running_ to clear, not for a value, lets a waiter take over when the
        // computing thread threw: it wakes, finds value_ empty and computes in its turn.
        done_changed_.wait(lock, [&] { return !running_; });
        if (value_) return *value_;
        running_ = true;
        lock.unlock();
        std::optional<T> computed;
        try {
            computed.emplace(compute());
        } catch (...) {
            // An exception stores nothing but still clears running_, otherwise every waiter would
            // sleep on. The exception reaches the caller that ran compute, and the next call tries
            // again.
            finish(std::nullopt);
            throw;
        }
        // Passes a copy, because the local value is still needed for the return below, which reads
        // it without the lock.
        finish(computed);
        return *computed;
    }

private:
    void finish(std::optional<T> computed) {
        std::lock_guard lock{mutex_};
        value_ = std::move(computed);
        running_ = false;
        done_changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable done_changed_;
    std::optional<T> value_;  // guarded by mutex_
    bool running_ = false;    // guarded by mutex_
};

// An unavailable host is a value too, so a failed probe is remembered just like a good one; only
// an exception leads to a second attempt.
Once<std::expected<Host, Reason>>& probe_cell() {
    static Once<std::expected<Host, Reason>> cell;
    return cell;
}

// The bool carries no information; the cell is used for its run-once and wait-for-the-runner
// behaviour.
Once<bool>& started_cell() {
    static Once<bool> cell;
    return cell;
}

// Process limits on their way from prepare to attach, by session id. The transparent comparator
// lets a string_view be looked up without building a string.
struct Budgets {
    std::mutex mutex;
    std::map<std::string, std::uint64_t, std::less<>> numbers;  // guarded by mutex
};

Budgets& budgets() {
    static Budgets kept;
    return kept;
}

// What throttle and apply last recorded about the pool's CPU weight, shared so that one does not
// overwrite what the other has set.
struct Weights {
    std::mutex mutex;
    PoolWeights record;  // guarded by mutex
};

Weights& weights() {
    static Weights shared;
    return shared;
}

resources::Reason reason_of(Reason reason) {
    switch (reason) {
    case Reason::no_cgroup_v2: return resources::Reason::no_cgroup_v2;
    case Reason::no_user_manager: return resources::Reason::no_user_manager;
    case Reason::outside_user_manager: return resources::Reason::outside_user_manager;
    case Reason::controller_not_delegated: return resources::Reason::controller_not_delegated;
    case Reason::read_back_mismatch: return resources::Reason::read_back_mismatch;
    case Reason::too_little_memory: return resources::Reason::too_little_memory;
    }
    // Reached only by a value outside the enumerators, since the switch covers the listed reasons
    // and has no default.
    return resources::Reason::not_offered_by_os;
}

// Narrows the platform's states to the model's. An applied but unconfirmed control is reported as
// best effort, so that enforced is kept for what was confirmed.
resources::State capability_of(State state) {
    using Kind = resources::State::Kind;
    switch (state.kind) {
    case State::Kind::enforced: return resources::State{Kind::enforced};
    case State::Kind::applied_unverified:
    case State::Kind::best_effort: return resources::State{Kind::best_effort};
    case State::Kind::off: return resources::State{Kind::off};
    case State::Kind::unavailable: return resources::State::unavailable(reason_of(state.reason));
    }
    return resources::State{Kind::off};
}

// Collects the raw facts and leaves the verdict to assess. Missing pieces stay empty instead of
// ending the gathering, so assess sees everything that could be read.
std::expected<Host, Reason> gather() {
    const auto uid = static_cast<std::uint32_t>(::getuid());
    std::optional<std::string> version;
    // Without a bus connection the version stays empty, which is how assess learns that the user
    // manager could not be asked.
    if (auto bus = connection()) version = get_text(*bus, systemd_path, systemd_manager, "Version");
    const auto& places = paths();
    const auto delegation =
        places.cgroup_root / fmt::format("user.slice/user-{0}.slice/user@{0}.service/cgroup.subtree_control", uid);
    Facts facts{.cgroup2 = files::exists(places.cgroup_root / "cgroup.controllers"),
                .version = std::move(version),
                .cgroup = files::read(places.own_cgroup).value_or(""),
                .delegated = files::read(delegation),
                .uid = uid};
    return assess(facts);
}

// Asks systemd to keep the program's own scope alive when one process in it is killed for memory.
// It acts only if the current cgroup is recognised as the app's scope for this pid, so that a
// terminal's or another program's unit is not altered.
void keep_own_unit() {
    const auto own = own_app_scope(files::read(paths().own_cgroup).value_or(""), static_cast<std::uint32_t>(::getpid()));
    if (!own) {
        log::info(target, "resources: this process is not the app's own unit; its out-of-memory policy is left as it is");
        return;
    }
    auto bus = connection();
    if (!bus) return;
    // The reply to the set call is not taken as proof. The property is read back, and success is
    // logged only when both agree.
    const auto set = set_unit_properties(*bus, *own, Props{{"OOMPolicy", Prop::text("continue")}});
    std::optional<std::string> policy;
    if (const auto path = unit_path(*bus, *own)) policy = get_text(*bus, *path, "org.freedesktop.systemd1.Scope", "OOMPolicy");
    if (set && policy == "continue")
        log::info(target, "resources: the app's own unit keeps running after an out-of-memory kill inside it");
    else
        log::warn(target, "resources: the app's own unit would not take an out-of-memory policy while running; the "
                          "pool and the memory priority carry the protection");
}

void oomd_note() {
    if (files::exists(paths().oomd))
        log::info(target, "resources: systemd-oomd is running; it can still end a unit under memory pressure");
    else
        log::info(target, "resources: systemd-oomd is not running");
}

// Runs once, under started_cell. Leftover scopes are stopped before the pool is made, and the
// program's own unit comes last because it does not depend on the pool.
void startup_body(const Config& config) {
    // Noted ahead of the probe because the memory priority is a score set on the process itself
    // and needs neither cgroups nor the manager.
    note(memory_priority, State::best_effort());
    const auto probed = probe();
    if (!probed) {
        for (const auto label : {memory_pool, processes_pool, processes_session})
            note(label, State::unavailable(probed.error()));
        return;
    }
    // A success here leaves the session label alone; its state is first noted when a session has
    // been adopted and its limit read back.
    if (const auto swept = pool::sweep(config); swept != 0)
        log::info(target, "resources: {} leftover session scope(s) stopped", swept);
    log::info(target, "resources: {}",
              fmt::format("the pool is {}, ceiling {}", pool::slice(config), megabytes(config.memory_target)));
    if (auto made = pool::ensure(config, *probed)) {
        note(memory_pool, made->first);
        note(processes_pool, made->second);
    } else {
        log::warn(target, "resources: the pool could not be made ({})", made.error());
    }
    keep_own_unit();
    oomd_note();
}

// A second prepare for the same session replaces the earlier limit.
void keep_budget(std::string_view sid, std::uint64_t number) {
    auto& kept = budgets();
    std::lock_guard lock{kept.mutex};
    kept.numbers.insert_or_assign(std::string{sid}, number);
}

// Result of one adoption. A unit together with a failure means the manager started the scope but a
// later check did not pass, so the scope still has to be stopped by someone.
struct Adoption {
    std::optional<std::string> unit{};
    std::optional<std::string> failure{};
    std::array<State, 3> states{};
};

// Makes sure the pool exists, starts a scope around the pid, waits until the kernel shows the pid
// there, then reads the limits back. The states are meaningful only when failure is empty.
Adoption adopt(const Config& config, const Host& host, std::string_view sid, std::uint32_t pid,
               std::uint64_t tasks_max) {
    if (auto made = pool::ensure(config, host); !made) return {.failure = std::move(made.error())};
    auto bus = connection();
    if (!bus) return {.failure = std::move(bus.error())};
    const auto unit = unit_name(config.slug, sid, pid);
    // Nothing was started on this path, so no unit is returned; from here on, every return carries
    // the unit name.
    if (auto started = start_unit(*bus, unit, pool::scope_properties(config, host, sid, pid, tasks_max)); !started)
        return {.failure = std::move(started.error())};
    const auto folder = pool::cgroup_dir(config);
    if (!folder) return {.unit = unit, .failure = std::string{"no pool cgroup"}};
    const std::filesystem::path scope = std::filesystem::path{*folder} / unit;
    // An accepted start request does not mean the process has moved yet, so its presence in
    // cgroup.procs is polled. An unreadable file counts as empty and is tried again.
    const bool held = files::poll_until(adopt_deadline, [&] {
        return holds_pid(files::read(scope / "cgroup.procs").value_or(""), pid);
    });
    if (!held) return {.unit = unit, .failure = fmt::format("{} did not hold its process within {}", unit, "500ms")};
    const auto [memory, processes] = pool::pool_states(config, host);
    State session = State::unavailable(Reason::controller_not_delegated);
    if (host.pids) {
        const auto shown = files::read(scope / "pids.max");
        const auto value = shown ? limit(*shown) : std::nullopt;
        // An empty optional never equals a number, so an unreadable or unparsable pids.max counts
        // as a mismatch. With tasks_max 4096, a file showing 2048 is a mismatch too.
        session = value == tasks_max ? State::enforced() : State::unavailable(Reason::read_back_mismatch);
    }
    return {.unit = unit, .failure = std::nullopt, .states = {memory, processes, session}};
}

}  // namespace

// The lock covers the comparison and the update but not the logging, so a slow log cannot hold up
// other threads that note or read states.
void note(std::string_view label, State state) {
    auto& list = logged();
    {
        std::lock_guard lock{list.mutex};
        auto found = std::ranges::find_if(list.states, [&](const auto& entry) { return entry.first == label; });
        if (found != list.states.end()) {
            // Repeated calls with an unchanged state end here, which lets startup and
            // session_adopt note freely without filling the log.
            if (found->second == state) return;
            found->second = state;
        } else {
            list.states.emplace_back(std::string{label}, state);
        }
    }
    if (state.kind == State::Kind::unavailable)
        log::warn(target, "resources: {}: {}", label, state.word());
    else
        log::info(target, "resources: {}: {}", label, state.word());
}

std::optional<State> noted(std::string_view label) {
    auto& list = logged();
    std::lock_guard lock{list.mutex};
    auto found = std::ranges::find_if(list.states, [&](const auto& entry) { return entry.first == label; });
    if (found == list.states.end()) return std::nullopt;
    return found->second;
}

// The count is per thread, so an Entered object must be destroyed on the thread that made it.
Entered::Entered() { ++entered_depth; }
Entered::~Entered() { --entered_depth; }

bool in_runtime() { return entered_depth > 0 || rt::Runtime::on_blocking_thread(); }

std::expected<Host, Reason> probe() { return probe_cell().get(gather); }

// Tests the thread before probing, because the first probe may block on the bus and on files.
std::expected<Host, std::string> governing_host() {
    if (!in_runtime()) return std::unexpected(std::string{"called outside the runtime"});
    auto host = probe();
    if (!host) return std::unexpected(std::string{word(host.error())});
    return *host;
}

// Cheap to call repeatedly: the body runs once, and concurrent callers wait until it has finished.
void startup() {
    const auto* settings = config();
    if (settings == nullptr) return;
    // The off branch does not use the started cell, so the full startup still runs if enforcement
    // is turned on later in the same process.
    if (!settings::enforcement_on()) {
        for (const auto label : {memory_pool, processes_pool, processes_session, memory_priority})
            note(label, State::off());
        return;
    }
    static_cast<void>(started_cell().get([&] {
        startup_body(*settings);
        return true;
    }));
}

// Gives up with no text if the cgroup or its kill count cannot be read; a missing peak alone only
// turns into "unknown".
std::optional<std::string> own_memory_note() {
    const auto text = files::read(paths().own_cgroup);
    if (!text) return std::nullopt;
    const auto own = own_cgroup(*text);
    if (!own) return std::nullopt;
    // The strings are joined rather than combined with the path operator, which would drop
    // cgroup_root if the second part began with a slash.
    const std::filesystem::path folder = paths().cgroup_root.string() + *own;
    const auto events = files::read(folder / "memory.events");
    if (!events) return std::nullopt;
    const auto kills = stat_value(*events, "oom_kill");
    if (!kills) return std::nullopt;
    std::string peak = "unknown";
    if (const auto shown = files::read(folder / "memory.peak")) {
        const auto value = unsigned_number(text::trim(*shown));
        // Zero and the largest 64-bit number are not taken as real peaks. Division rounds down:
        // 1610612736 bytes print as 1536 MB.
        if (value && *value != 0 && *value != std::numeric_limits<std::uint64_t>::max())
            peak = fmt::format("{} MB", *value / 1048576);
    }
    return fmt::format("the app's own unit: {} out-of-memory kill(s), peak {}", *kills, peak);
}

// Needs a configuration, enforcement and a pid; otherwise the session simply runs without a scope.
// startup comes first so that the sweep for leftovers is over before this session's own scope
// exists.
std::optional<std::string> session_adopt(std::string_view sid, std::optional<std::uint32_t> pid,
                                         std::uint64_t tasks_max) {
    const auto* settings = config();
    if (settings == nullptr || !settings::enforcement_on() || !pid) return std::nullopt;
    startup();
    const auto host = probe();
    if (!host) return std::nullopt;
    auto adopted = adopt(*settings, *host, sid, *pid, tasks_max);
    // An unconfirmed scope is still returned by name, so the caller can stop it later. The states
    // are not noted, since adopt left them at their defaults.
    if (adopted.failure) {
        log::warn(target, "resources: session {} runs outside the pool ({})", sid, *adopted.failure);
        return adopted.unit;
    }
    note(memory_pool, adopted.states[0]);
    note(processes_pool, adopted.states[1]);
    note(processes_session, adopted.states[2]);
    return adopted.unit;
}

// The limit is taken before the thread check, so it does not linger in the table when no scope can
// be made.
std::optional<std::string> Bus::make(std::string_view sid, std::uint32_t pid) {
    const auto tasks_max = take_budget(sid);
    if (!in_runtime()) return std::nullopt;
    return session_adopt(sid, pid, tasks_max);
}

// The kill result is dropped on purpose of order: release follows whether or not the kill
// succeeded.
void Bus::stop(const std::string& unit) {
    if (!in_runtime()) return;
    static_cast<void>(kill(unit));
    release(unit);
}

Scoped& scopes() {
    // The maker is constructed first and therefore destroyed last, so it outlives the registry
    // built on it.
    static Bus maker;
    static Scoped registry{maker};
    return registry;
}

// Hands the limit out once: the entry is erased, and a second call for the same session gets the
// default. Callers that want just the cleanup discard the result.
std::uint64_t take_budget(std::string_view sid) {
    auto& kept = budgets();
    std::lock_guard lock{kept.mutex};
    auto found = kept.numbers.find(sid);
    if (found == kept.numbers.end()) return pool::default_session_limit;
    const auto number = found->second;
    kept.numbers.erase(found);
    return number;
}

// Returns a snapshot, so callers can talk to the manager without holding the lock.
PoolWeights pool_weights() {
    auto& shared = weights();
    std::lock_guard lock{shared.mutex};
    return shared.record;
}

// ---- the enforcer

Capabilities Pooled::probe() {
    using Kind = resources::State::Kind;
    // With enforcement turned off but scopes still registered, the full report below is made,
    // because those sessions are still inside their units.
    if (!settings::enforcement_on() && scopes().len() == 0) return Capabilities::uniform(resources::State{Kind::off});
    const auto* settings = config();
    if (settings == nullptr) return Capabilities::uniform(resources::State::unavailable(resources::Reason::not_offered_by_os));
    if (settings::enforcement_on() && in_runtime()) startup();
    Capabilities out;
    // A later call for the same control and level replaces the earlier one; session memory starts
    // as best effort and is raised to monitored once the host is known to have the memory
    // controller.
    auto set = [&](Control control, Level level, resources::State state) {
        out.states.insert_or_assign(std::pair{control, level}, state);
    };
    set(Control::memory, Level::session, resources::State{Kind::best_effort});
    auto unavailable_three = [&](resources::Reason why) {
        set(Control::memory, Level::pool, resources::State::unavailable(why));
        set(Control::processes, Level::pool, resources::State::unavailable(why));
        set(Control::processes, Level::session, resources::State::unavailable(why));
    };
    // Off the blocking pool the host must not be probed, so this answer describes the calling
    // thread's position and says nothing lasting about the computer.
    if (!in_runtime()) {
        unavailable_three(resources::Reason::no_user_manager);
        return out;
    }
    // The qualification matters: a plain probe() here would name this member function and recurse.
    const auto host = platform::probe();
    if (!host) {
        unavailable_three(reason_of(host.error()));
        return out;
    }
    const auto not_delegated = resources::State::unavailable(resources::Reason::controller_not_delegated);
    set(Control::memory, Level::session, resources::State{host->memory ? Kind::monitored : Kind::best_effort});
    const auto cpu = host->cpu ? resources::State{Kind::best_effort} : not_delegated;
    set(Control::cpu, Level::pool, cpu);
    set(Control::cpu, Level::session, cpu);
    if (host->io)
        set(Control::io, Level::pool,
            io_honoured() ? resources::State{Kind::enforced}
                          : resources::State::unavailable(resources::Reason::io_weight_ignored));
    else
        set(Control::io, Level::pool, not_delegated);
    set(Control::disk_space, Level::pool, resources::State{Kind::monitored});
    set(Control::disk_space, Level::session, resources::State{Kind::monitored});
    // Read afresh on each call, unlike the session state below, which comes from the last adoption
    // noted.
    const auto [memory, processes] = pool::pool_states(*settings, *host);
    set(Control::memory, Level::pool, capability_of(memory));
    set(Control::processes, Level::pool, capability_of(processes));
    auto session = noted(processes_session);
    // No note, or one left from a time when enforcement was off, says nothing about the next
    // session. The answer then follows from the pids controller and is reported as best effort
    // until a read-back confirms it.
    if (!session || session->kind == State::Kind::off)
        session = host->pids ? State::applied_unverified() : State::unavailable(Reason::controller_not_delegated);
    set(Control::processes, Level::session, capability_of(*session));
    return out;
}

// The limit is stored under slot.key and looked up by sid, so both must be the same text for
// attach and release to find it.
std::expected<void, std::string> Pooled::prepare(process::Command& command, const Slot& slot) {
    keep_budget(slot.key, slot.number);
    if (settings::enforcement_on() && config() != nullptr) command.oom_score_adj = session_oom_score;
    return {};
}

// When no scope will be made the stored limit is dropped at once. A scope that could not be made
// is not an error here; the session goes on outside the pool.
std::expected<void, std::string> Pooled::attach(std::string_view sid, pid_t pid) {
    if (settings::enforcement_on() && config() != nullptr && pid > 0)
        scopes().attach(sid, static_cast<std::uint32_t>(pid));
    else
        static_cast<void>(take_budget(sid));
    return {};
}

// Works from a snapshot of the weights and records the new one afterwards, so the lock is not held
// during the calls to the manager.
std::expected<void, std::string> Pooled::apply(const PoolTargets& targets) {
    const auto* settings = config();
    if (settings == nullptr) return {};
    auto host = governing_host();
    if (!host) return std::unexpected(std::move(host.error()));
    const auto copy = pool_weights();
    auto applied = pool::apply(*settings, *host, targets, copy);
    // While the pool is throttled the target is not recorded as applied, because the weight in
    // force is then the throttle's.
    if (applied && host->cpu && !copy.pool_throttled && copy.applied_cpu_weight != targets.pool_cpu_weight) {
        auto& shared = weights();
        std::lock_guard lock{shared.mutex};
        shared.record.applied_cpu_weight = targets.pool_cpu_weight;
    }
    return applied;
}

std::expected<void, std::string> Pooled::throttle(const Throttle& change) {
    // The pool's throttle weight; any other weight for the pool is its normal one.
    constexpr std::uint16_t throttle_weight = 25;
    const auto* settings = config();
    if (settings == nullptr) return {};
    auto host = governing_host();
    if (!host) return std::unexpected(std::move(host.error()));
    std::optional<std::string> unit;
    if (change.target) {
        unit = scopes().of(*change.target);
        // A named session without a scope is refused. Passing an empty unit on would change the
        // whole pool's weight instead.
        if (!unit) return std::unexpected(std::string{no_compartment_text});
    }
    auto weighed = pool::weigh(*settings, *host, unit, change.cpu_weight, change.io_weight);
    if (!change.target && change.cpu_weight) {
        auto& shared = weights();
        std::lock_guard lock{shared.mutex};
        // The weight itself tells the two uses apart. A pool change to 25 marks the pool as
        // throttled and leaves the recorded normal weight; a change to 100 records 100 and clears
        // the mark.
        if (*change.cpu_weight == throttle_weight) {
            if (weighed) shared.record.pool_throttled = true;
        } else {
            // After a failed change the weight in force is uncertain, so the record is emptied
            // rather than left at the old number.
            shared.record.applied_cpu_weight = weighed ? change.cpu_weight : std::nullopt;
            shared.record.pool_throttled = false;
        }
    }
    return weighed;
}

// Kills the unit before the registry's own trip, which would otherwise have to wait for processes
// to stop by themselves. A failed kill is logged and the trip still goes ahead.
std::expected<void, std::string> Pooled::trip(std::string_view sid) {
    if (const auto unit = scopes().of(sid)) {
        auto killed = in_runtime() ? kill(*unit) : std::unexpected(std::string{"called outside the runtime"});
        if (!killed)
            log::warn(target,
                      "resources: session {} could not be killed at once ({}); its stop may wait out the unit's stop "
                      "timeout",
                      sid, killed.error());
    }
    return scopes().trip(sid);
}

std::optional<Outcome> Pooled::outcome() { return std::nullopt; }

// Also clears a limit left by a prepare that was never followed by an attach.
void Pooled::release(std::string_view sid) {
    static_cast<void>(take_budget(sid));
    scopes().release(sid);
}

// Returns 0 both when sweeping is not allowed here and when nothing was left over.
std::uint64_t Pooled::sweep() {
    const auto* settings = config();
    if (settings == nullptr || !settings::local_enforce() || !settings::enforcement_on() || !in_runtime()) return 0;
    return pool::sweep(*settings);
}

}  // namespace corvane::agents::resources::linux::platform

namespace corvane::agents::resources {

// The object holds no data of its own; what it works on sits in the function-local statics of the
// platform code, shared by the whole process.
Enforcer& enforcer() {
    static linux::platform::Pooled shared;
    return shared;
}

}  // namespace corvane::agents::resources
