#include "agents/session/steering/records.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "json/fields.h"

namespace corvane::agents::steering {

namespace {

using Json = nlohmann::ordered_json;

std::expected<acp::SteeringOutcome, json::Error> outcome_of(const Json& value) {
    auto outcome = acp::read_steering_outcome(value);
    if (!outcome) return std::unexpected(json::Error{std::move(outcome.error())});
    return *outcome;
}

Json outcome_json(acp::SteeringOutcome outcome) { return std::string{acp::wire_name(outcome)}; }

constexpr json::Fields delivery_fields{
    json::field<&Delivery::id>("id"),
    json::field<&Delivery::steer>("steer"),
    json::field<&Delivery::sid>("sid"),
    json::field<&Delivery::ownership_epoch>("ownership_epoch"),
    json::field<&Delivery::target_request>("target_request"),
    json::field<&Delivery::target_turn>("target_turn"),
    json::field<&Delivery::prompt>("prompt"),
};
constexpr json::Fields claim_fields{
    json::field<&Claim::claimed>("claimed"),
    json::field<&Claim::claim>("claim", json::Presence::optional),
    json::word_field<&Claim::state, claim_state_words>("state", json::Presence::defaulted),
};
constexpr json::Fields receipt_fields{
    json::field<&Receipt::request>("request"),
    json::field<&Receipt::steer>("steer"),
    json::field<&Receipt::claim>("claim"),
    json::value_field<&Receipt::outcome, outcome_of, outcome_json>("outcome"),
    json::field<&Receipt::reason>("reason"),
};
constexpr json::Fields context_fields{
    json::field<&ContextFact::request>("request"),
    json::field<&ContextFact::turn>("turn"),
    json::field<&ContextFact::attempt>("attempt", json::Presence::omit_when_empty),
};

// A record given as an object, or as an array of its values in field order
// (fields past `needed` may be left off), which is named here and then read
// as the object.
template <std::size_t N>
std::expected<Json, json::Error> as_object(const Json& value, std::string_view record,
                                           const std::array<std::string_view, N>& names, std::size_t needed) {
    if (!value.is_array()) return value;
    if (value.size() < needed || value.size() > N)
        return std::unexpected(json::Error{
            fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, N)});
    Json object = Json::object();
    for (std::size_t at = 0; at < value.size(); ++at) object[std::string{names[at]}] = value[at];
    return object;
}

template <typename Record, typename Table, std::size_t N>
std::expected<Record, json::Error> read_record(const Json& value, const Table& table, std::string_view record,
                                               const std::array<std::string_view, N>& names, std::size_t needed = N) {
    auto object = as_object(value, record, names, needed);
    if (!object) return std::unexpected(std::move(object.error()));
    return table.template read<Record>(*object, fmt::format("struct {}", record));
}

}  // namespace

std::expected<Delivery, json::Error> read_delivery(const Json& value) {
    return read_record<Delivery>(value, delivery_fields, "Delivery", delivery_fields.names());
}

std::expected<Claim, json::Error> read_claim(const Json& value) {
    return read_record<Claim>(value, claim_fields, "Claim", claim_fields.names(), 2);
}

std::expected<Receipt, json::Error> read_receipt(const Json& value) {
    return read_record<Receipt>(value, receipt_fields, "Receipt", receipt_fields.names());
}

std::expected<ContextFact, json::Error> read_context(const Json& value) {
    return read_record<ContextFact>(value, context_fields, "ContextFact", context_fields.names(), 2);
}

Json to_json(const Receipt& receipt) { return receipt_fields.write(receipt); }

Json to_json(const ContextFact& fact) { return context_fields.write(fact); }

}  // namespace corvane::agents::steering
