#pragma once

// This computer's agents as every online heartbeat declares them, and the
// agents left over the limit.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "agents/supervisor/state.h"
#include "text/words.h"

namespace corvane::agents::supervisor {

// Agents declared while the platform has handed out no limit.
inline constexpr std::size_t default_declared = 32;

// What holds the agent, from the record alone.
[[nodiscard]] std::optional<Reason> standing_reason(const Supervisor& record, Agent agent);

// The heartbeat's "agents": never fails; an empty array without agents
// state, supervisor or sign-in, or when the sign-in changed meanwhile.
[[nodiscard]] nlohmann::ordered_json declaration(framework::App& app);
// The heartbeat's "agents_over"; none leaves the key out.
[[nodiscard]] std::optional<nlohmann::ordered_json> agents_over(framework::App& app);

enum class RosterState : std::uint8_t { sleeping, stopped, blocked, starting };
inline constexpr auto roster_words = text::words<RosterState>({
    {RosterState::sleeping, "sleeping"},
    {RosterState::stopped, "stopped"},
    {RosterState::blocked, "blocked"},
    {RosterState::starting, "starting"},
});

// One agent homed here as the headless indicator lists it.
struct RosterRow {
    profiles::BindingKey key;
    RosterState state = RosterState::stopped;
    std::optional<Reason> reason;
    friend bool operator==(const RosterRow&, const RosterRow&) = default;
};
// Empty when nobody is signed in or the sign-in changed meanwhile.
[[nodiscard]] std::vector<RosterRow> indicator_roster(framework::App& app);

}  // namespace corvane::agents::supervisor
