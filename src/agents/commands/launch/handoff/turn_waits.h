#pragma once

// The program's turn-time waits of a session sink: whether a turn may run
// now, what follows a capacity refusal of the engine, and how a session
// blocked by its account ends. Registered on the application by
// `install_sink_waits`; the sink calls them through `SinkWaits`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/sink/sink_waits.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

inline constexpr std::string_view fresh_allowance_missing =
    "The provider refused this turn for capacity; a fresh allowance could not be confirmed.";
// How long a capacity refusal waits for the account's fresh check, from
// the moment it was queued.
inline constexpr std::chrono::seconds fresh_capacity_wait{45};

// Why the resource gate holds new work back.
enum class GateClose : std::uint8_t { memory_pressure, cpu_pressure, disk, pool_memory };
struct GateAnswer {
    bool open = true;
    std::optional<GateClose> reason{};
};

// What the turn waits read of their neighbours, with the bounds tests
// shorten. An empty entry: the hold is off, no free-space sample exists,
// the gate is open. The free space is the disk state's latest reading, the
// hold its floor hold, which the free-space watch sets with the
// supervisor's `disk_hold`, and the gate the resource runner's published
// admission.
struct TurnGuards {
    std::function<bool()> disk_floor_held{};
    std::function<std::optional<std::uint64_t>()> disk_free{};
    std::function<GateAnswer()> resource_gate{};
    std::chrono::nanoseconds capacity_wait = fresh_capacity_wait;
};

// "this computer is holding new work back (...)" for the disk floor (free
// gigabytes with one decimal, or "unknown") and for the resource gate.
[[nodiscard]] std::string disk_hold_text(std::optional<std::uint64_t> free_bytes);
[[nodiscard]] std::string gate_text(std::optional<GateClose> reason);

[[nodiscard]] boost::asio::awaitable<SinkWaits::Block> admit_turn(framework::App& app, SinkFacts facts,
                                                                  session::SessionSummary summary);
[[nodiscard]] boost::asio::awaitable<SinkWaits::Block> capacity_failure(framework::App& app, SinkFacts facts,
                                                                        session::SessionSummary summary);
// Takes the agent's launch reservation and hands the session over; with the
// reservation held by another start, closes it in place, reports its end
// and sends one failure notice per unsent platform request, in order.
[[nodiscard]] boost::asio::awaitable<void> handoff_blocked(framework::App& app,
                                                           std::shared_ptr<session::Session> session,
                                                           std::vector<session::QueuedInput> unsent,
                                                           usage::AvailabilityBlock block);

// Registers the waits and their guards on `app`, with restart recovery's
// check before a durable turn; a second call does nothing.
void install_sink_waits(framework::App& app, SinkWaits::BeforeAck before_ack);

}  // namespace corvane::agents::commands
