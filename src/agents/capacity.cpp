/*
 * Keeps a ledger of capacity checks per account, keyed by engine name and account id, and lets
 * callers share a check that is already running. A check goes through reserve, checking and
 * finish, moving its entry from "queued" to "checking" to "ok" or "failed". The ticket from
 * reserve ties the later calls to that reservation, so a stale worker cannot change a newer one.
 * Changes to an entry take the next number of one shared revision counter. Callers holding a
 * receiver await the outcome through wait.
 */
#include "agents/capacity.h"

#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"

namespace corvane::agents::capacity {

nlohmann::ordered_json to_json(const Snapshot& snapshot) {
    using Json = nlohmann::ordered_json;
    // Keeps the key and writes null when the value is absent, so the object has the same keys for
    // every snapshot.
    const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"revision", snapshot.revision},
                {"limits", nullptr},
                {"checked_at", or_null(snapshot.checked_at)},
                {"last_attempt_at", or_null(snapshot.last_attempt_at)},
                {"state", snapshot.state},
                {"error", or_null(snapshot.error)},
                {"saved", snapshot.saved},
                {"history", Json::array()}};
}

// Drops the entries whose account is no longer in rows; empty rows drop them all. The whole batch
// raises the revision once, and not at all when nothing was removed.
std::vector<std::string> Ledger::reconcile(const std::vector<engines::EngineReadiness>& rows) {
    std::set<std::string> accounts;
    for (const auto& row : rows) {
        for (const auto& account : row.profiles) accounts.insert(std::string{engines::wire_name(row.id)} + "/" + account.id);
    }
    std::vector<std::string> removed;
    for (auto it = entries.begin(); it != entries.end();) {
        if (accounts.contains(it->first)) {
            ++it;
            continue;
        }
        removed.push_back(it->first);
        // Forgetting the running check makes its later checking or finish call return false. This
        // must precede the next line, which destroys the key that it refers to.
        in_flight.erase(it->first);
        it = entries.erase(it);
    }
    if (!removed.empty()) ++revision;
    return removed;
}

boost::asio::awaitable<std::optional<Result>> wait(Receiver receiver) {
    // A result may have arrived before the wait began, so the current value is looked at before
    // waiting for a change.
    if (auto now = receiver.result.current()) co_return now;
    while (auto value = co_await receiver.result.changed()) {
        // A change that still carries no result is passed over; the loop ends without one when
        // changed yields nothing.
        if (*value) co_return std::move(*value);
    }
    co_return std::nullopt;
}

std::map<std::string, nlohmann::ordered_json> usable(
    const std::vector<std::pair<std::string, nlohmann::ordered_json>>& entries) {
    std::map<std::string, nlohmann::ordered_json> accepted;
    for (const auto& [key, entry] : entries) {
        // Counts accepted entries, so rejected ones do not use up the 16 places.
        if (accepted.size() == 16) break;
        if (key.empty() || key.size() > 80 || !entry.is_object()) continue;
        const auto info = entry.find("info");
        if (info == entry.end() || !info->is_object()) continue;
        const auto used = info->find("utilization");
        if (used == info->end() || !used->is_number()) continue;
        const double value = used->get<double>();
        // Both ends count, so 0 and 100 are accepted.
        if (!std::isfinite(value) || value < 0.0 || value > 100.0) continue;
        const auto at = entry.find("at");
        if (at == entry.end() || !at->is_number_integer()) continue;
        // Unsigned values are read as such, because one above the signed maximum could come out
        // negative and be refused.
        if (at->is_number_unsigned() ? at->get<std::uint64_t>() == 0 : at->get<std::int64_t>() <= 0) continue;
        // On a repeated key the first accepted entry stays.
        accepted.emplace(key, entry);
    }
    return accepted;
}

std::optional<Receiver> Ledger::in_flight_for(const std::string& key) const {
    const auto found = in_flight.find(key);
    if (found == in_flight.end()) return std::nullopt;
    return found->second.sender.subscribe();
}

// There are three outcomes: a receiver without sender or ticket when a check is already running,
// nothing when the entry is fresh enough, or a new reservation the caller has to carry out. Even
// force joins a running check and does not start a second.
std::optional<Reserved> Ledger::reserve(const std::string& key, bool force, std::int64_t now, std::int64_t max_age) {
    if (auto joined = in_flight_for(key)) return Reserved{.receiver = std::move(*joined)};
    auto& entry = entries[key];
    // With max_age 300 and a check at 1000, a call at 1299 returns nothing and one at 1300
    // reserves. A failed entry is not fresh, whatever its age.
    if (!force && entry.state == "ok" && entry.checked_at && now - *entry.checked_at < max_age) return std::nullopt;
    Sender sender{.started = std::make_shared<rt::Watch<bool>>(false),
                  .result = std::make_shared<rt::Watch<std::optional<Result>>>(std::nullopt)};
    const auto ticket = next_ticket++;
    // The stored copy and the returned one share the same two watches through their shared
    // pointers.
    in_flight.insert_or_assign(key, InFlight{.ticket = ticket, .sender = sender});
    entry.state = "queued";
    entry.revision = ++revision;
    return Reserved{.receiver = sender.subscribe(), .sender = sender, .ticket = ticket};
}

// Succeeds once per ticket, because the state then leaves "queued".
bool Ledger::checking(const std::string& key, std::uint64_t ticket, std::int64_t now) {
    const auto found = in_flight.find(key);
    const auto entry = entries.find(key);
    if (found == in_flight.end() || found->second.ticket != ticket || entry == entries.end() ||
        entry->second.state != "queued")
        return false;
    found->second.sender.started->send(true);
    entry->second.state = "checking";
    entry->second.last_attempt_at = now;
    entry->second.revision = ++revision;
    return true;
}

bool Ledger::finish(const std::string& key, std::uint64_t ticket, const Result& result, std::int64_t now) {
    const auto found = in_flight.find(key);
    if (found == in_flight.end() || found->second.ticket != ticket) return false;
    // The reservation ends here even if the entry is gone, so the next reserve starts a new check.
    in_flight.erase(found);
    const auto entry = entries.find(key);
    if (entry == entries.end()) return false;
    auto& snapshot = entry->second;
    snapshot.last_attempt_at = now;
    if (result) {
        snapshot.state = "ok";
        snapshot.checked_at = now;
        snapshot.error = result->failure;
    } else {
        snapshot.state = "failed";
        // checked_at stays at the last success, while last_attempt_at has already moved on.
        snapshot.error = result.error();
    }
    snapshot.revision = ++revision;
    return true;
}

}  // namespace corvane::agents::capacity
