#pragma once

// The protocol conversation of one engine step on an open adapter
// connection: handshake, a session in the scratch folder with the step's
// server and system text, the ordered model, one prompt, the turn's events
// through the turn watcher, and the end read into the step's outcome.

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/engine_step/turn.h"

namespace corvane::agents::engine_step {

// Done or Failed, never Cancelled: cancellation belongs to the run.
[[nodiscard]] boost::asio::awaitable<Outcome> converse(Json servers, const acp::Connection& connection,
                                                       const Order& order, std::filesystem::path cwd,
                                                       acp::EventReceiver& events, const acp::EventSender& kept,
                                                       Turn& turn);

// Makes the turn watcher see every event queued before it; an outcome when
// the watcher ended the step meanwhile.
[[nodiscard]] boost::asio::awaitable<std::optional<Outcome>> fence(acp::EventReceiver& events,
                                                                   const acp::EventSender& kept, Turn& turn);

}  // namespace corvane::agents::engine_step
