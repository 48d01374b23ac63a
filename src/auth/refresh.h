#pragma once

// Buying a new access token with the stored refresh token, one refresh at a
// time, and the background schedule that does it halfway through a token's
// life.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/state.h"

namespace corvane::auth {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds shortest_refresh_delay{30};
inline constexpr std::chrono::seconds refresh_delay_without_expiry{10'800};
inline constexpr std::chrono::seconds refresh_retry_interval{60};

struct RefreshError {
    enum class Kind {
        no_stored_credentials,
        request_failed,        // detail: the transport's text
        http_status,           // status
        rejected,              // detail: the platform's text, may be empty
        missing_access_token,
        store_failed,          // detail: the store's text
        signed_out,            // the person signed out while the request was out
    };
    Kind kind{};
    std::string detail{};
    int status = 0;
    friend bool operator==(const RefreshError&, const RefreshError&) = default;
};
[[nodiscard]] std::string to_message(const RefreshError& error);

// The access token now in force. Waits for a refresh in progress and takes
// its token instead of refreshing again. Needs the state's runtime and client.
[[nodiscard]] asio::awaitable<std::expected<std::string, RefreshError>> refresh(AuthState& state);

// When the schedule refreshes `token`: halfway to its `exp`, never sooner
// than 30 s; 3 hours when it has no usable `exp`.
[[nodiscard]] std::chrono::system_clock::time_point refresh_deadline(std::string_view token,
                                                                     std::chrono::system_clock::time_point now);

// Runs until its refresh succeeds, the epoch moves on, the person signs out
// or the stored sign-in is gone.
[[nodiscard]] asio::awaitable<void> schedule_refresh(AuthState& state, std::chrono::system_clock::time_point deadline,
                                                     std::uint64_t epoch);
// Starts schedule_refresh for `token` on the state's runtime (none without one).
void start_schedule(AuthState& state, std::string_view token, std::uint64_t epoch);

// Deletes the stored sign-in, then signs out. Holds the refresh lock, so a
// refresh in flight neither stores nor signs in after it. A credentials file
// that could not be removed leaves the sign-in as it was; a keychain item
// that could not be removed still signs out (see ends_session). Both answer
// the store's error.
[[nodiscard]] asio::awaitable<std::expected<void, StoredError>> sign_out(AuthState& state);

// Whether a sign-out that failed with `error` still ended the session.
[[nodiscard]] constexpr bool ends_session(StoredError error) { return error == StoredError::keychain_not_removed; }

}  // namespace corvane::auth
