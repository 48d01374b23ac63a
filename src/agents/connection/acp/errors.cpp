/*
 * Builds and interprets the errors and steering answers exchanged with the adapter. Errors made
 * locally put their cause into `data`, where diagnostic_texts finds it again and is_capacity_error
 * searches it for known phrases. Steering outcomes are read and written through one word table,
 * while steering_outcome reduces a raw answer to a definite result only when the adapter stated
 * one.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "json/reader.h"
#include "text/case.h"
#include "text/words.h"

namespace corvane::agents::acp {

namespace {

// Serves reading, writing and the lists in error texts. read_steering_outcome also takes its index
// bound from the number of rows, so the rows must match the enumerators, which must run from 0
// without gaps.
constexpr auto steering_words = text::words<SteeringOutcome>({
    {SteeringOutcome::injected, "injected"},
    {SteeringOutcome::not_injected, "not_injected"},
    {SteeringOutcome::uncertain, "uncertain"},
});

std::optional<SteeringOutcome> outcome_named(std::string_view word) { return steering_words.from_word(word); }

// "`injected`, `not_injected`, `uncertain`"
std::string steering_list() { return fmt::format("`{}`", fmt::join(steering_words.all(), "`, `")); }

}  // namespace

std::string_view standard_message(int code) {
    switch (code) {
        case parse_error: return "Parse error";
        case invalid_request: return "Invalid request";
        case method_not_found: return "Method not found";
        case invalid_params: return "Invalid params";
        case internal_error: return "Internal error";
        case request_cancelled: return "Request cancelled";
        case auth_required: return "Authentication required";
        case resource_not_found: return "Resource not found";
        // An unknown code has no standard text; callers get an empty view, not an error.
        default: return "";
    }
}

// Code -32000 with the message "Authentication required" gives "Authentication required (-32000)".
std::string describe(const ProtocolError& error) { return fmt::format("{} ({})", error.message, error.code); }

ProtocolError timeout_err(std::string_view what, std::chrono::nanoseconds after) {
    Json data{{"reason", "timeout"},
              {"what", what},
              {"after_secs", std::chrono::duration_cast<std::chrono::seconds>(after).count()}};
    return {.code = internal_error, .message = std::string{standard_message(internal_error)}, .data = JsonBox{std::move(data)}};
}

// `what` names the request that was waiting; PendingResponse::wait passes its label.
ProtocolError connection_ended_err(std::string_view what) {
    Json data{{"reason", "connection ended"}, {"what", what}};
    return {.code = internal_error, .message = std::string{standard_message(internal_error)}, .data = JsonBox{std::move(data)}};
}

// The message comes first, then `data` itself if it is text, or its `error`, `message` and
// `reason` members in that order. An error from timeout_err gives "Internal error" and "timeout";
// its `what` is not included.
std::vector<std::string> diagnostic_texts(const ProtocolError& error) {
    std::vector<std::string> texts{error.message};
    if (!error.data) return texts;
    const Json& data = **error.data;
    if (data.is_string()) texts.push_back(data.get<std::string>());
    if (data.is_object()) {
        for (const char* key : {"error", "message", "reason"}) {
            auto found = data.find(key);
            if (found != data.end() && found->is_string()) texts.push_back(found->get<std::string>());
        }
    }
    return texts;
}

bool is_capacity_error(const ProtocolError& error) {
    // The phrases must be lower case, because they are searched for in lowered text. They match
    // anywhere, so "Usage limit reached" counts.
    constexpr std::string_view phrases[] = {"quota", "usage limit", "session limit", "usage credits", "rate limit"};
    for (const auto& text : diagnostic_texts(error)) {
        const auto small = text::lower(text);
        for (auto phrase : phrases)
            if (small.find(phrase) != std::string::npos) return true;
    }
    return false;
}

std::string_view wire_name(SteeringOutcome outcome) { return steering_words.to_word(outcome); }

Json to_json(SteeringOutcome outcome) { return Json(wire_name(outcome)); }

// Accepts three forms: the word itself, an object with the word as its only key, or the index of
// the variant. Everything else fails with a text that lists the valid words.
std::expected<SteeringOutcome, std::string> read_steering_outcome(const Json& value) {
    const auto words = steering_words.all();
    if (value.is_string()) {
        const auto& word = value.get_ref<const std::string&>();
        if (auto outcome = outcome_named(word)) return *outcome;
        return std::unexpected(json::unknown_variant(word, words).message);
    }
    if (value.is_object() && value.size() == 1) {
        const auto member = value.begin();
        const std::string& word = member.key();
        const Json& inner = member.value();
        auto outcome = outcome_named(word);
        // The name is checked before its content, so an unknown key is reported as such whatever
        // it holds.
        if (!outcome) return std::unexpected(json::unknown_variant(word, words).message);
        // {"injected":null} and {"injected":{}} are read as the word alone; {"injected":1} is
        // refused, as the variants carry no data.
        if (inner.is_null() || (inner.is_object() && inner.empty())) return *outcome;
        return std::unexpected(json::invalid_type(inner, "a unit variant of " + steering_list()).message);
    }
    if (value.is_number_unsigned() || value.is_number_integer()) {
        const auto index = value.get<std::int64_t>();
        const auto count = static_cast<std::int64_t>(words.size());
        // The three rows allow 0 to 2, so 3 is refused. An unsigned value too large for int64
        // converts to a negative one and fails the first test.
        if (index >= 0 && index < count) return static_cast<SteeringOutcome>(index);
        return std::unexpected(
            json::invalid_value(value, fmt::format("variant index 0 <= i < {} ({})", count, steering_list())).message);
    }
    return std::unexpected(json::invalid_type(value, "one of " + steering_list()).message);
}

Request steering_request(std::string_view session_id, const Json& prompt) {
    Json params{{"sessionId", session_id},
                {"prompt", prompt},
                {"_meta", {{"steering", {{"idleBehavior", "promptRequired"}}}}}};
    return {.method = "_session/steering", .params = JsonBox{std::move(params)}};
}

SteeringResult steering_outcome(const std::expected<Json, ProtocolError>& answer) {
    // The result for everything not clearly stated, failed requests included: an error does not
    // show whether the prompt was delivered.
    const SteeringResult uncertain{SteeringOutcome::uncertain, "delivery_unconfirmed"};
    if (!answer || !answer->is_object()) return uncertain;
    auto outcome = answer->find("outcome");
    if (outcome == answer->end() || !outcome->is_string()) return uncertain;
    if (*outcome == "injected") return {SteeringOutcome::injected, "injected"};
    auto reason = answer->find("reason");
    // Both members are needed to conclude that nothing was injected; "promptRequired" with another
    // reason stays uncertain.
    if (*outcome == "promptRequired" && reason != answer->end() && reason->is_string() && *reason == "noRunningTurn")
        return {SteeringOutcome::not_injected, "no_running_turn"};
    return uncertain;
}

}  // namespace corvane::agents::acp
