/*
 * Gives the resource model its behaviour: enum values become words, capabilities are looked up in
 * a map keyed by control and level, and a default Enforcer answers without touching a platform. In
 * that default, prepare and attach succeed with no effect, while apply, throttle and trip answer
 * an error text. Scoped keeps the unit of each session in units_; its attach and release change
 * the map under mutex_, carry the displaced name out in a local and call the maker once the lock
 * is gone.
 */
#include "agents/resources/model/mod.h"

#include "agents/resources/model/settings/settings.h"
#include "text/words.h"

namespace corvane::agents::resources {

namespace {

constexpr auto level_words = text::words<Level>({
    {Level::pool, "pool"},
    {Level::session, "session"},
});

constexpr auto reason_words = text::words<Reason>({
    {Reason::no_cgroup_v2, "no_cgroup_v2"},
    {Reason::no_user_manager, "no_user_manager"},
    {Reason::outside_user_manager, "outside_user_manager"},
    {Reason::controller_not_delegated, "controller_not_delegated"},
    {Reason::io_weight_ignored, "io_weight_ignored"},
    {Reason::systemd_too_old, "systemd_too_old"},
    {Reason::nested_jobs_unsupported, "nested_jobs_unsupported"},
    {Reason::parent_job_incompatible, "parent_job_incompatible"},
    {Reason::dfss_enabled, "dfss_enabled"},
    {Reason::not_offered_by_os, "not_offered_by_os"},
    {Reason::needs_approval, "needs_approval"},
    {Reason::no_graphical_session, "no_graphical_session"},
    {Reason::read_back_mismatch, "read_back_mismatch"},
    {Reason::too_little_memory, "too_little_memory"},
});

constexpr auto state_words = text::words<State::Kind>({
    {State::Kind::enforced, "enforced"},
    {State::Kind::monitored, "monitored"},
    {State::Kind::best_effort, "best_effort"},
    {State::Kind::observe, "observe"},
    {State::Kind::unavailable, "unavailable"},
    {State::Kind::off, "off"},
});

}  // namespace

std::string_view word(Level level) { return level_words.to_word(level); }

std::string_view word(Reason reason) { return reason_words.to_word(reason); }

std::string_view word(State::Kind kind) { return state_words.to_word(kind); }

// A bare word here would find this member and hide the free function, so the call names the
// namespace.
std::string_view State::word() const { return resources::word(kind); }

Capabilities Capabilities::uniform(State state) {
    Capabilities out;
    // Fills the whole grid of controls and levels, so get finds an entry for each listed pair and
    // the empty answer is left to maps built another way.
    for (const auto control : all_controls)
        for (const auto level : all_levels) out.states.emplace(std::pair{control, level}, state);
    return out;
}

// Uses find, so asking never adds an entry, and a missing pair stays distinct from one whose state
// is off.
std::optional<State> Capabilities::get(Control control, Level level) const {
    const auto found = states.find({control, level});
    if (found == states.end()) return std::nullopt;
    return found->second;
}

bool Capabilities::acts(Control control, Level level) const {
    const auto state = get(control, level);
    return state && state->acts();
}

bool Capabilities::observes(Control control, Level level) const {
    const auto state = get(control, level);
    return state && state->observes();
}

// As the Linux pool answers before its platform is configured: switched
// off when enforcement is off, else nothing offered.
Capabilities Enforcer::probe() {
    // The switches are read at each call, and off wins over not offered: with either switch off,
    // the answer carries no reason to show.
    if (!settings::enforcement_on()) return Capabilities::uniform(State{State::Kind::off});
    return Capabilities::uniform(State::unavailable(Reason::not_offered_by_os));
}

Capabilities Enforcer::governor_view(const Capabilities& held) { return held; }

std::expected<void, std::string> Enforcer::prepare(process::Command& command, const Slot& slot) {
    static_cast<void>(command);
    static_cast<void>(slot);
    return {};
}

std::expected<void, std::string> Enforcer::attach(std::string_view sid, pid_t pid) {
    static_cast<void>(sid);
    static_cast<void>(pid);
    return {};
}

Signals Enforcer::signals() { return Signals{}; }

std::expected<void, std::string> Enforcer::apply(const PoolTargets& targets) {
    static_cast<void>(targets);
    return std::unexpected(std::string{"the agent pool does not exist"});
}

std::expected<void, std::string> Enforcer::throttle(const Throttle& change) {
    static_cast<void>(change);
    return std::unexpected(std::string{"the agent pool does not exist"});
}

std::expected<void, std::string> Enforcer::trip(std::string_view sid) {
    static_cast<void>(sid);
    return std::unexpected(std::string{no_compartment_text});
}

std::optional<Outcome> Enforcer::outcome() { return std::nullopt; }

void Enforcer::release(std::string_view sid) { static_cast<void>(sid); }

std::uint64_t Enforcer::sweep() { return 0; }

void Scoped::attach(std::string_view sid, std::uint32_t pid) {
    // The maker may block, so it runs before the lock is taken; when it makes no unit, an earlier
    // entry stays as it was.
    auto made = maker_.make(sid, pid);
    if (!made) return;
    std::optional<std::string> before;
    {
        std::lock_guard lock{mutex_};
        // A new session gets its entry here and displaces nothing. For a known one the old name is
        // swapped out: with "a" recorded and "b" made, the entry becomes "b" and before holds "a".
        auto [entry, fresh] = units_.try_emplace(std::string{sid}, *made);
        if (!fresh) before = std::exchange(entry->second, *made);
    }
    // If the maker answered with the unit already recorded, stopping it would end the one just
    // joined, so equal names are left alone.
    if (before && *before != *made) maker_.stop(*before);
}

void Scoped::release(std::string_view sid) {
    std::optional<std::string> unit;
    {
        std::lock_guard lock{mutex_};
        if (auto found = units_.find(sid); found != units_.end()) {
            // The name is moved out before erase destroys it. Of two releases racing for one
            // session, only the first finds the entry, so only that one stops the unit.
            unit = std::move(found->second);
            units_.erase(found);
        }
    }
    if (unit) maker_.stop(*unit);
}

std::expected<void, std::string> Scoped::trip(std::string_view sid) {
    // The name is a copy taken under the lock, so it stays valid while stop runs, even if a
    // release erases the entry meanwhile.
    auto unit = of(sid);
    if (!unit) return std::unexpected(std::string{no_compartment_text});
    maker_.stop(*unit);
    return {};
}

std::optional<std::string> Scoped::of(std::string_view sid) const {
    std::lock_guard lock{mutex_};
    if (auto found = units_.find(sid); found != units_.end()) return found->second;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Scoped::all() const {
    std::lock_guard lock{mutex_};
    // Copies the entries while locked; the caller holds a snapshot that later attaches and
    // releases don't alter.
    return {units_.begin(), units_.end()};
}

std::size_t Scoped::len() const {
    std::lock_guard lock{mutex_};
    return units_.size();
}

}  // namespace corvane::agents::resources
