#include "agents/resources/model/mod.h"

#include <array>

#include "agents/resources/model/settings/settings.h"

namespace corvane::agents::resources {

std::string_view word(Level level) { return level == Level::pool ? "pool" : "session"; }

std::string_view word(Reason reason) {
    static constexpr std::array<std::string_view, 14> words{
        "no_cgroup_v2",           "no_user_manager",         "outside_user_manager", "controller_not_delegated",
        "io_weight_ignored",      "systemd_too_old",         "nested_jobs_unsupported", "parent_job_incompatible",
        "dfss_enabled",           "not_offered_by_os",       "needs_approval",       "no_graphical_session",
        "read_back_mismatch",     "too_little_memory"};
    return words[static_cast<std::size_t>(reason)];
}

std::string_view word(State::Kind kind) {
    static constexpr std::array<std::string_view, 6> words{"enforced",    "monitored",   "best_effort",
                                                           "observe",     "unavailable", "off"};
    return words[static_cast<std::size_t>(kind)];
}

std::string_view State::word() const { return resources::word(kind); }

Capabilities Capabilities::uniform(State state) {
    Capabilities out;
    for (const auto control : all_controls)
        for (const auto level : all_levels) out.states.emplace(std::pair{control, level}, state);
    return out;
}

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
    auto made = maker_.make(sid, pid);
    if (!made) return;
    std::optional<std::string> before;
    {
        std::lock_guard lock{mutex_};
        auto [entry, fresh] = units_.try_emplace(std::string{sid}, *made);
        if (!fresh) before = std::exchange(entry->second, *made);
    }
    if (before && *before != *made) maker_.stop(*before);
}

void Scoped::release(std::string_view sid) {
    std::optional<std::string> unit;
    {
        std::lock_guard lock{mutex_};
        if (auto found = units_.find(sid); found != units_.end()) {
            unit = std::move(found->second);
            units_.erase(found);
        }
    }
    if (unit) maker_.stop(*unit);
}

std::expected<void, std::string> Scoped::trip(std::string_view sid) {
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
    return {units_.begin(), units_.end()};
}

std::size_t Scoped::len() const {
    std::lock_guard lock{mutex_};
    return units_.size();
}

}  // namespace corvane::agents::resources
