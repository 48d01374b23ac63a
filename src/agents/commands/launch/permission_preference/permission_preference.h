#pragma once

// How freely an agent's engine may act without asking the person, and how
// that maps onto each engine: a value of its permission option, or for Full
// Access on Gemini and Grok a dedicated process policy. Pure functions of
// their arguments and the static engine descriptors.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"

namespace corvane::agents::permission_preference {

enum class PermissionPreference : std::uint8_t { ask, automatic, full };

// "ask", "auto" or "full".
[[nodiscard]] std::string_view wire_word(PermissionPreference preference);

// Exact, case-sensitive wire words; the empty text is no preference.
[[nodiscard]] std::expected<std::optional<PermissionPreference>, std::string> parse(std::string_view text);

// Whether the engine can run the preference at all.
[[nodiscard]] std::expected<void, std::string> check_supported(PermissionPreference preference,
                                                               engines::EngineId engine);

// The engine's permission-option value for the preference.
[[nodiscard]] std::expected<std::string, std::string> value_for_on(PermissionPreference preference,
                                                                    engines::EngineId engine);

struct AppliedPermission {
    // The option id and the value applied to it; none when Full Access runs
    // as the adapter's process policy.
    std::optional<std::pair<std::string, std::string>> option;
    PermissionPreference preference = PermissionPreference::ask;

    // Whether that option may be set to `value` without leaving the applied
    // permission.
    [[nodiscard]] bool permits_option(std::string_view option_id, const nlohmann::ordered_json& value,
                                      const nlohmann::ordered_json& config_options) const;
    // Whether the engine still reports the applied value.
    [[nodiscard]] bool confirmed(const nlohmann::ordered_json& config_options) const;

    friend bool operator==(const AppliedPermission&, const AppliedPermission&) = default;
};

// The one advertised permission option that offers the preference's value.
[[nodiscard]] std::expected<AppliedPermission, std::string> resolve_on(PermissionPreference preference,
                                                                       engines::EngineId engine,
                                                                       const nlohmann::ordered_json& config_options);

// Who the program runs as: an engine may withhold a mode from root.
enum class RunsAs : std::uint8_t { ordinary, root };
[[nodiscard]] RunsAs runs_as();  // this process's effective user

// Once the adapter runs: `adapter_args` are the arguments it was started
// with, and `runs_as` the user it runs as (the program's own).
[[nodiscard]] std::expected<AppliedPermission, std::string> resolve_for_spawn(
    PermissionPreference preference, engines::EngineId engine, std::span<const std::string> adapter_args,
    const nlohmann::ordered_json& config_options, RunsAs runs_as);

// Before the adapter starts; Full Access on Gemini and Grok replaces
// `args` (the launch command's arguments) with the Full Access arguments.
[[nodiscard]] std::expected<void, std::string> prepare_spawn(PermissionPreference preference,
                                                             engines::EngineId engine, std::vector<std::string>& args);

// The adapter arguments of Full Access as process policy; empty for the
// engines that carry every preference in their permission option.
[[nodiscard]] std::span<const std::string_view> full_access_args(engines::EngineId engine);

}  // namespace corvane::agents::permission_preference
