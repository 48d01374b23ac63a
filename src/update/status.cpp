/*
 * Builds the status that answers a manual check and writes a status as a JSON object, its state
 * spelled by state_words.
 */
#include "update/status.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace corvane::update {

namespace {

// Both branches are made ordered_json because the conditional operator needs one type for a value
// and for null.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

UpdateStatus UpdateStatus::current(std::string running_version, std::optional<std::string> detail) {
    return UpdateStatus{.state = State::current, .version = std::move(running_version), .detail = std::move(detail), .manual = true};
}

nlohmann::ordered_json to_json(const UpdateStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = state_words.to_word(status.state);
    out["version"] = or_null(status.version);
    out["notes"] = or_null(status.notes);
    // Zero is a real value: only an unset progress becomes null, so a download that has just begun
    // shows 0.
    out["progress"] = status.progress ? nlohmann::ordered_json(static_cast<unsigned>(*status.progress)) : nlohmann::ordered_json(nullptr);
    out["detail"] = or_null(status.detail);
    out["manual"] = status.manual;
    return out;
}

}  // namespace corvane::update
