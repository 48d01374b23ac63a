/*
 * Keeps the records behind trips, recoveries and parks, and answers what the current capabilities
 * allow. The history is what gets saved, while the recoveries map lives only in memory; methods
 * that end a recovery or a park clear both and save when the history changed. Wiring takes no lock
 * itself: once it is published, callers must reach it through ResourcesState, whose lock keeps the
 * two in agreement.
 */
#include "agents/resources/runner/runner.h"

#include <algorithm>
#include <charconv>

#include "log/log.h"

namespace corvane::agents::resources::runner {

namespace {

constexpr std::string_view agent_prefix = "agent:";

// A closed list: a condition outside it is left out of the park snapshots instead of being passed
// on.
bool listed_condition(std::string_view condition) {
    return condition == "oom" || condition == "pool_ceiling" || condition == "full_pressure" ||
           condition == "processes" || condition == "disk_space";
}

}  // namespace

// Reads back the form that key_of writes for agents: "agent:42" gives 42 and "session:abc" gives
// nothing.
std::optional<std::uint64_t> agent_of(std::string_view key) {
    if (!key.starts_with(agent_prefix)) return std::nullopt;
    std::string_view number = key.substr(agent_prefix.size());
    // from_chars does not accept a plus sign, so one is removed here: "agent:+7" gives 7. The
    // digit test that follows turns away "agent:++7", "agent:-7" and an empty number.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
    std::uint64_t agent = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), agent);
    // The error covers numbers that do not fit in 64 bits; the end check covers trailing text, as
    // in "agent:7x".
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return agent;
}

Wiring Wiring::load_with(GovernorLimits limits, Capabilities capabilities,
                         std::optional<std::filesystem::path> state_path, bool parking) {
    auto history = state_path ? recovery_rules::History::load(*state_path) : recovery_rules::History{};
    // The keys are collected before relaunched_with can change the history, so that the log lines
    // below can still name them.
    std::vector<std::string> lifted;
    if (!parking)
        for (const auto& [key, quarantine] : history.quarantined) lifted.push_back(key);
    const bool changed = recovery_rules::relaunched_with(history, parking);
    Wiring wiring{.limits = std::move(limits),
                  .history = std::move(history),
                  .state_path = std::move(state_path),
                  .capabilities = std::move(capabilities),
                  .parking = parking};
    if (changed) wiring.save();
    for (const auto& key : lifted)
        log::warn(log_target, "resources: parking is off \u2014 lifted the saved park for {}", key);
    return wiring;
}

void Wiring::save() {
    // When a deferral is accepted nothing is written here; otherwise the file is written at once,
    // while the caller still holds the lock.
    if (saves != nullptr && saves->defer()) return;
    save_now();
}

void Wiring::save_now() {
    // Without a path the history lives in memory only.
    if (!state_path) return;
    // A failed write is logged and not passed on, so the change stays in memory and a later save
    // tries again.
    if (auto saved = history.save(*state_path); !saved)
        log::warn(log_target, "resources: the trip history could not be saved ({})", saved.error());
}

// Observing is enough here, while acts needs a control that acts. With observing alone, rounds
// still run and decisions can be logged, but configure leaves the start limit at its cap.
bool Wiring::watches() const {
    for (const auto control : all_controls)
        for (const auto level : all_levels)
            if (const auto state = capabilities.get(control, level); state && (state->acts() || state->observes()))
                return true;
    return false;
}

bool Wiring::acts() const {
    for (const auto control : all_controls)
        for (const auto level : all_levels)
            if (capabilities.acts(control, level)) return true;
    return false;
}

// A start by a person is not refused and clears what is recorded for the key. An automatic start
// changes nothing, and is refused only when parking is on and the key is parked.
StartCheck Wiring::may_start(const std::string& key, bool automatic) {
    const bool parked = history.quarantined.contains(key);
    const bool recovering = history.recovering.contains(key);
    if (!automatic) {
        history.recovering.erase(key);
        history.quarantined.erase(key);
        // This map is not saved, so an entry found only here needs no write. It still counts as an
        // ended recovery, because the caller must release the hold.
        const bool had_recovery = recoveries.erase(key) != 0;
        if (parked || recovering) save();
        return StartCheck{.refusal = std::nullopt, .ended_recovery = recovering || had_recovery};
    }
    if (parking && parked) return StartCheck{.refusal = std::string{"resource_limit"}};
    return {};
}

