/*
 * Judges an account's usage windows and turns the outcome into states, refusals and JSON. An entry
 * is a window name paired with a JSON object holding "info" and the time "at" which it was seen.
 * The window filters applies and current_entry run first; headroom then takes the fullest window
 * left, while admission collects the exhausted ones. capacity_models puts each candidate model
 * through both. Nothing is kept between calls, and the time comes in as a parameter, so one
 * decision should use a single value of now throughout.
 */
#include "agents/capacity/usage/usage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/engines/readiness.h"
#include "agents/capacity/usage/usage_time.h"
#include "agents/capacity/usage/words.h"
#include "json/reader.h"
#include "text/case.h"

namespace corvane::agents::usage {

namespace {

using Json = nlohmann::ordered_json;

// These words are the ones state_of reads back, so the two lists must change together. With no
// default case the compiler can warn about a new state left out here.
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

Json headroom_json(const AccountHeadroom& h) {
    return Json{{"engine", h.engine},           {"profile", h.profile},       {"state", word(h.state)},
                {"remaining", or_null(h.remaining)}, {"window", or_null(h.window)}, {"resets_at", or_null(h.resets_at)}};
}

}  // namespace

// The considered accounts carry no window or reset time, unlike the primary and chosen ones.
// read_launch_reason expects this same shape.
Json to_json(const LaunchReason& reason) {
    Json considered = Json::array();
    for (const auto& c : reason.considered)
        considered.push_back(
            Json{{"engine", c.engine}, {"profile", c.profile}, {"state", word(c.state)}, {"remaining", or_null(c.remaining)}});
    return Json{{"kind", reason.kind.word(launch_kind_words)},
                {"outcome", reason.outcome.word(launch_outcome_words)},
                {"primary", headroom_json(reason.primary)},
                {"chosen", reason.chosen ? headroom_json(*reason.chosen) : Json(nullptr)},
                {"considered", std::move(considered)},
                {"at", reason.at}};
}

namespace {

// An integer that fits the signed range, or none.
std::optional<std::int64_t> integer_at(const Json& value, const char* pointer) {
    const auto p = Json::json_pointer{pointer};
    if (!value.is_object() || !value.contains(p)) return std::nullopt;
    const auto& v = value.at(p);
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // The parser stores non-negative integers as unsigned, so this is the usual branch.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Without this bound 9223372036854775808 would turn into a negative number in the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// The result points into value and lasts only as long as it does. A member that is present but
// null gives a pointer to a null value, not nullptr, so callers still check the type.
const Json* member_at(const Json& value, const char* pointer) {
    const auto p = Json::json_pointer{pointer};
    if (!value.is_object() || !value.contains(p)) return nullptr;
    return &value.at(p);
}

std::optional<double> finite_at(const Json& value, const char* pointer) {
    const auto* v = member_at(value, pointer);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

bool rejected(const Json& entry) {
    const auto* status = member_at(entry, "/info/status");
    return status != nullptr && status->is_string() && status->get_ref<const std::string&>() == "rejected";
}

// Either sign is enough: 100 counts and 99.9 does not, but a "rejected" status counts whatever the
// figure says, or with no figure at all.
bool exhausted(const Json& entry) {
    const auto used = finite_at(entry, "/info/utilization");
    return (used && *used >= 100.0) || rejected(entry);
}

std::optional<std::int64_t> reset_at(const Json& entry) {
    const auto* v = member_at(entry, "/info/resetsAt");
    return v != nullptr ? valid_reset(*v) : std::nullopt;
}

// Only the upper end is guarded, and b must not be negative, or the subtraction in the test would
// itself overflow.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
    return a + b;
}

// How long an overage flag holds after it was observed, unless the entry names an earlier end.
constexpr std::int64_t overage_hold_secs = 18'000;
// Observation times may lie up to a minute ahead of now, which tolerates clocks that differ a
// little.
constexpr std::int64_t observation_slack_secs = 60;
constexpr std::int64_t future_slack_secs = 60;
constexpr std::int64_t five_hours_secs = 18'000;
constexpr std::int64_t seven_days_secs = 604'800;
// The last second of year 9999, the latest a date can hold.
constexpr std::int64_t latest_date_secs = 253'402'300'799;

}  // namespace

// Zero, negative, fractional and non-numeric values all give none. So does a time in milliseconds
// such as 1700000000000, as it lies past the year 9999.
std::optional<std::int64_t> valid_reset(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u == 0 || u > static_cast<std::uint64_t>(latest_date_secs)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (!value.is_number_integer()) return std::nullopt;
    const auto v = value.get<std::int64_t>();
    if (v <= 0 || v > latest_date_secs) return std::nullopt;
    return v;
}

// Third-party and API-key billing are answered at once; otherwise the newest overage flag still in
// force decides. A flag observed at 1000 with no end time holds until 19000, and with a reset at
// 5000 only until then.
std::string_view billing_mode(engines::Billing billing, const Entries& entries, std::int64_t now) {
    if (billing == engines::Billing::third_party) return "third_party";
    if (billing == engines::Billing::api_key) return "api";
    std::optional<std::pair<std::int64_t, bool>> latest;  // (observed, using overage)
    for (const auto& [key, entry] : entries) {
        const auto* flag = member_at(entry, "/info/isUsingOverage");
        if (flag == nullptr || !flag->is_boolean()) continue;
        const bool using_overage = flag->get<bool>();
        std::optional<std::int64_t> observed;
        // An overageObservedAt that is present but unusable drops the entry; "at" stands in only
        // when the member is missing.
        if (member_at(entry, "/info/overageObservedAt") != nullptr)
            observed = integer_at(entry, "/info/overageObservedAt");
        else
            observed = integer_at(entry, "/at");
        if (!observed || *observed <= 0) continue;
        std::optional<std::int64_t> until;
        if (const auto* v = member_at(entry, "/info/overageFactUntil")) until = valid_reset(*v);
        if (!until) until = reset_at(entry);
        auto end = saturating_add(*observed, overage_hold_secs);
        if (until) end = std::min(end, *until);
        if (now >= end || *observed > saturating_add(now, observation_slack_secs)) continue;
        // When two flags share the newest time, the one reporting overage wins, so the order of
        // the entries does not matter.
        if (!latest || *observed > latest->first || (*observed == latest->first && using_overage)) {
            latest = std::pair{*observed, using_overage};
        }
    }
    if (latest && latest->second) return "overage";
    // Reached as well when the newest flag says false, since that flag still replaced any older
    // true one.
    return billing == engines::Billing::subscription ? "subscription" : "unknown";
}

// Being signed out outranks everything. After that one numeric utilization in an entry is enough
// for "ok", whatever its size or age, so "ok" means that usage is reported, not that room is left.
std::string_view account_state(engines::SignedIn::State signed_in, bool usage_source, engines::Billing billing,
                               const Entries& entries) {
    if (signed_in == engines::SignedIn::State::no) return "signed_out";
    const auto utilization = Json::json_pointer{"/info/utilization"};
    for (const auto& [key, entry] : entries) {
        if (entry.is_object() && entry.contains(utilization) && entry.at(utilization).is_number()) return "ok";
    }
    if (billing == engines::Billing::third_party || !usage_source) return "not_reported";
    return "unknown";
}

Json to_json(const AvailabilityBlock& block) {
    return Json{{"reason", reason_word(block.reason)},
                {"retry_at", or_null(block.retry_at)},
                {"detail", block.detail},
                {"blocking_windows", block.blocking_windows}};
}

// Tells whether a window limits the given model. "five_hour" and "seven_day" apply to every model,
// while "seven_day_opus" applies to "Claude-Opus" because the lowered name contains "opus".
// Without a model, windows tied to one are left out.
bool applies(std::string_view window, std::optional<std::string_view> model) {
    // Must come before the prefix test, which would otherwise take "overage_included" for a
    // model's name.
    if (window == "overage" || window == "seven_day_overage_included") return false;
    constexpr std::string_view family = "seven_day_";
    if (!window.starts_with(family)) return true;
    const auto scope = window.substr(family.size());
    if (scope.empty()) return true;
    if (!model) return false;
    return text::lower(*model).find(scope) != std::string::npos;
}

bool current_entry(std::string_view window, const Json& entry, std::int64_t now) {
    const auto at = integer_at(entry, "/at");
    if (!at || *at <= 0 || *at > saturating_add(now, future_slack_secs)) return false;
    // Comes before the reset and age checks, so an exhausted entry stays current even past its
    // reset, until a newer entry replaces it. admission handles that case by giving no retry time.
    if (exhausted(entry)) return true;
    if (const auto reset = reset_at(entry)) return *reset > now;
    const auto length = window.starts_with("seven_day") ? seven_days_secs : five_hours_secs;
    // Without a reset the entry lasts one window length: a five-hour entry seen at 1000 is current
    // at 19000 but not at 19001. The prefix test above also covers the weekly windows of single
    // models.
    return now - *at <= length;
}

// None means the account may be used. The checks run from broad to narrow: permission for paid
// usage lifts every block, even an exhausted quota, then the billing kind is judged, and only a
// subscription has its windows examined.
std::optional<AvailabilityBlock> admission(const Entries& limits, std::optional<std::string_view> model,
                                           std::int64_t now, engines::Billing billing, bool allow_paid_usage,
                                           std::optional<std::string_view> provider_label) {
    if (allow_paid_usage) return std::nullopt;
    // These refusals carry no retry time and no windows, because waiting does not change how an
    // account is billed.
    const auto paid = [](std::string detail) {
        return AvailabilityBlock{.reason = AdmissionReason::paid_usage, .detail = std::move(detail)};
    };
    switch (billing) {
        case engines::Billing::api_key:
            return paid("Sorry, I'm not available on this account because paid usage is disabled.");
        case engines::Billing::unknown:
            return paid(
                "Sorry, I'm not available because this account's billing mode could not be confirmed and paid usage "
                "is disabled.");
        case engines::Billing::third_party:
            return paid(fmt::format(
                "Allow provider usage to run this account. {} controls its billing and allowance; My Corvane cannot "
                "verify them.",
                provider_label ? *provider_label : std::string_view{"its provider"}));
        case engines::Billing::subscription: break;
    }
    AvailabilityBlock block{.reason = AdmissionReason::quota};
    std::optional<std::int64_t> latest;
    bool unknown_reset = false;
    for (const auto& [name, entry] : limits) {
        if (!applies(name, model) || !current_entry(name, entry, now) || !exhausted(entry)) continue;
        block.blocking_windows.push_back(name);
        const auto reset = reset_at(entry);
        // All blocking windows have to clear, so the latest reset counts: resets at 5000 and 9000
        // give 9000.
        if (reset && *reset > now)
            latest = std::max(latest.value_or(*reset), *reset);
        else
            unknown_reset = true;
    }
    if (block.blocking_windows.empty()) {
        // No window is exhausted, yet usage already running as overage is refused too. That block
        // has an empty blocking_windows, so callers can't take an empty list to mean admission.
        if (billing_mode(engines::Billing::subscription, limits, now) != "overage") return std::nullopt;
        block.detail = std::string{limit_reached_text};
        return block;
    }
    if (unknown_reset || !latest) {
        block.detail = std::string{limit_reached_text};
        return block;
    }
    block.retry_at = latest;
    block.detail = fmt::format("Sorry, I'm not available until {}. My subscription limit has been reached.",
                               local_time_text(*latest));
    return block;
}

// Reports the room left in the fullest window that applies and is current. With windows at 40 and
// 75 used, the second is chosen and 25 remains.
Headroom headroom(const Entries& entries, std::optional<std::string_view> model, std::int64_t now, Fresh fresh) {
    const Json* tightest = nullptr;
    const std::string* tightest_name = nullptr;
    double most = 0.0;
    for (const auto& [name, entry] : entries) {
        if (!applies(name, model) || !current_entry(name, entry, now)) continue;
        double used = 100.0;
        if (!rejected(entry)) {
            const auto figure = finite_at(entry, "/info/utilization");
            // A missing figure is skipped rather than read as 0, which would make the account look
            // unused.
            if (!figure) continue;
            used = *figure;
        }
        // The null test lets a first window with 0 used be chosen, since most also starts at 0. On
        // a tie the earlier window stays.
        if (tightest != nullptr && used <= most) continue;
        tightest = &entry;
        tightest_name = &name;
        most = used;
    }
    // Fresh matters only here: no usable window right after a read means unknown, otherwise the
    // account still counts as unread.
    if (tightest == nullptr)
        return Headroom{.state = fresh == Fresh::yes ? HeadroomState::unknown : HeadroomState::unread};
    // Clamping keeps remaining within 0 to 100, so a window at 103 used leaves 0 and not -3.
    return Headroom{.state = HeadroomState::figure,
                    .remaining = std::clamp(100.0 - most, 0.0, 100.0),
                    .window = *tightest_name,
                    .resets_at = reset_at(*tightest)};
}

// Lists the models the account could still run in place of the current one, in the order offered.
// With no current model the list is empty.
std::vector<std::string> capacity_models(const Entries& entries, const std::optional<std::string>& model,
                                         const std::optional<std::vector<std::string>>& candidates, std::int64_t now) {
    std::vector<std::string> kept;
    if (!model) return kept;
    const auto lowered = text::lower(*model);
    std::vector<std::string> offered;
    // A candidate list that is present but empty is respected and gives no result; the built-in
    // offer serves only when there is no list.
    if (candidates)
        offered = *candidates;
    else if (lowered.find("fable") != std::string::npos)
        offered = {"opus"};
    constexpr std::size_t looked_at = 4;
    constexpr std::array<std::string_view, 4> families{"opus", "sonnet", "haiku", "fable"};
    // The limit counts candidates looked at, not those kept, so a fifth is ignored even if the
    // first four are all skipped.
    for (std::size_t i = 0; i < offered.size() && i < looked_at; ++i) {
        const auto& candidate = offered[i];
        if (candidate == *model) continue;
        // A bare family name is the current model again when its name contains it, as "opus" does
        // for "claude-opus". Longer names are only compared whole, above.
        if (std::ranges::find(families, candidate) != families.end() && lowered.find(candidate) != std::string::npos)
            continue;
        const auto room = headroom(entries, candidate, now, Fresh::yes);
        if (room.state != HeadroomState::figure || !room.remaining || *room.remaining <= 0.0) continue;
        // Paid usage is passed as not allowed, so an account running on overage keeps no candidate
        // even where its windows show room.
        if (admission(entries, candidate, now, engines::Billing::subscription, false, std::nullopt)) continue;
        kept.push_back(candidate);
    }
    return kept;
}

namespace {

// The reverse of word. A word outside the list is an error and is not folded into "unknown", which
// is a state of its own.
std::expected<HeadroomState, json::Error> state_of(const json::ObjectReader& reader) {
    auto word = reader.required<std::string>("state");
    if (!word) return std::unexpected(word.error());
    if (*word == "figure") return HeadroomState::figure;
    if (*word == "blocked") return HeadroomState::blocked;
    if (*word == "unread") return HeadroomState::unread;
    if (*word == "unknown") return HeadroomState::unknown;
    return std::unexpected(json::unknown_variant(*word, {"figure", "blocked", "unread", "unknown"}));
}

std::expected<AccountHeadroom, json::Error> read_account(const Json& value) {
    auto reader = json::ObjectReader::of(value, "struct AccountHeadroom");
    if (!reader) return std::unexpected(reader.error());
    AccountHeadroom out;
    auto engine = reader->required<std::string>("engine");
    if (!engine) return std::unexpected(engine.error());
    auto profile = reader->required<std::string>("profile");
    if (!profile) return std::unexpected(profile.error());
    auto state = state_of(*reader);
    if (!state) return std::unexpected(state.error());
    // Optional fields have two layers: the outer one tells whether reading failed, the inner one
    // whether there was a value. Only a failure ends the read; an absent value is passed on as
    // none.
    auto remaining = reader->optional<double>("remaining");
    if (!remaining) return std::unexpected(remaining.error());
    auto window = reader->optional<std::string>("window");
    if (!window) return std::unexpected(window.error());
    auto resets = reader->optional<std::int64_t>("resets_at");
    if (!resets) return std::unexpected(resets.error());
    return AccountHeadroom{.engine = std::move(*engine),
                           .profile = std::move(*profile),
                           .state = *state,
                           .remaining = *remaining,
                           .window = std::move(*window),
                           .resets_at = *resets};
}

std::expected<ConsideredHeadroom, json::Error> read_considered(const Json& value) {
    auto reader = json::ObjectReader::of(value, "struct ConsideredHeadroom");
    if (!reader) return std::unexpected(reader.error());
    auto engine = reader->required<std::string>("engine");
    if (!engine) return std::unexpected(engine.error());
    auto profile = reader->required<std::string>("profile");
    if (!profile) return std::unexpected(profile.error());
    auto state = state_of(*reader);
    if (!state) return std::unexpected(state.error());
    auto remaining = reader->optional<double>("remaining");
    if (!remaining) return std::unexpected(remaining.error());
    return ConsideredHeadroom{
        .engine = std::move(*engine), .profile = std::move(*profile), .state = *state, .remaining = *remaining};
}

}  // namespace

// Reads back what to_json writes for a LaunchReason. The first bad field ends the read with its
// error, so callers get a complete reason or none.
std::expected<LaunchReason, json::Error> read_launch_reason(const Json& value) {
    auto reader = json::ObjectReader::of(value, "struct LaunchReason");
    if (!reader) return std::unexpected(reader.error());
    LaunchReason out;
    auto kind = reader->required<std::string>("kind");
    if (!kind) return std::unexpected(kind.error());
    auto outcome = reader->required<std::string>("outcome");
    if (!outcome) return std::unexpected(outcome.error());
    auto primary = reader->required<Json>("primary");
    if (!primary) return std::unexpected(primary.error());
    auto main = read_account(*primary);
    if (!main) return std::unexpected(main.error());
    // Three outcomes: a read error is returned, an absent value leaves out.chosen empty, and a
    // value must itself parse as an account.
    if (auto chosen = reader->optional<Json>("chosen"); !chosen) {
        return std::unexpected(chosen.error());
    } else if (*chosen) {
        auto backup = read_account(**chosen);
        if (!backup) return std::unexpected(backup.error());
        out.chosen = std::move(*backup);
    }
    auto considered = reader->required<std::vector<Json>>("considered");
    if (!considered) return std::unexpected(considered.error());
    // One malformed item fails the whole reason instead of being dropped, so a list that is
    // returned has every item in its original order.
    for (const auto& item : *considered) {
        auto one = read_considered(item);
        if (!one) return std::unexpected(one.error());
        out.considered.push_back(std::move(*one));
    }
    auto at = reader->required<std::int64_t>("at");
    if (!at) return std::unexpected(at.error());
    // Uses the same word tables as to_json, so a word added to a table is known in both
    // directions.
    out.kind = text::OpenWord<LaunchKind>::of(*kind, launch_kind_words);
    out.outcome = text::OpenWord<LaunchOutcome>::of(*outcome, launch_outcome_words);
    out.primary = std::move(*main);
    out.at = *at;
    return out;
}

}  // namespace corvane::agents::usage
