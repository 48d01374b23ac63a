/*
 * Decides from one round of signals whether new work is admitted, what the pool's memory target
 * is, which CPU weights change and whether a session is stopped. The steps run in a fixed order
 * over one GovernorState, which carries sample windows, holds and clocks from round to round, so a
 * caller must keep that state between calls. The steps only fill in a Decision and carry nothing
 * out. Where a control is observed rather than acting, the state still moves on as if it acted,
 * and the result goes into the observed list or, for admission, is published as open.
 */
#include "agents/resources/governor/governor.h"

#include <cmath>
#include <limits>

namespace corvane::agents::resources::governor {

namespace {

constexpr std::uint64_t window_ms = 30'000;
constexpr std::uint64_t calm_ms = 30'000;
constexpr std::uint64_t target_spacing_ms = 10'000;
constexpr std::uint64_t throttle_hold_ms = 60'000;
constexpr std::uint64_t trip_spacing_ms = 10'000;
constexpr std::uint64_t recent_stop_ms = 120'000;
constexpr std::uint64_t low_disk_bytes = 2'147'483'648;
constexpr double full_pressure_hot = 10.0;
// Compared with "greater than", so full pressure trips once it has lasted 10000 ms.
constexpr std::uint64_t full_pressure_trip_ms = 9'999;
constexpr std::uint16_t throttled_weight = 25;
constexpr std::uint16_t released_session_weight = 100;
constexpr std::uint16_t io_weight = 100;

// Stops at zero instead of wrapping around. It serves times and also event counters: one that
// restarts and goes from 5 to 2 gives a rise of 0, not a huge number.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

Control control_of(Admission reason) {
    switch (reason) {
        case Admission::memory_pressure:
        case Admission::pool_memory: return Control::memory;
        case Admission::cpu_pressure: return Control::cpu;
        case Admission::disk: return Control::disk_space;
    }
    return Control::memory;
}

// Observed controls count too, so that the state follows the same course in both cases and only
// the output differs.
bool pool_counts(const Capabilities& view, Control control) {
    const auto state = view.get(control, Level::pool);
    return state && (state->acts() || state->observes());
}

bool pool_observed(const Capabilities& view, Control control) { return view.observes(control, Level::pool); }

// Admission as the outside sees it, which can differ from the state's own open and reason.
struct Published {
    bool open = true;
    std::optional<Admission> reason;
    friend bool operator==(const Published&, const Published&) = default;
};

Published published(const Capabilities& view, bool open, std::optional<Admission> reason) {
    // A closure for an observed control is not shown: a state closed for cpu_pressure, with CPU
    // observed at the pool, is published as open without a reason.
    if (reason && pool_observed(view, control_of(*reason))) return {};
    return {open, reason};
}

bool has_session(const Signals& signals, const std::string& sid) {
    for (const auto& session : signals.sessions)
        if (session.sid == sid) return true;
    return false;
}

// Must run before the growth figures are read, since it adds this round's sample. Sessions missing
// from the signals lose their window and their tripped mark, so one that comes back under the same
// id starts afresh.
void record(GovernorState& state, const Signals& signals) {
    const std::uint64_t now = signals.now_ms;
    std::set<std::string> present;
    for (const auto& session : signals.sessions) present.insert(session.sid);
    std::erase_if(state.windows, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(state.tripped, [&](const std::string& sid) { return !present.contains(sid); });
    for (const auto& session : signals.sessions) {
        auto& window = state.windows[session.sid];
        window.push_back(Sample{.memory_bytes = session.memory_bytes,
                                .written_bytes = session.written_bytes,
                                .at_ms = now});
        while (!window.empty() && since(now, window.front().at_ms) > window_ms) window.pop_front();
    }
}

// The first match wins, so the order decides which reason is given when several hold. A missing
// reading does not close admission. Pressure exactly at its limit closes it, while free disk space
// exactly at the floor does not.
std::optional<Admission> admission_reason(const Signals& signals, const GovernorLimits& limits,
                                          const Capabilities& view, std::uint64_t target) {
    if (pool_counts(view, Control::memory) && signals.memory_pressure_some &&
        *signals.memory_pressure_some >= limits.memory_pressure_limit)
        return Admission::memory_pressure;
    if (pool_counts(view, Control::cpu) && signals.cpu_pressure_some &&
        *signals.cpu_pressure_some >= limits.cpu_pressure_limit)
        return Admission::cpu_pressure;
    if (pool_counts(view, Control::disk_space) && signals.free_disk_bytes &&
        *signals.free_disk_bytes < limits.free_disk_floor_bytes)
        return Admission::disk;
    // With a target of 10 GB this closes admission from about 8.5 GB of pool memory, before the
    // pool reaches the target.
    if (pool_counts(view, Control::memory) && signals.pool_memory_bytes &&
        static_cast<double>(*signals.pool_memory_bytes) >= 0.85 * static_cast<double>(target))
        return Admission::pool_memory;
    return std::nullopt;
}

// Closes at once, but reopens only after a calm stretch. The last reason stays in place while the
// calm is being timed.
void admission(GovernorState& state, const Signals& signals, const GovernorLimits& limits, const Capabilities& view,
               Decision& decision) {
    const std::uint64_t now = signals.now_ms;
    const Published before = published(view, state.open, state.reason);
    // Uses the target left by the previous round, because the target is adjusted after this step;
    // until one is set, the table ceiling stands in.
    const auto reason = admission_reason(signals, limits, view, state.pool_target.value_or(limits.table_ceiling_bytes));
    if (reason) {
        state.calm_since.reset();
        const bool was_open = state.open;
        const auto old_reason = state.reason;
        state.open = false;
        state.reason = reason;
        // Reported when admission closes or its reason changes, not again in each round that it
        // stays closed.
        if ((was_open || old_reason != reason) && pool_observed(view, control_of(*reason))) {
            // GCC 12 at -O2 reports the variant's inactive string and optional
            // members as maybe uninitialized while it moves this temporary; only
            // the active member is ever read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
            decision.observed.push_back(Observed{*reason});
#pragma GCC diagnostic pop
        }
    } else if (!state.open) {
        // The first calm round only starts the clock: calm since 100000 reopens at 130000. A
        // reason in between clears the clock, and the wait begins again.
        if (!state.calm_since) {
            state.calm_since = now;
        } else if (since(now, *state.calm_since) >= calm_ms) {
            state.open = true;
            state.reason.reset();
            state.calm_since.reset();
        }
    }
    const Published after = published(view, state.open, state.reason);
    decision.admission_open = after.open;
    decision.admission_reason = after.reason;
    decision.admission_changed = after != before;
}

// Shrinks the target under pressure and grows it back step by step when pressure is low. Without a
// pressure reading it stays as it is.
void pool_target(GovernorState& state, const Signals& signals, const GovernorLimits& limits, const Capabilities& view,
                 Decision& decision) {
    if (!pool_counts(view, Control::memory)) return;
    const std::uint64_t now = signals.now_ms;
    const std::uint64_t current = state.pool_target.value_or(limits.table_ceiling_bytes);
    std::uint64_t next = current;
    if (signals.memory_pressure_some) {
        const double pressure = *signals.memory_pressure_some;
        // Shrinks to what the pool uses now, but not below the floor. Between half of the shrink
        // pressure and the full value the target holds, which keeps it from swinging: with a limit
        // of 20, it shrinks from 20 and grows below 10.
        if (pressure >= limits.shrink_pressure && signals.pool_memory_bytes && *signals.pool_memory_bytes < current) {
            next = std::max(*signals.pool_memory_bytes, limits.target_floor_bytes);
        } else if (pressure < limits.shrink_pressure / 2) {
            // The step is a tenth of the ceiling, not of the current target: with a ceiling of
            // 1000, a target of 600 grows to 700. The sum is capped before it can overflow.
            const std::uint64_t step = saturating_u64(static_cast<double>(limits.table_ceiling_bytes) * 0.1);
            const std::uint64_t grown =
                current > std::numeric_limits<std::uint64_t>::max() - step ? std::numeric_limits<std::uint64_t>::max()
                                                                             : current + step;
            next = std::min(grown, limits.table_ceiling_bytes);
        }
    }
    const double distance = current > next ? static_cast<double>(current - next) : static_cast<double>(next - current);
    // Moves of 5% or less are ignored, except the one that reaches the ceiling. From 1000 a drop
    // to 960 is skipped, but a rise from 980 to a ceiling of 1000 passes; otherwise the target
    // could stay stuck just below it.
    const bool significant = distance > 0.05 * static_cast<double>(current) ||
                             (next == limits.table_ceiling_bytes && next != current);
    if (next == current || !significant) return;
    // A change that comes too early is not kept for later; the next round works it out anew from
    // its own signals.
    if (state.target_changed_at && since(now, *state.target_changed_at) < target_spacing_ms) return;
    // Stored for an observed control too, so that later rounds and the admission test go by the
    // target that would have applied.
    state.pool_target = next;
    state.target_changed_at = now;
    if (pool_observed(view, Control::memory)) {
        decision.observed.push_back(Observed{Observed::Target{next}});
        return;
    }
    decision.apply = PoolTargets{.table_ceiling_bytes = limits.table_ceiling_bytes,
                                 .target_bytes = next,
                                 .pool_process_limit = limits.pool_process_limit,
                                 .agent_cpus = limits.agent_cpus,
                                 .pool_cpu_weight = limits.pool_cpu_weight,
                                 .io_weight = io_weight};
}

// Sessions without a CPU reading are passed over, and of equal readings the later session wins.
// None when no session has a reading.
std::optional<std::string> heaviest(const Signals& signals) {
    std::optional<std::string> found;
    double most = 0;
    for (const auto& session : signals.sessions) {
        if (!session.cpu_percent) continue;
        if (!found || *session.cpu_percent >= most) {
            found = session.sid;
            most = *session.cpu_percent;
        }
    }
    return found;
}

Throttle session_weight(const std::string& sid, std::uint16_t weight) {
    return Throttle{.target = sid, .cpu_weight = weight, .io_weight = std::nullopt};
}

// Lowers the weights as soon as CPU pressure reaches its limit and restores them once a hold has
// run out. Each hot round renews the hold: last hot at 20000, the release comes in the first round
// that is not hot from 80000 on.
void cpu_throttle(GovernorState& state, const Signals& signals, const GovernorLimits& limits, const Capabilities& view,
                  Decision& decision) {
    const std::uint64_t now = signals.now_ms;
    const bool hot = signals.cpu_pressure_some && *signals.cpu_pressure_some >= limits.cpu_pressure_limit;
    const auto io = view.get(Control::io, Level::pool);
    // The I/O weight goes along only where the pool's I/O control is enforced; otherwise the
    // change leaves it out, on throttling and on release alike.
    const bool io_enforced = io && io->kind == State::Kind::enforced;
    if (!state.throttled.pool) {
        if (!hot) return;
        push_throttle(view, Level::pool,
                      Throttle{.target = std::nullopt,
                               .cpu_weight = throttled_weight,
                               .io_weight = io_enforced ? std::optional<std::uint16_t>{throttled_weight} : std::nullopt},
                      decision);
        const auto session = heaviest(signals);
        if (session) push_throttle(view, Level::session, session_weight(*session, throttled_weight), decision);
        // The hold is set whatever the view lets through, so the throttle is pushed once and not
        // in each hot round.
        state.throttled = ThrottleHold{.pool = true, .session = session};
        state.release_at = now + throttle_hold_ms;
        return;
    }
    if (!hot) {
        if (now < state.release_at) return;
        push_throttle(view, Level::pool,
                      Throttle{.target = std::nullopt,
                               .cpu_weight = limits.pool_cpu_weight,
                               .io_weight = io_enforced ? std::optional<std::uint16_t>{io_weight} : std::nullopt},
                      decision);
        // A slowed session that has ended needs no release, so only the pool's weights are
        // restored then.
        if (state.throttled.session && has_session(signals, *state.throttled.session))
            push_throttle(view, Level::session, session_weight(*state.throttled.session, released_session_weight),
                          decision);
        state.throttled = ThrottleHold{};
        return;
    }
    state.release_at = now + throttle_hold_ms;
    // A slowed session that is still present stays the chosen one even if another now uses more
    // CPU. A new one is picked only when it is gone or none could be chosen before.
    if (!state.throttled.session || !has_session(signals, *state.throttled.session)) {
        const auto session = heaviest(signals);
        state.throttled.session = session;
        if (session) push_throttle(view, Level::session, session_weight(*session, throttled_weight), decision);
    }
}

// What the stop rules need from earlier rounds: how long full pressure has lasted, and how far the
// memory event counters rose since the last reading.
struct Clocks {
    std::optional<std::uint64_t> full_for;
    std::optional<MemoryEvents> rises;
    bool oom_alarm = false;
};

// Call it once in a round: it moves the stored counters forward, and a second call would see no
// rise.
Clocks memory_clocks(GovernorState& state, const Signals& signals) {
    const std::uint64_t now = signals.now_ms;
    Clocks clocks;
    const bool hot = signals.memory_pressure_full && *signals.memory_pressure_full >= full_pressure_hot;
    if (hot && !state.full_since) state.full_since = now;
    // A missing reading counts as not hot and breaks the stretch, so the time measured is without
    // gaps.
    if (!hot) state.full_since.reset();
    if (state.full_since) clocks.full_for = since(now, *state.full_since);
    if (state.last_events && signals.memory_events) {
        const auto& before = *state.last_events;
        const auto& current = *signals.memory_events;
        clocks.rises = MemoryEvents{.max = since(current.max, before.max),
                                    .oom = since(current.oom, before.oom),
                                    .oom_kill = since(current.oom_kill, before.oom_kill),
                                    .high = since(current.high, before.high)};
        clocks.oom_alarm = clocks.rises->oom > 0 || clocks.rises->oom_kill > 0;
    }
    // Rounds without counters keep the older reading, so the next rise covers the whole gap. The
    // first reading gives no rise, as there is nothing to compare it with.
    if (signals.memory_events) state.last_events = signals.memory_events;
    return clocks;
}

TripCause cause_of(std::string condition, const Signals& signals, const GovernorLimits& limits, const Clocks& clocks) {
    TripCause cause{.condition = std::move(condition),
                    .pool_memory_bytes = signals.pool_memory_bytes,
                    .pool_memory_current_bytes = signals.pool_memory_current_bytes,
                    .table_ceiling_bytes = limits.table_ceiling_bytes,
                    .enforced_cap_bytes = limits.enforced_cap_bytes,
                    .memory_pressure_full_centi = centi(signals.memory_pressure_full),
                    .pool_memory_pressure_full_centi = centi(signals.pool_memory_pressure_full),
                    .full_for_ms = clocks.full_for};
    if (clocks.rises) {
        cause.max_rise = clocks.rises->max;
        cause.oom_rise = clocks.rises->oom;
        cause.oom_kill_rise = clocks.rises->oom_kill;
        cause.high_rise = clocks.rises->high;
    }
    return cause;
}

// Finds the condition first, in the order oom, pool ceiling, full pressure, and then the session
// to stop. None when no condition holds or no candidate has a memory reading.
std::optional<LimitEvent> memory_stop(const GovernorState& state, const Signals& signals, const GovernorLimits& limits,
                                      const Clocks& clocks, const std::vector<const SessionSignals*>& candidates) {
    std::string condition;
    bool peak = false;
    // The lower of the two ceilings counts, as the pool cannot grow past an enforced cap that lies
    // below the table's value.
    const std::uint64_t ceiling = limits.enforced_cap_bytes
                                      ? std::min(limits.table_ceiling_bytes, *limits.enforced_cap_bytes)
                                      : limits.table_ceiling_bytes;
    if (clocks.oom_alarm) {
        condition = "oom";
        // After an oom event the memory may already have been given back, so the peak is measured
        // instead of the latest figure. Samples of 100, 900 and 200 give a growth of 100 but a
        // peak growth of 800.
        peak = true;
    } else if (signals.pool_memory_bytes &&
               static_cast<double>(*signals.pool_memory_bytes) >= 0.95 * static_cast<double>(ceiling)) {
        condition = "pool_ceiling";
    } else if (clocks.full_for && *clocks.full_for > full_pressure_trip_ms) {
        condition = "full_pressure";
    } else {
        return std::nullopt;
    }
    const SessionSignals* chosen = nullptr;
    std::pair<std::uint64_t, std::uint64_t> best{};
    for (const auto* session : candidates) {
        if (!session->memory_bytes) continue;
        const std::uint64_t measure = peak ? peak_growth(state, session->sid, &Sample::memory_bytes)
                                           : growth(state, session->sid, &Sample::memory_bytes);
        // Growth decides first and current use only breaks ties: a session that grew by 300 and
        // holds 500 comes before one that grew by 200 and holds 5000. On a full tie the later
        // session wins.
        const std::pair key{measure, *session->memory_bytes};
        if (chosen == nullptr || key >= best) {
            chosen = session;
            best = key;
        }
    }
    if (chosen == nullptr) return std::nullopt;
    return LimitEvent{.cause = cause_of(std::move(condition), signals, limits, clocks),
                      .sid = chosen->sid,
                      .command = chosen->top_process,
                      .measured = *chosen->memory_bytes,
                      .limit = limits.table_ceiling_bytes,
                      .control = Control::memory};
}

std::optional<LimitEvent> process_stop(const Signals& signals, const GovernorLimits& limits, const Clocks& clocks,
                                       const std::vector<const SessionSignals*>& candidates) {
    const SessionSignals* chosen = nullptr;
    for (const auto* session : candidates) {
        // A session exactly at the limit qualifies. Among those that do, the one with the most
        // processes is chosen, and the later one on a tie.
        if (!session->processes || *session->processes < limits.session_process_limit) continue;
        if (chosen == nullptr || *session->processes >= *chosen->processes) chosen = session;
    }
    if (chosen == nullptr) return std::nullopt;
    return LimitEvent{.cause = cause_of("processes", signals, limits, clocks),
                      .sid = chosen->sid,
                      .command = chosen->top_process,
                      .measured = *chosen->processes,
                      .limit = limits.session_process_limit,
                      .control = Control::processes};
}

// Stops a session only when disk space is low and a single session among the candidates did most
// of the recent writing. Growth is taken over the sample window, so writing from before it does
// not count.
std::optional<LimitEvent> disk_stop(const GovernorState& state, const Signals& signals, const GovernorLimits& limits,
                                    const Clocks& clocks, const std::vector<const SessionSignals*>& candidates) {
    if (!signals.free_disk_bytes || *signals.free_disk_bytes >= low_disk_bytes) return std::nullopt;
    std::uint64_t total = 0;
    const SessionSignals* writer = nullptr;
    std::uint64_t most = 0;
    for (const auto* session : candidates) {
        const std::uint64_t grew = growth(state, session->sid, &Sample::written_bytes);
        total = total > std::numeric_limits<std::uint64_t>::max() - grew ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + grew;
        if (writer == nullptr || grew >= most) {
            writer = session;
            most = grew;
        }
    }
    // With nothing written in the window, no candidate can be blamed for the low space.
    if (writer == nullptr || total == 0) return std::nullopt;
    // The writer did more than half of all writing.
    if (static_cast<double>(total) >= 2.0 * static_cast<double>(most)) return std::nullopt;
    // Here measured is what the session wrote within the window, and limit is the free space left.
    return LimitEvent{.cause = cause_of("disk_space", signals, limits, clocks),
                      .sid = writer->sid,
                      .command = writer->top_process,
                      .measured = most,
                      .limit = *signals.free_disk_bytes,
                      .control = Control::disk_space};
}

// Picks at most one session in a round and leaves at least 10000 ms between stops, so the effect
// of one can show in the signals before the next.
void trip(GovernorState& state, const Signals& signals, const GovernorLimits& limits, const Capabilities& view,
          const Clocks& clocks, Decision& decision) {
    const std::uint64_t now = signals.now_ms;
    if (state.last_trip_at && since(now, *state.last_trip_at) < trip_spacing_ms) return;
    // After a stop, the memory rule waits until the tripped sessions have left the signals or
    // 120000 ms have passed. The process and disk rules do not wait for this.
    const bool recent =
        !state.tripped.empty() && state.last_trip_at && since(now, *state.last_trip_at) < recent_stop_ms;
    // The pointers refer into signals.sessions and are used only during this call. Sessions
    // already tripped are left out, so the same one is not chosen twice while it is still listed.
    std::vector<const SessionSignals*> candidates;
    for (const auto& session : signals.sessions)
        if (!state.tripped.contains(session.sid)) candidates.push_back(&session);
    std::optional<LimitEvent> event;
    if (!recent) event = memory_stop(state, signals, limits, clocks, candidates);
    if (!event) event = process_stop(signals, limits, clocks, candidates);
    if (!event) event = disk_stop(state, signals, limits, clocks, candidates);
    if (!event) return;
    const auto level_state = view.get(event->control, Level::session);
    if (!level_state || !(level_state->acts() || level_state->observes())) return;
    // Marked before the event is moved from below, and for observed stops too, so that these also
    // keep the spacing and are not repeated each round.
    state.tripped.insert(event->sid);
    state.last_trip_at = now;
    // Full pressure must last a whole new stretch before it can cause another stop.
    state.full_since.reset();
    if (level_state->observes())
        decision.observed.push_back(Observed{std::move(*event)});
    else
        decision.trip = std::move(event);
}

}  // namespace

std::string_view word(Admission reason) {
    switch (reason) {
        case Admission::memory_pressure: return "memory_pressure";
        case Admission::cpu_pressure: return "cpu_pressure";
        case Admission::disk: return "disk";
        case Admission::pool_memory: return "pool_memory";
    }
    return "memory_pressure";
}

std::optional<std::string_view> reason_word(std::uint8_t code) {
    // The bound must follow the enum: only the codes 0 to 3 may reach the cast.
    if (code > 3) return std::nullopt;
    return word(static_cast<Admission>(code));
}

std::uint8_t code(std::optional<Admission> reason) {
    return reason ? static_cast<std::uint8_t>(*reason) : no_reason;
}

// Percent in hundredths, rounded: 12.34 becomes 1234. Negative, infinite and NaN readings give
// none, as they have no meaningful whole number.
std::optional<std::uint64_t> centi(std::optional<double> percent) {
    if (!percent || !std::isfinite(*percent) || *percent < 0) return std::nullopt;
    return saturating_u64(std::round(*percent * 100.0));
}

// The newest reading in the window minus the oldest; samples without one are skipped, so 100,
// none, 400 gives 300. A fall, a single reading or an unknown session gives 0.
std::uint64_t growth(const GovernorState& state, const std::string& sid, Figure figure) {
    const auto found = state.windows.find(sid);
    if (found == state.windows.end()) return 0;
    std::optional<std::uint64_t> oldest;
    std::optional<std::uint64_t> newest;
    for (const auto& sample : found->second) {
        const auto& value = sample.*figure;
        if (!value) continue;
        if (!oldest) oldest = value;
        newest = value;
    }
    if (!oldest || *newest < *oldest) return 0;
    return *newest - *oldest;
}

std::uint64_t peak_growth(const GovernorState& state, const std::string& sid, Figure figure) {
    const auto found = state.windows.find(sid);
    if (found == state.windows.end()) return 0;
    std::optional<std::uint64_t> oldest;
    std::uint64_t peak = 0;
    for (const auto& sample : found->second) {
        const auto& value = sample.*figure;
        if (!value) continue;
        if (!oldest) oldest = value;
        peak = std::max(peak, *value);
    }
    if (!oldest) return 0;
    // Cannot wrap around, because the oldest reading is itself part of the peak.
    return peak - *oldest;
}

// The CPU control at the given level decides for the whole change, including any I/O weight in it.
// If it neither acts nor observes, the change is dropped.
void push_throttle(const Capabilities& view, Level level, Throttle change, Decision& decision) {
    const auto state = view.get(Control::cpu, level);
    if (!state) return;
    if (state->acts())
        decision.throttles.push_back(std::move(change));
    else if (state->observes())
        decision.observed.push_back(Observed{std::move(change)});
}

Decision decide(GovernorState& state, const Signals& signals, const GovernorLimits& limits,
                const Capabilities& view) {
    Decision decision;
    record(state, signals);
    admission(state, signals, limits, view, decision);
    pool_target(state, signals, limits, view, decision);
    cpu_throttle(state, signals, limits, view, decision);
    // Runs in each round, before trip can return early, so that the pressure clock and the
    // counters keep up even while stops are held back.
    const Clocks clocks = memory_clocks(state, signals);
    trip(state, signals, limits, view, clocks, decision);
    return decision;
}

}  // namespace corvane::agents::resources::governor