bool Wiring::clear_park(const std::string& key, std::uint64_t at) {
    const auto found = history.quarantined.find(key);
    // The time must match the park's own, so a request made from an old view cannot lift a newer
    // park. If a park from 100 was replaced by one from 250, clearing with 100 returns false.
    if (found == history.quarantined.end() || found->second.at != at) return false;
    history.quarantined.erase(found);
    history.recovering.erase(key);
    recoveries.erase(key);
    save();
    return true;
}

std::optional<recovery_rules::Quarantine> Wiring::quarantine(const std::string& key) const {
    const auto found = history.quarantined.find(key);
    if (found == history.quarantined.end()) return std::nullopt;
    return found->second;
}

std::vector<std::uint64_t> Wiring::quarantined_agents() const {
    std::vector<std::uint64_t> agents;
    for (const auto& [key, quarantine] : history.quarantined)
        if (const auto agent = agent_of(key)) agents.push_back(*agent);
    return agents;
}

std::vector<ParkSnapshot> Wiring::parks() const {
    std::vector<ParkSnapshot> snapshots;
    for (const auto& [key, quarantine] : history.quarantined) {
        const auto agent = agent_of(key);
        if (!agent) continue;
        const recovery_rules::TripRecord* match = nullptr;
        const recovery_rules::TripRecord* newest = nullptr;
        // Searches from the back for the trip recorded at the time of the park. With trips at 100
        // and 250 and a park at 100, the 250 record is remembered first but the 100 record is
        // used. If no time matches, the last record for the key stands in.
        for (auto record = history.trips.rbegin(); record != history.trips.rend(); ++record) {
            if (record->key != key) continue;
            if (newest == nullptr) newest = &*record;
            if (record->at == quarantine.at) {
                match = &*record;
                break;
            }
        }
        if (match == nullptr) match = newest;
        std::optional<std::string> condition;
        if (match != nullptr && match->cause && listed_condition(match->cause->condition))
            condition = match->cause->condition;
        snapshots.push_back(ParkSnapshot{.agent = *agent,
                                         .since = quarantine.at,
                                         .control = quarantine.control,
                                         .measured = quarantine.measured,
                                         .limit = quarantine.limit,
                                         .condition = std::move(condition)});
    }
    return snapshots;
}

Holds Wiring::holds() const {
    Holds out;
    for (const auto& [key, at] : history.recovering) out.recovering.insert(key);
    for (const auto& [key, quarantine] : history.quarantined) out.parked.insert(key);
    return out;
}

// Does nothing for an unknown key and saves only when the history changed, so repeated calls cost
// no writes.
void Wiring::end_recovery(const std::string& key) {
    recoveries.erase(key);
    if (history.recovering.erase(key) != 0) save();
}

// Returns true when the recovery ended here, and the caller must then release the hold. A missing
// entry gives false, because something else, such as a person's start, ended the recovery while
// the restart was awaited.
bool Wiring::restarted(const std::string& key, bool took) {
    const auto found = recoveries.find(key);
    if (found == recoveries.end()) return false;
    if (took) {
        // The entry stays, marked as begun, so that the successor's next idle report can end the
        // recovery.
        found->second.restarted = true;
        return false;
    }
    recoveries.erase(found);
    if (history.recovering.erase(key) != 0) save();
    return true;
}

// An owner that was already looked up is not listed again, even if no agent was found for it. Two
// items with the same owner list it twice, which only makes outside_named store the same entry
// again.
std::vector<std::string> Wiring::outside_unnamed() const {
    std::vector<std::string> ids;
    if (!last_signals || last_signals->outside.look != Outside::Look::checked) return ids;
    for (const auto& item : last_signals->outside.found)
        if (item.owner && !outside_names.contains(*item.owner)) ids.push_back(*item.owner);
    return ids;
}

// Stores the new names, then keeps only owners present in the last sample, so the map does not
// grow as sessions come and go. Without a completed check no owner is known and the map is
// emptied.
void Wiring::outside_named(const std::vector<std::pair<std::string, std::optional<std::uint64_t>>>& pairs) {
    for (const auto& [sid, agent] : pairs) outside_names[sid] = agent;
    if (!last_signals || last_signals->outside.look != Outside::Look::checked) {
        outside_names.clear();
        return;
    }
    std::set<std::string> owners;
    for (const auto& item : last_signals->outside.found)
        if (item.owner) owners.insert(*item.owner);
    std::erase_if(outside_names, [&](const auto& entry) { return !owners.contains(entry.first); });
}

}  // namespace corvane::agents::resources::runner
