#pragma once

// The engine gate: pacing of engine refreshes and capacity checks.
// TODO(engine catalogue III): `start`, `due`, `started` and `unanswered`
// with the engine's intervals; this stand-in only holds the entries.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "agents/engines/descriptors.h"

namespace corvane::agents::gate {

struct Cell {
    std::string account;   // empty for an engine's tools; "default" for the shared account
    std::uint8_t kind = 0;  // 0 tools, 1 one account, 2 a usage check
    engines::EngineId engine = engines::EngineId::claude;
    friend auto operator<=>(const Cell&, const Cell&) = default;
};

struct Entry {
    std::optional<std::string> subject;
    std::chrono::steady_clock::time_point started{};
    bool unanswered = false;
    bool retried = false;
};

class Gate {
private:
    std::mutex mutex_;
    std::map<Cell, Entry> entries_;  // guarded by mutex_
};

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::gate
