#pragma once

// The platform's agent rows as this computer reads them: one agent the
// signed-in person owns, the reader of an agent list, and the worker fact.
// TODO(account, binding and folder commands): the owned-agents read, its
// shared form and the notes to the headless side come with their owner;
// the reader here is the one the launch pipeline needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/permission_preference.h"
#include "agents/profiles.h"

namespace corvane::agents::commands {

struct OwnedAgent {
    profiles::BindingKey key;  // origin: the API origin the list was read under
    std::string engine;        // wire name as listed; empty when absent
    bool repository_workdir = false;
    bool allow_paid_usage = false;  // always false for a helper row
    bool setup_required = false;
    bool sleeping = false;
    std::optional<permission_preference::PermissionPreference> permission_preference{};
    friend bool operator==(const OwnedAgent&, const OwnedAgent&) = default;
};

// The rows of `reply` the person owns, in reply order; an empty list is
// valid. Any bad owned row fails the whole read.
[[nodiscard]] std::expected<std::vector<OwnedAgent>, std::string> owned_agents(const nlohmann::ordered_json& reply,
                                                                                std::string_view origin,
                                                                                std::uint64_t group);

[[nodiscard]] bool is_helper_row(const nlohmann::ordered_json& row);

// {"parent": agent, "parent_epoch": epoch, "index": index}
[[nodiscard]] nlohmann::ordered_json worker_fact(const profiles::BindingKey& parent, std::uint32_t index);

inline constexpr bool owned_agents_read_is_stand_in = true;

}  // namespace corvane::agents::commands
