#pragma once

// The start entry's question to the refresh engine, so that tests can answer
// it in place of the engine.

#include <cstdint>
#include <set>

namespace corvane::agents::context_refresh {

class PendingRefreshes {
public:
    virtual ~PendingRefreshes() = default;
    // Agents whose context refresh is under way.
    [[nodiscard]] virtual std::set<std::uint64_t> pending_agents() = 0;
};

}  // namespace corvane::agents::context_refresh
