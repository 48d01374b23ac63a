#pragma once

// What the program knows of the engine accounts' limits as it runs: the
// readings, the ledger with its cache file, the usage probes' answers and
// failures, and the locks the capacity checks take. Start-up builds and
// registers it with the agent side's states.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/capacity/capacity.h"
#include "rt/locked.h"
#include "rt/mutex.h"

namespace corvane::agents::capacity {

// (engine wire name, account id)
using AccountKey = std::pair<std::string, std::string>;

class CapacityState {
public:
    explicit CapacityState(Ledger loaded);
    CapacityState(const CapacityState&) = delete;
    CapacityState& operator=(const CapacityState&) = delete;

    rt::Locked<std::map<AccountKey, std::map<std::string, nlohmann::ordered_json>>> limits;
    rt::Locked<Ledger> ledger;
    rt::Locked<std::map<AccountKey, std::int64_t>> limits_read_at;
    rt::Locked<std::map<AccountKey, std::pair<nlohmann::ordered_json, std::int64_t>>> probes;
    rt::Locked<std::map<AccountKey, std::pair<std::string, std::int64_t>>> probe_errors;
    rt::AsyncMutex capacity_lock;
    std::mutex capacity_sync;
};

}  // namespace corvane::agents::capacity
