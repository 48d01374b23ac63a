#pragma once

// The fresh-start check: a session start reads its engine's row from a
// fresh refresh, not from stored rows.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/readiness.h"

namespace corvane::agents::commands {

// A full recomputation of the readiness rows.
class EngineRefresh {
public:
    virtual ~EngineRefresh() = default;
    [[nodiscard]] virtual boost::asio::awaitable<std::vector<engines::EngineReadiness>> refresh_engines() = 0;
};

// The session engine's row from a fresh refresh (stored rows could predate
// a sign-out), for the caller's own sign-in, identity and readiness checks.
// `refresh` must outlive the call.
[[nodiscard]] boost::asio::awaitable<std::expected<engines::EngineReadiness, std::string>> fresh_start_readiness(
    EngineRefresh& refresh, engines::EngineId engine);

}  // namespace corvane::agents::commands
