#pragma once

// The platform's agent rows as this computer reads them: one agent the
// signed-in person owns, the reader of an agent list, and the worker fact.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/accounts/profiles/profiles.h"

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

// Why the settings read gave nothing to launch. An unreachable or overloaded
// platform is told apart from a refusal: it is worth another try.
struct SettingsRefusal {
    enum class Code { unreachable, refused };
    Code code = Code::refused;
    std::string message;  // the sentence shown
};

// What the reader tells the headless side of each owned row, before the
// row is checked further; empty members tell nothing.
struct OwnedNotes {
    // The raw permission-preference text ("ask" for a helper row).
    std::function<void(std::uint64_t group, std::uint64_t agent, std::string_view preference)> preference;
    std::function<void(const profiles::BindingKey& key, std::string_view name)> name;
};

// The rows of `reply` the person owns, in reply order; an empty list is
// valid. Any bad owned row fails the whole read; notes already told for
// earlier rows stay.
[[nodiscard]] std::expected<std::vector<OwnedAgent>, std::string> owned_agents(const nlohmann::ordered_json& reply,
                                                                                std::string_view origin,
                                                                                std::uint64_t group,
                                                                                const OwnedNotes& notes = {});

[[nodiscard]] bool is_helper_row(const nlohmann::ordered_json& row);

// {"parent": agent, "parent_epoch": epoch, "index": index}
[[nodiscard]] nlohmann::ordered_json worker_fact(const profiles::BindingKey& parent, std::uint32_t index);

}  // namespace corvane::agents::commands
