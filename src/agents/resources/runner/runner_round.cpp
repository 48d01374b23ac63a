/*
 * Runs one enforcement round: step samples signals through the enforcer, lets the governor decide
 * under the state lock, then carries the decision out in order, from admission through the pool
 * memory target and throttles to at most one trip. A trip stops and closes a session, then
 * restarts it, parks its key or leaves it stopped, as the recovery rules decided. Shared data is
 * reached through state.with, and no callback passed to it awaits anything. The other functions
 * turn measurements and decisions into log text.
 */
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "agents/resources/arm.h"
#include "agents/resources/runner/runner.h"
#include "log/log.h"
#include "rt/spawn.h"
#include "text/overloaded.h"

namespace corvane::agents::resources::runner {

namespace {

// Decimal megabytes, rounded down: 1,999,999 bytes gives 1.
std::uint64_t megabytes(std::uint64_t bytes) { return bytes / 1'000'000; }

std::string mb_or_dash(const std::optional<std::uint64_t>& bytes) {
    return bytes ? fmt::format("{}MB", megabytes(*bytes)) : std::string{"-"};
}

// The input is in hundredths of a percent, and the fraction is padded to two digits: 1205 prints
// as 12.05% and 7 as 0.07%.
std::string centi_or_dash(const std::optional<std::uint64_t>& centi) {
    return centi ? fmt::format("{}.{:02}%", *centi / 100, *centi % 100) : std::string{"-"};
}

std::string count_or_dash(const std::optional<std::uint64_t>& count) {
    return count ? fmt::format("{}", *count) : std::string{"-"};
}

// Accepts 1 to 32 characters from a to z and underscore. This keeps spaces and equals signs out of
// the key=value text that cause_words builds; a condition that fails is written there as "other".
bool plain_condition(std::string_view condition) {
    if (condition.empty() || condition.size() > 32) return false;
    for (const char c : condition)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

// With the default rounding mode 2.5 prints as 2 and 3.5 as 4; a missing reading prints as a dash.
std::string pressure(std::optional<double> value) {
    if (!value) return "-";
    return fmt::format("{:.0f}", std::nearbyint(*value));  // ties to even
}

std::string reason_text(std::optional<governor::Admission> reason) {
    return reason ? std::string{governor::word(*reason)} : std::string{"resources"};
}

// No target means the change is for the whole pool, and no cpu_weight leaves only the general
// wording without a number.
std::string throttle_text(const Throttle& change) {
    if (!change.target) return change.cpu_weight ? fmt::format("pool cpu weight {}", *change.cpu_weight) : "pool weights";
    return change.cpu_weight ? fmt::format("session {} cpu weight {}", *change.target, *change.cpu_weight)
                             : fmt::format("session {} weights", *change.target);
}

std::string observed_text(const governor::Observed& item, const std::string& pressures) {
    // Each alternative held in item.what needs an overload here, or std::visit does not compile.
    // The reference member is valid because the visitor lives only for this one call.
    struct Visit {
        const std::string& pressures;
        std::string operator()(const LimitEvent& trip) const {
            return fmt::format("session {} would be stopped: {}", trip.sid, measured(trip));
        }
        std::string operator()(governor::Admission reason) const {
            return fmt::format("admission would close ({}, {})", governor::word(reason), pressures);
        }
        std::string operator()(const governor::Observed::Target& target) const {
            return fmt::format("pool memory target would be {} MB", megabytes(target.bytes));
        }
        std::string operator()(const Throttle& change) const {
            if (!change.cpu_weight) return "a cpu weight would change";
            if (change.target)
                return fmt::format("session {} cpu weight would be {} ({})", *change.target, *change.cpu_weight,
                                   pressures);
            return fmt::format("pool cpu weight would be {} ({})", *change.cpu_weight, pressures);
        }
    };
    return std::visit(Visit{pressures}, item.what);
}

// Tells two failures apart: an empty optional logs nothing, while an answer that holds an error
// becomes a warning with the enforcer's reason.
void log_applied(const std::optional<std::expected<void, std::string>>& result, const std::string& text) {
    if (!result) return;  // the task failed: nothing to say
    if (*result)
        log::info(log_target, "resources: {}", text);
    else
        log::warn(log_target, "resources: {} not applied ({})", text, result->error());
}

// Ends one session in a fixed order: mark it, decide and record the outcome, hold its work, stop
// it, close it, then act on the outcome. The reference parameters must stay alive until the
// coroutine finishes, which step ensures by awaiting it.
boost::asio::awaitable<void> trip(Host& host, std::uint64_t now, ResourcesState& state, Enforcer& enforcer,
                                  rt::Runtime& runtime, LimitEvent event) {
    const std::string sid = event.sid;
    const std::string measurement = measured(event);
    const auto key = host.key_of(sid);
    // Without a key there is no history to update and no session to mark or close, so the sid only
    // goes to the enforcer and is counted as an orphan.
    if (!key) {
        auto stop = [sid](Enforcer& e) { return e.trip(sid); };
        auto stopped = co_await arm_with(runtime, enforcer, std::move(stop));
        static_cast<void>(stopped);
        state.with([](Wiring& wiring) { ++wiring.orphans; });
        log::warn(log_target, "resources: stopped {}, which holds no session here: {}", sid, measurement);
        co_return;
    }
    // When mark returns false the step ends before the recovery rules run, so a session that was
    // already ending leaves the history and the recoveries unchanged.
    if (!host.mark(sid, recovery_rules::failed_reply(event))) {
        log::info(log_target, "resources: {} was already ending when its trip came ({})", sid, measurement);
        co_return;
    }
    // The history is saved under the state's lock, so the whole step runs on the pool.
    auto decide = [&] {
        return state.with([&](Wiring& wiring) {
            auto next = recovery_rules::next_with(wiring.history, *key, event, now, wiring.parking);
            // The entry names the sid being stopped. on_session_changed ignores that sid, so only
            // a successor under the same key can move the recovery on. Other outcomes drop an
            // entry left by an earlier trip.
            if (std::holds_alternative<recovery_rules::Restart>(next))
                wiring.recoveries[*key] = Recovery{.sid = sid, .restarted = false};
            else
                wiring.recoveries.erase(*key);
            wiring.save();
            return next;
        });
    };
    // decide uses this coroutine's locals by reference; awaiting it here keeps them alive until it
    // has returned.
    auto outcome = co_await rt::blocking(runtime, std::move(decide));
    // The awaiting branches below switch over this kind, so each outcome is
    // answered there.
    const NextKind next = std::visit(text::overloaded{
                                         [](const recovery_rules::Restart&) { return NextKind::restart; },
                                         [](const recovery_rules::Park&) { return NextKind::parked; },
                                         [](const recovery_rules::Stop&) { return NextKind::stopped; },
                                     },
                                     outcome);
    // The hold goes on before the stop, so queued work stays back between the end of the old
    // session and the recovery turn. Each way in which the recovery ends must release it again.
    if (next == NextKind::restart) host.hold(*key, true);
    log::warn(log_target, "resources: stopping session {} to protect this computer: {}", sid, measurement);
    auto stop = [sid](Enforcer& e) { return e.trip(sid); };
    const auto tripped = co_await arm_with(runtime, enforcer, std::move(stop));
    // tripped is empty when the task itself failed. Neither that nor an error from the enforcer
    // ends the step: the session is still closed and the outcome still carried out.
    if (tripped && !*tripped)
        log::info(log_target, "resources: session {} had no compartment to end ({})", sid, tripped->error());
    std::string closing = sid;
    co_await host.close(std::move(closing), event, next);

    switch (next) {
        case NextKind::restart: {
            std::string prompt = std::get<recovery_rules::Restart>(outcome).prompt;
            auto restarted = co_await host.restart(sid, std::move(prompt));
            if (!restarted) {
                // Undoes what decide and the hold set up. Without this the key would stay in
                // recovery with its work held, and no successor would come to end it.
                state.with([&](Wiring& wiring) { wiring.end_recovery(*key); });
                host.hold(*key, false);
                log::warn(log_target, "resources: session {} could not be restarted ({})", sid, restarted.error());
                co_return;
            }
            // True only when the prompt was not taken and the entry was still there. No recovery
            // turn will come then, so the hold is released now. Otherwise it stays until
            // on_session_changed sees the turn finish or a person's start ends the recovery.
            const bool ended =
                state.with([&](Wiring& wiring) { return wiring.restarted(*key, restarted->prompted); });
            if (ended) host.hold(*key, false);
            if (restarted->prompted)
                log::info(log_target,
                          "resources: session {} restarted once as {}; its queued work waits for the recovery turn", sid,
                          restarted->new_sid);
            else
                log::warn(log_target,
                          "resources: session {} restarted once as {}, which did not take its recovery prompt; its held "
                          "work goes on",
                          sid, restarted->new_sid);
            break;
        }
        case NextKind::parked: {
            // The park is read again under the lock because the awaits above gave may_start or
            // clear_park time to lift it; host.park is skipped when it is gone.
            const auto quarantine = state.with([&](Wiring& wiring) { return wiring.quarantine(*key); });
            if (quarantine) host.park(*key);
            log::warn(log_target, "resources: {} parked ({}): stopped twice, {}", *key,
                      std::get<recovery_rules::Park>(outcome).reason, measurement);
            break;
        }
        case NextKind::stopped:
            state.with([&](Wiring& wiring) { wiring.end_recovery(*key); });
            // This trip set no hold, but an earlier one that was still waiting for its recovery
            // turn may have, and nothing would release it after this stop.
            host.hold(*key, false);
            host.stopped_again(*key);
            log::warn(log_target, "resources: {} stopped again ({}); parking is off, so it is not parked", *key,
                      measurement);
            break;
    }
}

}  // namespace

std::string_view word(NextKind kind) {
    switch (kind) {
        case NextKind::restart: return "restart";
        case NextKind::parked: return "parked";
        case NextKind::stopped: return "stopped";
    }
    // Reached only by a value that no case names.
    return "restart";
}

// Keys keep a fixed order, and a missing reading prints as a dash instead of being left out.
// Durations are cut to whole seconds: a full_for_ms of 12900 prints as 12s.
std::string cause_words(const TripCause& cause) {
    return fmt::format(
        "condition={} pool={} with_cache={} ceiling={} cap={} outside_full={} pool_full={} full_for={} max_rise={} "
        "oom_rise={} oom_kill_rise={} high_rise={}",
        plain_condition(cause.condition) ? cause.condition : std::string{"other"}, mb_or_dash(cause.pool_memory_bytes),
        mb_or_dash(cause.pool_memory_current_bytes), mb_or_dash(cause.table_ceiling_bytes),
        mb_or_dash(cause.enforced_cap_bytes), centi_or_dash(cause.memory_pressure_full_centi),
        centi_or_dash(cause.pool_memory_pressure_full_centi),
        cause.full_for_ms ? fmt::format("{}s", *cause.full_for_ms / 1000) : std::string{"-"},
        count_or_dash(cause.max_rise), count_or_dash(cause.oom_rise), count_or_dash(cause.oom_kill_rise),
        count_or_dash(cause.high_rise));
}

// Process counts print as they are; any other control is treated as bytes. A reading of
// 2,100,000,000 against a limit of 2,000,000,000 gives "2100 MB of 2000 MB", followed by the cause
// in brackets when there is one.
std::string measured(const LimitEvent& trip) {
    const std::string main =
        trip.control == Control::processes
            ? fmt::format("{} {} of {}", word(trip.control), trip.measured, trip.limit)
            : fmt::format("{} {} MB of {} MB", word(trip.control), megabytes(trip.measured), megabytes(trip.limit));
    if (!trip.cause) return main;
    return fmt::format("{} ({})", main, cause_words(*trip.cause));
}

std::string pressure_numbers(std::optional<double> cpu, std::optional<double> memory) {
    return fmt::format("cpu {}, memory {}", pressure(cpu), pressure(memory));
}

// Finishes its actions, a trip included, before it returns. As run awaits it, the next sample is
// taken only after this round's changes have been tried.
boost::asio::awaitable<void> step(Host& host, std::uint64_t now, ResourcesState& state, Enforcer& enforcer,
                                  rt::Runtime& runtime) {
    if (!state.with([](Wiring& wiring) { return wiring.watches(); })) co_return;
    auto sample = [](Enforcer& e) { return e.signals(); };
    auto sampled = co_await arm_with(runtime, enforcer, std::move(sample));
    // A failed sample ends the round with the governor, the admission and the last signals left as
    // they were.
    if (!sampled) co_return;
    // Formatted now because sampled is moved into last_signals below, while the observed notes
    // need these numbers later.
    const std::string pressures = pressure_numbers(sampled->cpu_pressure_some, sampled->memory_pressure_some);

    // The decision, the admission and the stored signals change under one lock, so a reader such
    // as detail sees them from the same round.
    auto decision = state.with([&](Wiring& wiring) {
        const auto view = enforcer.governor_view(wiring.capabilities);
        auto made = governor::decide(wiring.governor, *sampled, wiring.limits, view);
        if (made.admission_changed)
            wiring.admission = AdmissionPair{.open = made.admission_open, .reason = governor::code(made.admission_reason)};
        wiring.last_signals = std::move(*sampled);
        return made;
    });

    // host.key_of is called between the two locked steps, not inside them. outside_named runs even
    // when no name was found, because it also drops names whose owners have gone.
    const auto unnamed = state.with([](Wiring& wiring) { return wiring.outside_unnamed(); });
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> named;
    for (const auto& sid : unnamed)
        if (const auto key = host.key_of(sid)) named.emplace_back(sid, agent_of(*key));
    state.with([&](Wiring& wiring) { wiring.outside_named(named); });

    if (decision.admission_changed) {
        const std::string text = decision.admission_reason ? fmt::format("admission closed ({})",
                                                                          reason_text(decision.admission_reason))
                                                           : std::string{"admission open"};
        log::info(log_target, "resources: {}", text);
        host.admission(decision.admission_open);
    }

    if (decision.apply) {
        const std::string text = fmt::format("pool memory target {} MB", megabytes(decision.apply->target_bytes));
        const PoolTargets targets = *decision.apply;
        auto apply = [targets](Enforcer& e) { return e.apply(targets); };
        const auto applied = co_await arm_with(runtime, enforcer, std::move(apply));
        log_applied(applied, text);
    }

    // Changes go out one after another; one that fails is logged and the rest still run.
    for (const auto& change : decision.throttles) {
        auto weigh = [change](Enforcer& e) { return e.throttle(change); };
        const auto weighed = co_await arm_with(runtime, enforcer, std::move(weigh));
        log_applied(weighed, throttle_text(change));
    }

    for (const auto& item : decision.observed)
        log::info(log_target, "resources: observed, not acted on: {}", observed_text(item, pressures));

    // The trip comes last because it waits for a close and perhaps a restart, which would
    // otherwise delay the other changes of this round.
    if (decision.trip) {
        LimitEvent event = std::move(*decision.trip);
        co_await trip(host, now, state, enforcer, runtime, std::move(event));
    }
}

}  // namespace corvane::agents::resources::runner
