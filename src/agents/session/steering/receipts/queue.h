#pragma once

// Steering and context receipts on their way to the platform: each becomes
// an item of the durable reply outbox, which saves it and posts it at once;
// a receipt the outbox could not save is logged and not posted.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agents/session/records/session.h"
#include "agents/session/steering/records.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::steering {

// {"kind":"steering","sid","source","fact"}; "source" null when absent.
[[nodiscard]] nlohmann::ordered_json steering_item(const std::string& sid,
                                                   const std::optional<session::AgentProvenance>& source,
                                                   const Receipt& receipt);
// {"kind":"context","sid","source","fact"}.
[[nodiscard]] nlohmann::ordered_json context_item(const std::string& sid,
                                                  const std::optional<session::AgentProvenance>& source,
                                                  const ContextFact& fact);

// Return at once; the save runs on the blocking pool of the application's
// runtime, the post after it. `app` holds the agents state and outlives
// the work.
void queue_receipt(framework::App& app, std::string sid, std::optional<session::AgentProvenance> source,
                   Receipt receipt);
void queue_context(framework::App& app, std::string sid, std::optional<session::AgentProvenance> source,
                   ContextFact fact);
void queue(framework::App& app, nlohmann::ordered_json item);

}  // namespace corvane::agents::steering
