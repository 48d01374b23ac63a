// The summary's computed members and its checked text form.

#include "agents/session/records/session.h"

#include <array>

#include "text/utf8.h"

namespace corvane::agents::session {

namespace {

bool paths_are_utf8(const SessionSummary& summary) {
    // The JSON library refuses to write ill-formed UTF-8; a NUL it escapes.
    constexpr text::Utf8 json_text{.nul = text::Nul::text};
    if (!text::valid_utf8(summary.cwd, json_text)) return false;
    for (const auto& dir : summary.additional_dirs)
        if (!text::valid_utf8(dir, json_text)) return false;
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
