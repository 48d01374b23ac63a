#pragma once

// What each good heartbeat reply brings the supervisor: the policy rows,
// stop orders and park clears, read here and applied in one pass; and the
// agents this computer declares in the next beat.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/supervisor/state.h"
#include "json/reader.h"

namespace corvane::machine {
struct Owners;
}
namespace corvane::auth {
struct AuthContext;
}

namespace corvane::agents::supervisor {

struct ParkClear {
    std::string clear;
    std::uint64_t ownership_epoch = 0;
    Agent agent = 0;
    std::uint64_t park_at = 0;
    friend bool operator==(const ParkClear&, const ParkClear&) = default;
};

// What the declaration left out: pairs over the limit, and every agent not
// declared (over the limit, or a worker without a declared leader or a
// binding).
struct Cut {
    std::vector<std::pair<Agent, std::uint64_t>> over;
    std::set<Agent> cut_agents;
    friend bool operator==(const Cut&, const Cut&) = default;
};

// Readers: unreadable elements are skipped one by one.
[[nodiscard]] std::vector<PolicyRow> parse_rows(const json::Value& agents);
[[nodiscard]] std::vector<StopRow> parse_stops(const json::Value& data);
[[nodiscard]] std::vector<ParkClear> parse_park_clears(const json::Value& data);
// Keeps a worker row only behind a listed leader of its group, with the
// leader's `home`.
[[nodiscard]] std::vector<PolicyRow> settle_worker_rows(std::vector<PolicyRow> rows);

// The bindings to declare, in order and within `limit`, and what was cut.
[[nodiscard]] std::pair<std::vector<profiles::AgentBinding>, Cut> declaration_order(
    std::vector<profiles::AgentBinding> bindings, const std::vector<profiles::WorkerLink>& links,
    const profiles::Profiles& registry, std::size_t limit);
// The bindings the signed-in person owns on this computer.
[[nodiscard]] std::vector<profiles::AgentBinding> own_bindings(const profiles::Profiles& registry,
                                                               const auth::AuthContext& context);

// `rows` none: the reply had no `agents`, which tells nothing about them.
[[nodiscard]] boost::asio::awaitable<void> on_beat(framework::App& app, std::optional<std::vector<PolicyRow>> rows,
                                                   std::vector<StopRow> stops, std::vector<ParkClear> clears);
void apply_park_clears(framework::App& app, std::vector<ParkClear> clears);
void set_server_words(framework::App& app, std::optional<bool> startup_pending);
// The agents named by the current policy rows.
[[nodiscard]] std::set<Agent> declared_agents(framework::App& app);

// Fills the heartbeat's and the realtime link's supervisor entries.
void connect(framework::App& app, machine::Owners& owners);

}  // namespace corvane::agents::supervisor
