#pragma once

// The session refresh exchange: every step of a context refresh the
// platform must agree to ("prepare", "promote", "status", "cancel") is one
// POST to "/api/corvane/desktop/session/refresh" answered with the
// platform's record of the operation. It only classifies; callers decide.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/queue/refresh_store/refresh_store.h"

namespace corvane::framework {
class App;
}
namespace corvane::auth {
class AuthState;
}
namespace corvane::machine {
class MachineState;
}

namespace corvane::agents::context_refresh {

enum class RefreshFailure : std::uint8_t {
    not_found = 0,    // 404: the platform has no refresh for the operation
    refused = 1,      // another sign-in, or a refusing status (a second 401 too)
    unavailable = 2,  // signed out, not sent (a back-off holds it back too), no reply (one past the
                      // shared client's limit too), 5xx, a failed token refresh, or a reply that does not match
};

// What an exchange uses; both outlive it. The request goes with the
// machine's shared client, which notes every answer's status.
struct RefreshPlatform {
    auth::AuthState& auth;
    machine::MachineState& machine;
};

// The platform's `refresh` record of the operation. At most two attempts:
// one token refresh after a first 401.
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, RefreshFailure>> api(
    RefreshPlatform platform, refresh_store::Operation operation, std::string action);
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::ordered_json, RefreshFailure>> api(
    framework::App& app, refresh_store::Operation operation, std::string action);

// A 2xx reply's `refresh` record when it is the record of this operation; a
// record of another one counts as no answer, never as a refusal.
[[nodiscard]] std::expected<nlohmann::ordered_json, RefreshFailure> read_reply(
    std::string_view body, const refresh_store::Operation& operation);

// The lease's end in whole Unix seconds, rounded up: `expires` when it is a
// number above 0 and below 2^64.
[[nodiscard]] std::optional<std::uint64_t> lease_expiry(const nlohmann::ordered_json& reply);

}  // namespace corvane::agents::context_refresh
