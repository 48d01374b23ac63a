#include "agents/engines/gate/gate.h"

#include <algorithm>

#include "rt/clock.h"

namespace corvane::agents::gate {

namespace {

const rt::SystemClock system_clock_instance{};

bool has_target_on(const Pass& pass, engines::EngineId engine) {
    return pass.target && pass.target->first == engine;
}

bool targets(const Pass& pass, engines::EngineId engine, const std::string& profile) {
    return has_target_on(pass, engine) && pass.target->second == profile;
}

}  // namespace

Cell Cell::usage(engines::EngineId engine, std::string profile) {
    return Cell{.profile = std::move(profile), .kind = Kind::usage, .engine = engine};
}

std::chrono::nanoseconds interval_of(const Cell& cell) {
    return engines::spec(cell.engine).gate_intervals.at(static_cast<std::size_t>(cell.kind));
}

Gate::Gate() : clock_(&system_clock_instance) {}

Gate::Gate(const rt::Clock& clock) : clock_(&clock) {}

std::chrono::steady_clock::time_point Gate::now() const { return clock_->monotonic_now(); }

bool Gate::elapsed(const Cell& cell, const Entry& entry, std::chrono::steady_clock::time_point now) const {
    // An entry from the future (never on a monotonic clock) reads as no time
    // elapsed rather than as a negative span.
    const auto span = std::max(now - entry.last, std::chrono::steady_clock::duration::zero());
    return span >= interval_of(cell);
}

bool Gate::due(const Cell& cell, Force force) const {
    if (force == Force::yes) return true;
    const auto at = now();
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(cell);
    if (found == entries_.end()) return true;
    const auto& entry = found->second;
    return (entry.unanswered && !entry.retried) || elapsed(cell, entry, at);
}

Decision Gate::start(const Cell& cell, Force force, const std::optional<std::string>& subject, Keep keep,
                     Timed timed) {
    const auto at = now();
    std::lock_guard lock{mutex_};
    auto found = entries_.find(cell);
    const bool matching = found != entries_.end() && keep == Keep::yes && found->second.subject == subject;
    if (matching && timed == Timed::no) return Decision::skip;
    const Entry fresh{.subject = subject, .last = at, .unanswered = false, .retried = false};
    if (!matching || force == Force::yes) {
        entries_.insert_or_assign(cell, fresh);
        return Decision::go;
    }
    auto& entry = found->second;
    const bool is_due = elapsed(cell, entry, at);
    if (entry.unanswered && !entry.retried && !is_due) {
        // The one early retry; the interval still counts from the first start.
        entry = Entry{.subject = subject, .last = entry.last, .unanswered = false, .retried = true};
        return Decision::go;
    }
    if (is_due) {
        entry = fresh;
        return Decision::go;
    }
    return Decision::skip;
}

void Gate::started(const Cell& cell) {
    const auto at = now();
    std::lock_guard lock{mutex_};
    entries_.insert_or_assign(cell, Entry{.subject = std::nullopt, .last = at, .unanswered = false, .retried = false});
}

void Gate::unanswered(const Cell& cell) {
    std::lock_guard lock{mutex_};
    if (auto found = entries_.find(cell); found != entries_.end()) found->second.unanswered = true;
}

std::optional<Entry> Gate::entry(const Cell& cell) const {
    std::lock_guard lock{mutex_};
    const auto found = entries_.find(cell);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

Pass Pass::account(engines::EngineId engine, std::string profile, bool force) {
    return Pass{.engines = {}, .target = Target{engine, std::move(profile)}, .force = force};
}

Ask engine_ask(const Pass& pass, engines::EngineId engine, bool has_previous_row) {
    const bool forced = std::ranges::find(pass.engines, engine) != pass.engines.end();
    // A forced engine check runs even when the pass targets another
    // engine's account: the caller asked for this engine by name.
    const bool timed = !pass.target || has_target_on(pass, engine) || forced;
    return Ask{
        .force = forced ? Force::yes : Force::no,
        .subject = std::nullopt,
        .keep = has_previous_row ? Keep::yes : Keep::no,
        .timed = timed ? Timed::yes : Timed::no,
    };
}

Ask sign_in_ask(const Pass& pass, engines::EngineId engine, const std::string& profile,
                std::optional<std::string> subject, bool has_previous_row) {
    const bool in_scope = !pass.target || targets(pass, engine, profile);
    return Ask{
        .force = pass.force && in_scope ? Force::yes : Force::no,
        .subject = std::move(subject),
        .keep = has_previous_row ? Keep::yes : Keep::no,
        .timed = in_scope ? Timed::yes : Timed::no,
    };
}

bool leaves_unanswered(const std::optional<std::string>& subject, engines::SignedIn::State state) {
    return subject && (state == engines::SignedIn::State::unknown || state == engines::SignedIn::State::stalled);
}

}  // namespace corvane::agents::gate
