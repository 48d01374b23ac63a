#include "agents/session/echo/checks.h"

#include <algorithm>
#include <array>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engines/option_readers.h"
#include "agents/session/records/session.h"
#include "agents/session/echo/match/echo.h"

namespace corvane::agents::session {

namespace {

using Json = nlohmann::ordered_json;
using model_selection::StartFailure;

constexpr std::array<std::string_view, 3> strict_sources = {"pin", "capacity", "mapping"};

bool is_strict(std::string_view source) { return std::ranges::find(strict_sources, source) != strict_sources.end(); }

}  // namespace

std::expected<void, StartFailure> check_strict_echo(engines::EngineId engine, std::string_view word,
                                                    std::string_view option_id, std::string_view requested,
                                                    const Json& config_options) {
    auto current = current_value_of(config_options, option_id);
    if (!current || current->empty()) return std::unexpected(StartFailure::unverified(word));
    if (requested_echo_matches(engine, word, requested, *current, config_options)) return {};
    return std::unexpected(StartFailure::candidate(requested_option_refusal(word, requested, current, false)));
}

std::optional<std::string> check_requested_echo(engines::EngineId engine, std::string_view word,
                                                std::string_view option_id, std::string_view requested,
                                                const Json& config_options) {
    auto current = current_value_of(config_options, option_id);
    if (!current || requested_echo_matches(engine, word, requested, *current, config_options)) return std::nullopt;
    const auto offered = engines::select_values_of(config_options, option_id);
    if (std::ranges::find(offered, requested) == offered.end()) return std::nullopt;
    return requested_option_refusal(word, requested, current, false);
}

std::expected<void, StartFailure> check_selection_echo(engines::EngineId engine, const std::optional<std::string>& model,
                                                       const std::optional<std::string>& effort,
                                                       const Json& config_options) {
    if (model)
        if (auto checked = check_strict_echo(engine, "model", "model", *model, config_options); !checked)
            return checked;
    if (effort) {
        auto effort_id = engines::effort_option_of(config_options);
        if (!effort_id) return std::unexpected(StartFailure::unverified("effort"));
        if (auto checked = check_strict_echo(engine, "effort", *effort_id, *effort, config_options); !checked)
            return checked;
    }
    return {};
}

bool selection_echo_confirmed(const Json* runtime_selection, std::string_view engine, const Json& config_options) {
    if (runtime_selection == nullptr) return false;
    auto selection = model_selection::read_selection(*runtime_selection);
    if (!selection || !is_strict(selection->source) || !selection->requested_model) return false;
    auto engine_id = engines::parse_engine(engine);
    if (!engine_id) return false;
    return check_selection_echo(*engine_id, selection->requested_model, selection->requested_effort, config_options)
        .has_value();
}

bool continuation_selection_confirmed(const SessionSummary& summary) {
    const Json* selection = summary.runtime_selection ? &*summary.runtime_selection : nullptr;
    return selection_echo_confirmed(selection, summary.engine, summary.config_options);
}

bool personal_options_confirmed(const PersonalOptions& in) {
    if (in.lane_policy == nullptr) return true;
    const auto* selection = in.start_selection;
    if (selection == nullptr || !is_strict(selection->source) || !selection->requested_model) return false;
    if (!check_selection_echo(in.engine, selection->requested_model, selection->requested_effort, in.config_options))
        return false;
    if (in.applied_permission == nullptr) return false;
    auto policy = permission_preference::parse(*in.lane_policy);
    if (!policy || !*policy || **policy != in.applied_permission->preference) return false;
    return in.applied_permission->confirmed(in.config_options);
}

}  // namespace corvane::agents::session
