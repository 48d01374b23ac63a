#pragma once

// What the supervisor reads of a live session, below the session that
// reports it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/session/records/session.h"

namespace corvane::agents::supervisor {

// What the supervisor's planning and the resource runner read of a session.
struct SessionFacts {
    std::optional<std::uint64_t> agent{};
    std::optional<std::uint64_t> context_used{};
    std::optional<std::uint64_t> context_size{};
    std::string sid{};
    std::string profile{};
    std::optional<nlohmann::ordered_json> launch_reason{};
    std::optional<std::chrono::steady_clock::time_point> idle_since{};
    std::uint64_t ownership_epoch = 0;
    std::uint64_t started = 0;
    std::uint64_t queued = 0;
    std::uint64_t pending_permissions = 0;
    bool busy = false;
    bool pending_reply = false;
    bool draining = false;
    bool refresh_managed = false;
    engines::EngineId engine = engines::EngineId::claude;
    session::State state = session::State::starting;
    friend bool operator==(const SessionFacts&, const SessionFacts&) = default;
};

}  // namespace corvane::agents::supervisor
