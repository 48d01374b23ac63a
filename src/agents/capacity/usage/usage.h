#pragma once

// An account's limit windows and the rules read from them: reset times,
// billing mode, admission of work, headroom, capacity models and the launch
// reason of a start.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/engines/rows/rows.h"
#include "text/words.h"

namespace corvane::json {
struct Error;
}

namespace corvane::agents::usage {

// An account's remembered limit entries, key to {"info", "at"}.
using Entries = std::map<std::string, nlohmann::ordered_json>;

// The instant a reset text such as "Oct 9 at 4:59pm (America/Los_Angeles)"
// names, read around `now` (Unix seconds): the first of last, this and next
// year's dates that is at most a day in the past. A text without a zone is
// read in the computer's zone (the TZ setting, else the system's).
[[nodiscard]] std::optional<std::int64_t> parse_reset(std::string_view text, std::int64_t now);

// A reset time the entries may carry: a positive whole number of seconds
// that a date can hold.
[[nodiscard]] std::optional<std::int64_t> valid_reset(const nlohmann::ordered_json& value);

// "third_party", "api", "overage", "subscription" or "unknown": the billing,
// unless a current overage fact of the entries says the account is using
// overage. `now` is whole seconds since the Unix epoch.
[[nodiscard]] std::string_view billing_mode(engines::Billing billing, const Entries& entries, std::int64_t now);
// "signed_out", "ok", "not_reported" or "unknown".
[[nodiscard]] std::string_view account_state(engines::SignedIn::State signed_in, bool usage_source,
                                             engines::Billing billing, const Entries& entries);

enum class AdmissionReason : std::uint8_t {
    sleeping,
    quota,
    paid_usage,
    lookup_failed,
    owner_mismatch,
    setup_incomplete,
    provenance_unknown,
    unreachable,
    resources,
    signed_out,
};

// Why an account may not run now; `detail` is its refusal text.
struct AvailabilityBlock {
    AdmissionReason reason = AdmissionReason::quota;
    std::optional<std::int64_t> retry_at{};
    std::string detail{};
    std::vector<std::string> blocking_windows{};
    friend bool operator==(const AvailabilityBlock&, const AvailabilityBlock&) = default;
};

// Keys "reason", "retry_at", "detail", "blocking_windows", none omitted.
[[nodiscard]] nlohmann::ordered_json to_json(const AvailabilityBlock& block);

inline constexpr std::string_view limit_reached_text =
    "Sorry, I'm not available: my subscription limit has been reached. The reset time is not available yet.";

// Whether the limit window constrains work on the model.
[[nodiscard]] bool applies(std::string_view window, std::optional<std::string_view> model);
// Whether the stored entry still describes the present at `now`.
[[nodiscard]] bool current_entry(std::string_view window, const nlohmann::ordered_json& entry, std::int64_t now);

// May the account run work on `model` now? None admits. Reads nothing but
// its arguments and the computer's zone (for the retry time's sentence).
[[nodiscard]] std::optional<AvailabilityBlock> admission(const Entries& limits, std::optional<std::string_view> model,
                                                         std::int64_t now, engines::Billing billing,
                                                         bool allow_paid_usage,
                                                         std::optional<std::string_view> provider_label);

enum class HeadroomState : std::uint8_t { figure, blocked, unread, unknown };

struct AccountHeadroom {
    std::string engine{};
    std::string profile{};
    HeadroomState state = HeadroomState::unknown;
    std::optional<double> remaining{};
    std::optional<std::string> window{};
    std::optional<std::int64_t> resets_at{};
    friend bool operator==(const AccountHeadroom&, const AccountHeadroom&) = default;
};

struct ConsideredHeadroom {
    std::string engine{};
    std::string profile{};
    HeadroomState state = HeadroomState::unknown;
    std::optional<double> remaining{};
    friend bool operator==(const ConsideredHeadroom&, const ConsideredHeadroom&) = default;
};

// An account's headroom for one model now.
struct Headroom {
    HeadroomState state = HeadroomState::unknown;
    std::optional<double> remaining{};  // percent left
    std::optional<std::string> window{};
    std::optional<std::int64_t> resets_at{};
    friend bool operator==(const Headroom&, const Headroom&) = default;
};

// Whether the account's limits were read afresh for this question.
enum class Fresh : bool { no, yes };

// The tightest applying, current window's remaining percent; without one
// "unknown" when the limits were read afresh, else "unread". A blocked
// account is the caller's to mark.
[[nodiscard]] Headroom headroom(const Entries& entries, std::optional<std::string_view> model, std::int64_t now,
                                Fresh fresh);

// The other models of the candidates (the binding's list, at most four
// looked at) this account can still serve now, in candidate order.
[[nodiscard]] std::vector<std::string> capacity_models(const Entries& entries, const std::optional<std::string>& model,
                                                       const std::optional<std::vector<std::string>>& candidates,
                                                       std::int64_t now);

enum class LaunchKind : std::uint8_t { capacity };

inline constexpr auto launch_kind_words = text::words<LaunchKind>({
    {LaunchKind::capacity, "capacity"},
});

enum class LaunchOutcome : std::uint8_t { moved, stayed_low, stayed_no_backup };

inline constexpr auto launch_outcome_words = text::words<LaunchOutcome>({
    {LaunchOutcome::moved, "moved"},
    {LaunchOutcome::stayed_low, "stayed_low"},
    {LaunchOutcome::stayed_no_backup, "stayed_no_backup"},
});

// Why a session started on its account. A stored word outside the tables
// is kept as read.
struct LaunchReason {
    text::OpenWord<LaunchKind> kind{};
    text::OpenWord<LaunchOutcome> outcome{};
    AccountHeadroom primary{};
    std::optional<AccountHeadroom> chosen{};
    std::vector<ConsideredHeadroom> considered{};
    std::int64_t at = 0;
    friend bool operator==(const LaunchReason&, const LaunchReason&) = default;
};

// Keys "kind", "outcome", "primary", "chosen", "considered", "at"; every
// headroom key is written, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const LaunchReason& reason);
// The stored form read back: "chosen" and the headroom's figures may be
// missing, every other key is required.
[[nodiscard]] std::expected<LaunchReason, json::Error> read_launch_reason(const nlohmann::ordered_json& value);

}  // namespace corvane::agents::usage
