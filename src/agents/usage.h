#pragma once

// The account-limit records a start failure carries: an admission refusal
// and the capacity account choice.
// TODO(account limits): the limits module owns these records, their JSON
// forms and the rules that make them; this stand-in holds only their fields.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane::agents::engines {
enum class Billing : std::uint8_t;
}

namespace corvane::agents::usage {

// An account's remembered limit entries, key to {"info", "at"}.
using Entries = std::map<std::string, nlohmann::ordered_json>;

// "third_party", "api", "overage", "subscription" or "unknown": the billing,
// unless a current overage fact of the entries says the account is using
// overage. `now` is whole seconds since the Unix epoch.
[[nodiscard]] std::string_view billing_mode(engines::Billing billing, const Entries& entries, std::int64_t now);
// "signed_out", "ok", "not_reported" or "unknown".
[[nodiscard]] std::string_view account_state(std::string_view signed_in, bool usage_source, engines::Billing billing,
                                             const Entries& entries);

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

enum class Fresh : bool { no, yes };

// TODO(account limits): the real reading of the windows per model; this
// stand-in takes the tightest entry's "/info/utilization" (unread without
// entries, unknown without a usable figure). `now` is Unix seconds.
[[nodiscard]] Headroom headroom(const Entries& entries, std::optional<std::string_view> model, std::int64_t now,
                                Fresh fresh);

// Why a session started on its account.
struct LaunchReason {
    std::string kind{};     // "capacity"
    std::string outcome{};  // "moved", "stayed_low" or "stayed_no_backup"
    AccountHeadroom primary{};
    std::optional<AccountHeadroom> chosen{};
    std::vector<ConsideredHeadroom> considered{};
    std::int64_t at = 0;
    friend bool operator==(const LaunchReason&, const LaunchReason&) = default;
};

// Keys "kind", "outcome", "primary", "chosen", "considered", "at"; every
// headroom key is written, absent values as null.
[[nodiscard]] nlohmann::ordered_json to_json(const LaunchReason& reason);

inline constexpr bool stand_in = true;

}  // namespace corvane::agents::usage
