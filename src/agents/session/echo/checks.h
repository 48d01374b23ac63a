#pragma once

// The checks that decide whether an engine confirmed the model, effort and
// permission a session asked for, and the failures a start reports when it
// did not. Pure functions over the values the session holds, so that the
// session, its start, the capacity switch and the private lanes ask the
// same questions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"

namespace corvane::agents::session {

// The engine's current value of the option must confirm `requested`: a
// different one is a candidate failure, none an unverified one.
[[nodiscard]] std::expected<void, model_selection::StartFailure> check_strict_echo(
    engines::EngineId engine, std::string_view word, std::string_view option_id, std::string_view requested,
    const nlohmann::ordered_json& config_options);

// The refusal when the engine kept another value although it offers the
// requested one; an engine that does not offer it is left alone.
[[nodiscard]] std::optional<std::string> check_requested_echo(engines::EngineId engine, std::string_view word,
                                                              std::string_view option_id, std::string_view requested,
                                                              const nlohmann::ordered_json& config_options);

// The model (option "model") and then the effort (the engine's effort
// option) must both be confirmed.
[[nodiscard]] std::expected<void, model_selection::StartFailure> check_selection_echo(
    engines::EngineId engine, const std::optional<std::string>& model, const std::optional<std::string>& effort,
    const nlohmann::ordered_json& config_options);

// Whether a stored selection (a session record's "runtime_selection") was
// strict, on a known engine, and is confirmed by the stored options.
[[nodiscard]] bool selection_echo_confirmed(const nlohmann::ordered_json* runtime_selection, std::string_view engine,
                                            const nlohmann::ordered_json& config_options);

struct SessionSummary;

// Whether a continued conversation may keep the summary's selection: its
// "runtime_selection" checked as above against its own engine and echoed
// options.
[[nodiscard]] bool continuation_selection_confirmed(const SessionSummary& summary);

// What a private-lane session must still run under before its next job.
struct PersonalOptions {
    // The lane proof's permission policy word; none when the session
    // belongs to no private lane.
    const std::string* lane_policy = nullptr;
    engines::EngineId engine = engines::EngineId::claude;
    const model_selection::Selection* start_selection = nullptr;
    const permission_preference::AppliedPermission* applied_permission = nullptr;
    const nlohmann::ordered_json& config_options;
};

[[nodiscard]] bool personal_options_confirmed(const PersonalOptions& in);

}  // namespace corvane::agents::session
