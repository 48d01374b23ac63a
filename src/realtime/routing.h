#pragma once

// Turning one pushed "message" frame into one action of the part that owns
// the work. route() decides from the frame and a small context alone;
// apply() starts the action and never waits for it.
//
// The owners (inbox, supervisor, energy checks, engine steps) reach this
// side only through Routes, which setup connects; an entry left empty does
// nothing, and a reader left empty reads nothing, so its kinds route nowhere.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.h"

namespace corvane::realtime {

using AgentId = std::int64_t;
using RequestId = std::int64_t;

// What the link reads of machine presence and signals to it; the machine
// state is the one implementation. Any thread.
class MachinePresence {
public:
    virtual ~MachinePresence() = default;
    [[nodiscard]] virtual const std::string& machine_uid() const = 0;
    [[nodiscard]] virtual std::uint64_t socket_contract() const = 0;  // 0: none
    // A beat at once.
    virtual void kick_now() = 0;
    // The link came up, or stayed down past its grace.
    virtual void signal_link_changed() = 0;
};

// Rows read by their owner's parser and handed back to it unchanged; this
// side only needs to know whether there are any.
struct OwnedRows {
    std::any rows{};
    std::size_t count = 0;
};

// The owners' pure readers of a message's `data`.
struct Readers {
    std::function<OwnedRows(const json::Value& data)> parse_stops{};
    std::function<OwnedRows(const json::Value& data)> parse_park_clears{};
    // Positive ids of `cancel_requests`, without repeats, at most 64.
    std::function<std::vector<RequestId>(const json::Value& data)> parse_cancel_requests{};
};

// The owners' entry points. Each returns at once; long work runs as the
// owner's own task. Called on the link's task, one message at a time.
struct Routes {
    Readers readers{};
    // The agents this computer declares to the platform.
    std::function<std::set<AgentId>()> declared_agents{};
    // The inbox poll gate: true when no poll runs (the caller then starts
    // one), false when one runs (it notes that another is wanted).
    std::function<bool()> request_poll_gate{};
    // Starts the inbox poll as a task.
    std::function<void()> start_poll{};
    std::function<void(bool all_sessions)> recheck_local{};
    // The energy check's own failure is the owner's to handle.
    std::function<void(AgentId agent, std::string request)> energy_dispatch{};
    std::function<void(const OwnedRows& rows)> apply_stops{};
    std::function<void(const OwnedRows& rows)> apply_park_clears{};
    std::function<void(std::vector<RequestId> requests)> interrupt_requests{};
    std::function<void(std::string step)> begin_engine_step{};
};

// What one message is checked against, built for each message.
struct Ctx {
    std::string machine_uid{};  // empty: no machine state or no registration yet
    std::set<AgentId> declared_agents{};
    std::uint64_t user_id = 0;
    std::uint64_t socket_contract = 0;  // 0: none
};

namespace effect {
struct Inbox {
    AgentId agent;
};
struct Decision {
    AgentId agent;
};
struct Energy {
    std::string request;
    AgentId agent;
};
struct Stop {
    OwnedRows rows;
};
struct ClearPark {
    OwnedRows rows;
};
struct Cancel {
    std::vector<RequestId> requests;
};
struct Wake {};
struct Orders {};
struct PrivateJobs {};
struct EngineStep {
    std::string step;
};
}  // namespace effect

using Effect = std::variant<effect::Inbox, effect::Decision, effect::Energy, effect::Stop, effect::ClearPark,
                            effect::Cancel, effect::Wake, effect::Orders, effect::PrivateJobs, effect::EngineStep>;

// The word the log names an effect by ("inbox", "clear_park", "engine step" …).
[[nodiscard]] std::string_view label(const Effect& effect);

// The one action `frame` asks for, or none. Pure.
[[nodiscard]] std::optional<Effect> route(const json::Value& frame, const Ctx& ctx, const Readers& readers);

// Logs the effect and starts its action. `machine` may be null.
void apply(const Routes& routes, MachinePresence* machine, Effect effect);

}  // namespace corvane::realtime
