// The summary's computed members and its checked text form.

#include "agents/session/records/session.h"

#include <array>

namespace corvane::agents::session {

namespace {

// The library refuses to write invalid UTF-8; ask it rather than decode by hand.
bool is_utf8(const std::string& text) {
    try {
        static_cast<void>(Json(text).dump());
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

bool paths_are_utf8(const SessionSummary& summary) {
    if (!is_utf8(summary.cwd)) return false;
    for (const auto& dir : summary.additional_dirs)
        if (!is_utf8(dir)) return false;
    return true;
}

// Every other text came through JSON or from the program itself; replacing
// a stray byte keeps a listing from throwing.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

SteeringCapability steering_of(State state, engines::EngineId engine, const Json& capabilities) {
    if (is_final(state)) return {1, false, "session_ended"};
    if (!engines::spec(engine).steering) return {1, false, "unsafe_idle_fallback"};
    const Json::json_pointer supported{"/meta/steering/supported"};
    if (capabilities.is_object() && capabilities.contains(supported)) {
        const auto& value = capabilities.at(supported);
        if (value.is_boolean() && value.get<bool>()) return {1, true, ""};
    }
    return {1, false, "not_advertised"};
}

std::optional<std::uint64_t> turn_request_of(bool busy, const std::optional<TurnOrigin>& turn_origin) {
    if (!busy || !turn_origin) return std::nullopt;
    const auto* request = turn_origin->request();
    if (request == nullptr) return std::nullopt;
    return request->request;
}

std::string_view to_message(SummaryWriteError error) {
    switch (error) {
        case SummaryWriteError::invalid_utf8_path:
            return "path contains invalid UTF-8 characters";
    }
    return "path contains invalid UTF-8 characters";
}

std::expected<std::string, SummaryWriteError> write_summary(const SessionSummary& summary) {
    if (!paths_are_utf8(summary)) return std::unexpected(SummaryWriteError::invalid_utf8_path);
    return compact(to_json(summary));
}

std::expected<std::string, SummaryWriteError> write_summaries(const std::vector<SessionSummary>& summaries) {
    for (const auto& summary : summaries)
        if (!paths_are_utf8(summary)) return std::unexpected(SummaryWriteError::invalid_utf8_path);
    return compact(to_json(summaries));
}

}  // namespace corvane::agents::session
