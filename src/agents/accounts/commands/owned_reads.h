#pragma once

// The proof every change made for a platform agent starts with: the agents
// the signed-in person owns in one workspace group, read from the platform.
// Commands that change something read directly; list commands share one
// read per group and sign-in, reused for 15 s.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/commands/launch/owned/owned_agents.h"
#include "agents/accounts/commands/shared_reads.h"
#include "auth/state.h"

namespace corvane::framework {
class App;
}
namespace corvane::machine {
class MachineState;
}
namespace corvane::rt {
class Runtime;
}

namespace corvane::agents::commands {

inline constexpr std::chrono::seconds owned_read_timeout{15};
inline constexpr std::chrono::seconds owned_reuse{15};

// The sign-in the read was made under, and the agents it listed.
using OwnedRead = std::pair<auth::AuthContext, std::vector<OwnedAgent>>;

struct RosterKey {
    std::string origin;
    std::optional<std::uint64_t> user;
    std::uint64_t generation = 0;
    std::uint64_t group = 0;
    friend auto operator<=>(const RosterKey&, const RosterKey&) = default;
};

// The run's shared owned-agents reads; made on first use with the sign-in's
// clock.
struct RosterReads {
    explicit RosterReads(rt::Clock& clock) : reads{clock, owned_reuse} {}
    SharedReads<RosterKey, OwnedRead> reads;
};
[[nodiscard]] RosterReads& roster_reads(framework::App& app);

// GET "workspace/agents?group=" on machine presence's shared client, 15 s at
// most. An expired token is refreshed once and asked again; the reply is
// judged under the commit fence of the sign-in it was read under, which the
// caller's own change then runs under. Needs `auth::AuthState` and
// `machine::MachineState` in `app`.
[[nodiscard]] boost::asio::awaitable<std::expected<OwnedRead, std::string>> lookup_owned_agents(
    framework::App& app, std::uint64_t group);
// The same on the states themselves, which outlive the call; the fenced
// judgement runs on `runtime`'s blocking pool.
[[nodiscard]] boost::asio::awaitable<std::expected<OwnedRead, std::string>> lookup_owned_agents(
    rt::Runtime& runtime, auth::AuthState& auth, machine::MachineState& machine, std::uint64_t group,
    OwnedNotes notes);

// `lookup_owned_agents` through the run's shared reads.
[[nodiscard]] boost::asio::awaitable<std::expected<OwnedRead, std::string>> shared_owned_agents(
    framework::App& app, std::uint64_t group);

}  // namespace corvane::agents::commands
