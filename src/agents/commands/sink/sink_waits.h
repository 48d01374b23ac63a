#pragma once

// The sink's waiting operations that reach past the sink's own layer: turn
// admission, the capacity-failure check and the blocked session's ending
// use the launch pipeline, which itself builds sinks, and the check before
// a durable turn is restart recovery's. The application registers them on
// itself (`install_sink_waits`); where they are not registered a turn goes
// ahead, a capacity refusal is left to the session and a blocked session is
// closed where it stands, but a durable turn without the recovery check
// ends the program.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/session/object/sink.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

// What the sink's own setup tells the waiting operations.
struct SinkFacts {
    bool allow_paid_usage = false;
    std::optional<personal_jobs::LaneProof> personal_lane{};
};

struct SinkWaits {
    using Block = std::optional<usage::AvailabilityBlock>;
    // Restart recovery's check of a durable session's fresh turn in session
    // `sid`: the failure when the input must not run again.
    using BeforeAck = std::function<boost::asio::awaitable<std::optional<session::TurnAckFailure>>(
        framework::App&, session::AgentProvenance, session::TurnOrigin, std::string sid)>;
    std::function<boost::asio::awaitable<Block>(framework::App&, SinkFacts, session::SessionSummary)> admit{};
    std::function<boost::asio::awaitable<Block>(framework::App&, SinkFacts, session::SessionSummary)>
        capacity_failed{};
    std::function<boost::asio::awaitable<void>(framework::App&, std::shared_ptr<session::Session>,
                                               std::vector<session::QueuedInput>, usage::AvailabilityBlock)>
        blocked{};
    BeforeAck before_ack{};
};

}  // namespace corvane::agents::commands
