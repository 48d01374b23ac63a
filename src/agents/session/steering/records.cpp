#include "agents/session/steering/records.h"

#include <array>
#include <span>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"

namespace corvane::agents::steering {

namespace {

using Json = nlohmann::ordered_json;

// The members of a record given as an object (by name) or as an array of
// its values in field order; fields past `needed` may be left off an array.
class Fields {
public:
    static std::expected<Fields, json::Error> of(const Json& value, std::string_view record,
                                                 std::span<const std::string_view> names, std::size_t needed) {
        if (value.is_object()) return Fields{value, names};
        if (!value.is_array()) return std::unexpected(json::invalid_type(value, fmt::format("struct {}", record)));
        if (value.size() < needed || value.size() > names.size())
            return std::unexpected(json::Error{fmt::format("invalid length {}, expected struct {} with {} elements",
                                                           value.size(), record, names.size())});
        return Fields{value, names};
    }

    template <typename T>
    std::expected<T, json::Error> required(std::size_t at) const {
        const Json* member = find(at);
        if (member == nullptr) return std::unexpected(json::missing_field(names_[at]));
        return json::read<T>(*member);
    }
    template <typename T>
    std::expected<std::optional<T>, json::Error> optional(std::size_t at) const {
        const Json* member = find(at);
        if (member == nullptr || member->is_null()) return std::optional<T>{};
        auto read = json::read<T>(*member);
        if (!read) return std::unexpected(read.error());
        return std::optional<T>{std::move(*read)};
    }
    const Json* find(std::size_t at) const {
        if (value_->is_array()) return at < value_->size() ? &(*value_)[at] : nullptr;
        const auto found = value_->find(std::string{names_[at]});
        return found == value_->end() ? nullptr : &*found;
    }

private:
    Fields(const Json& value, std::span<const std::string_view> names) : value_{&value}, names_{names} {}
    const Json* value_;
    std::span<const std::string_view> names_;
};

template <typename T>
std::optional<json::Error> take(const Fields& fields, std::size_t at, T& into) {
    auto read = fields.required<T>(at);
    if (!read) return std::move(read.error());
    into = std::move(*read);
    return std::nullopt;
}

constexpr std::array<std::string_view, 7> delivery_fields{"id",          "steer",          "sid",   "ownership_epoch",
                                                          "target_request", "target_turn", "prompt"};
constexpr std::array<std::string_view, 3> claim_fields{"claimed", "claim", "state"};
constexpr std::array<std::string_view, 5> receipt_fields{"request", "steer", "claim", "outcome", "reason"};
constexpr std::array<std::string_view, 3> context_fields{"request", "turn", "attempt"};

}  // namespace

std::expected<Delivery, json::Error> read_delivery(const Json& value) {
    auto fields = Fields::of(value, "Delivery", delivery_fields, delivery_fields.size());
    if (!fields) return std::unexpected(fields.error());
    Delivery out;
    // In field order, so the first bad field names the error.
    if (auto bad = take(*fields, 0, out.id)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 1, out.steer)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 2, out.sid)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 3, out.ownership_epoch)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 4, out.target_request)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 5, out.target_turn)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 6, out.prompt)) return std::unexpected(std::move(*bad));
    return out;
}

std::expected<Claim, json::Error> read_claim(const Json& value) {
    auto fields = Fields::of(value, "Claim", claim_fields, 2);
    if (!fields) return std::unexpected(fields.error());
    Claim out;
    auto claimed = fields->required<bool>(0);
    if (!claimed) return std::unexpected(claimed.error());
    out.claimed = *claimed;
    auto claim = fields->optional<std::string>(1);
    if (!claim) return std::unexpected(claim.error());
    out.claim = std::move(*claim);
    const Json* state = fields->find(2);
    if (state != nullptr) {
        auto word = json::read<std::string>(*state);
        if (!word) return std::unexpected(word.error());
        out.state = std::move(*word);
    }
    return out;
}

std::expected<Receipt, json::Error> read_receipt(const Json& value) {
    auto fields = Fields::of(value, "Receipt", receipt_fields, receipt_fields.size());
    if (!fields) return std::unexpected(fields.error());
    Receipt out;
    if (auto bad = take(*fields, 0, out.request)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 1, out.steer)) return std::unexpected(std::move(*bad));
    if (auto bad = take(*fields, 2, out.claim)) return std::unexpected(std::move(*bad));
    const Json* outcome = fields->find(3);
    if (outcome == nullptr) return std::unexpected(json::missing_field("outcome"));
    auto word = acp::read_steering_outcome(*outcome);
    if (!word) return std::unexpected(json::Error{std::move(word.error())});
    out.outcome = *word;
    if (auto bad = take(*fields, 4, out.reason)) return std::unexpected(std::move(*bad));
    return out;
}

std::expected<ContextFact, json::Error> read_context(const Json& value) {
    auto fields = Fields::of(value, "ContextFact", context_fields, 2);
    if (!fields) return std::unexpected(fields.error());
    ContextFact out;
    auto request = fields->required<std::uint64_t>(0);
    if (!request) return std::unexpected(request.error());
    out.request = *request;
    auto turn = fields->required<std::uint64_t>(1);
    if (!turn) return std::unexpected(turn.error());
    out.turn = *turn;
    auto attempt = fields->optional<std::string>(2);
    if (!attempt) return std::unexpected(attempt.error());
    out.attempt = std::move(*attempt);
    return out;
}

Json to_json(const Receipt& receipt) {
    Json out = Json::object();
    out["request"] = receipt.request;
    out["steer"] = receipt.steer;
    out["claim"] = receipt.claim;
    out["outcome"] = std::string{acp::wire_name(receipt.outcome)};
    out["reason"] = receipt.reason;
    return out;
}

Json to_json(const ContextFact& fact) {
    Json out = Json::object();
    out["request"] = fact.request;
    out["turn"] = fact.turn;
    if (fact.attempt) out["attempt"] = *fact.attempt;
    return out;
}

}  // namespace corvane::agents::steering
