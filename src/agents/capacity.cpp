#include "agents/capacity.h"

#include <set>

#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"

namespace corvane::agents::capacity {

nlohmann::ordered_json to_json(const Snapshot& snapshot) {
    using Json = nlohmann::ordered_json;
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
        it = entries.erase(it);
    }
    if (!removed.empty()) ++revision;
    return removed;
}

}  // namespace corvane::agents::capacity
