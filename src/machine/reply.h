#pragma once

// A good heartbeat reply: its `data` read into one record, and the hand-out
// of that record to the parts that own each member, in a fixed order.

#include <any>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/orders/records/records.h"
#include "json/reader.h"
#include "realtime/routing.h"

namespace corvane::auth {
struct AuthContext;
}
namespace corvane::framework {
class App;
}

namespace corvane::machine {

struct Owners;

// Energy checks offered to their reader, from the front of the list.
inline constexpr std::size_t most_energy_checks = 32;
// The reply's "agents_max" is capped here.
inline constexpr std::uint64_t most_agents = 128;

// An object's member; none for a missing key or a value that is no object.
[[nodiscard]] const json::Value* member(const json::Value& data, std::string_view key);
// The value as a non-negative JSON integer; none when absent or not one.
[[nodiscard]] std::optional<std::uint64_t> whole(const json::Value* value);

// Every member is optional on the wire; one of the wrong type is absent.
struct BeatReply {
    std::optional<std::uint64_t> heartbeat_interval;
    std::uint64_t inbox = 0;
    std::vector<std::any> energy_checks;
    std::optional<realtime::OwnedRows> agents;  // none differs from an empty list
    realtime::OwnedRows stops;
    realtime::OwnedRows park_clears;
    std::vector<realtime::RequestId> cancel_requests;
    std::optional<std::uint64_t> agents_max;
    std::optional<bool> app_update_requeue;
    std::optional<bool> startup_pending;
    std::optional<bool> stopped_work;
    std::uint64_t socket_contract = 0;
    realtime::OwnedRows report;
    std::optional<bool> resources_enforce;
    std::vector<agents::orders::Order> orders;
    std::uint64_t helper_actions = 0;
    realtime::OwnedRows inbox_watch;
    std::vector<std::uint64_t> managed;
};

// Never fails; the owners' readers read their members.
[[nodiscard]] BeatReply parse_beat(const json::Value& data, const Owners& owners);

// Hands the reply out, in order: presence, socket contract, interval, agent
// ceiling, startup word, stopped-work switch, supervisor, resource switch,
// cancelled requests, energy checks, report requests, approved writes, mail
// watch, managed groups, orders, inbox marker. `context` is the sign-in
// the beat was sent under. The loop's run generation and failure streak
// are passed for the first step.
[[nodiscard]] boost::asio::awaitable<void> dispatch(framework::App& app, std::uint64_t run, std::string& last_error,
                                                    const BeatReply& reply, const auth::AuthContext& context);

}  // namespace corvane::machine
