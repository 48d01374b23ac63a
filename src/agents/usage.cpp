/*
 * Answers questions about an account from its remembered limit entries and writes launch reasons
 * as JSON. `billing_mode` looks for the newest overage observation still in force, `account_state`
 * for a numeric utilization, and `headroom` for the smallest share left. Each passes over entries
 * of the wrong shape, so one bad entry does not spoil the answer. Nothing is kept between calls,
 * and the time comes from the caller.
 */
#include "agents/usage.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"

namespace corvane::agents::usage {

namespace {

using Json = nlohmann::ordered_json;

// Without a default case, a compiler can warn when a state is added and not handled here.
const char* word(HeadroomState state) {
    switch (state) {
    case HeadroomState::figure: return "figure";
    case HeadroomState::blocked: return "blocked";
    case HeadroomState::unread: return "unread";
    case HeadroomState::unknown: break;
    }
    return "unknown";
}

template <typename T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json headroom(const AccountHeadroom& h) {
    return Json{{"engine", h.engine},           {"profile", h.profile},       {"state", word(h.state)},
                {"remaining", or_null(h.remaining)}, {"window", or_null(h.window)}, {"resets_at", or_null(h.resets_at)}};
}

}  // namespace

Json to_json(const LaunchReason& reason) {
    Json considered = Json::array();
    for (const auto& c : reason.considered)
        considered.push_back(
            Json{{"engine", c.engine}, {"profile", c.profile}, {"state", word(c.state)}, {"remaining", or_null(c.remaining)}});
    return Json{{"kind", reason.kind},
                {"outcome", reason.outcome},
                {"primary", headroom(reason.primary)},
                {"chosen", reason.chosen ? headroom(*reason.chosen) : Json(nullptr)},
                {"considered", std::move(considered)},
                {"at", reason.at}};
}

namespace {

// An integer that fits the signed range, or none.
std::optional<std::int64_t> integer_at(const Json& value, const char* pointer) {
    const auto p = Json::json_pointer{pointer};
    if (!value.contains(p)) return std::nullopt;
    const auto& v = value.at(p);
    // Tested first because `is_number_integer` is also true for unsigned values.
    // 9223372036854775808 is one above the signed maximum and gives none instead of turning
    // negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// Five hours: the longest an observation counts when the entry names no earlier end.
constexpr std::int64_t overage_hold_secs = 18'000;
// How far ahead of `now` an observation may lie and still count.
constexpr std::int64_t observation_slack_secs = 60;

}  // namespace

std::string_view billing_mode(engines::Billing billing, const Entries& entries, std::int64_t now) {
    // These two billings are final; the entries are not consulted.
    if (billing == engines::Billing::third_party) return "third_party";
    if (billing == engines::Billing::api_key) return "api";
    std::optional<std::pair<std::int64_t, bool>> latest;  // (observed, using overage)
    for (const auto& [key, entry] : entries) {
        const auto flag = Json::json_pointer{"/info/isUsingOverage"};
        if (!entry.is_object() || !entry.contains(flag) || !entry.at(flag).is_boolean()) continue;
        const bool using_overage = entry.at(flag).get<bool>();
        auto observed = integer_at(entry, "/info/overageObservedAt");
        if (!observed) observed = integer_at(entry, "/at");
        if (!observed || *observed <= 0) continue;
        auto end = *observed + overage_hold_secs;
        auto until = integer_at(entry, "/info/overageFactUntil");
        if (!until || *until <= 0) until = integer_at(entry, "/info/resetsAt");
        // The entry's own end can shorten the hold but not extend it. Observed at 1000, the hold
        // runs to 19000; with `overageFactUntil` at 5000 it counts at 4999 and no longer at 5000.
        // At the other end it counts from 940 on.
        if (until && *until > 0) end = std::min(end, *until);
        if (now >= end || now < *observed - observation_slack_secs) continue;
        // The newest observation wins, so a later false cancels an earlier true. On equal times
        // true wins, whatever the order of the keys.
        if (!latest || *observed > latest->first || (*observed == latest->first && using_overage)) {
            latest = std::pair{*observed, using_overage};
        }
    }
    if (latest && latest->second) return "overage";
    return billing == engines::Billing::subscription ? "subscription" : "unknown";
}

std::string_view account_state(std::string_view signed_in, bool usage_source, engines::Billing billing,
                               const Entries& entries) {
    // The order of the checks decides: signed out outranks remembered figures, and a figure
    // outranks the billing, so a third-party account with a numeric utilization is "ok".
    if (signed_in == "no") return "signed_out";
    const auto utilization = Json::json_pointer{"/info/utilization"};
    for (const auto& [key, entry] : entries) {
        if (entry.is_object() && entry.contains(utilization) && entry.at(utilization).is_number()) return "ok";
    }
    if (billing == engines::Billing::third_party || !usage_source) return "not_reported";
    return "unknown";
}

Headroom headroom(const Entries& entries, std::optional<std::string_view>, std::int64_t, Fresh) {
    if (entries.empty()) return Headroom{.state = HeadroomState::unread};
    Headroom out;
    for (const auto& [key, value] : entries) {
        const auto* used = value.is_object() ? &value : nullptr;
        if (!used || !used->contains("info") || !(*used)["info"].is_object()) continue;
        const auto& info = (*used)["info"];
        auto found = info.find("utilization");
        if (found == info.end() || !found->is_number()) continue;
        // Utilization is the percentage used, so 85 leaves 15. The result is not clamped: 120
        // gives -20.
        const double left = 100.0 - found->get<double>();
        // Keeps the smallest remainder; on a tie the first key in map order stays.
        if (out.remaining && *out.remaining <= left) continue;
        out.state = HeadroomState::figure;
        out.remaining = left;
        out.window = key;
        auto resets = info.find("resets_at");
        // Overwritten together with the window, so a tighter entry without a reset time clears the
        // one from the entry before.
        out.resets_at = resets != info.end() && resets->is_number_integer()
                            ? std::optional<std::int64_t>{resets->get<std::int64_t>()}
                            : std::nullopt;
    }
    return out;
}

}  // namespace corvane::agents::usage
