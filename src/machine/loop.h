#pragma once

// The heartbeat loop: one run per sign-in registers this computer, then
// beats at the platform's interval on the wall clock, gathers bursts of
// kicks into one beat, keeps the fast timing's gap between two beats (the
// goodbye at quit aside), registers again after HTTP 404 and re-reports
// the live sessions after the computer slept. Each run is numbered by the
// state's generation and ends at its next check once that moves on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::machine {

inline constexpr std::string_view register_path = "/api/corvane/machine/register";
// After a failed registration.
inline constexpr std::chrono::seconds register_retry{30};
// The interval while live-session reports are owed after a sleep.
inline constexpr std::chrono::seconds rereport_with_sessions{5};
inline constexpr std::chrono::seconds rereport_without_sessions{60};
// The settle window re-reads kicks, flags and the link at least this often.
inline constexpr std::chrono::milliseconds settle_step{1500};

struct RegisterError {
    enum class Kind : std::uint8_t { unauthorized, failed };
    Kind kind = Kind::failed;
    std::string text{};  // with `failed`
    friend bool operator==(const RegisterError&, const RegisterError&) = default;
};

// Announces this computer under the current sign-in and keeps what the
// platform answered, while `run` is still the current run. Only the loop
// calls it, after the back-off.
[[nodiscard]] boost::asio::awaitable<std::expected<void, RegisterError>> register_machine(framework::App& app,
                                                                                         std::uint64_t run);

// Every sign-in change, before the realtime link and the agent side hear
// of it: a sign-in starts a run unless one runs (a refresh keeps it); a
// sign-out ends it and forgets what the run knew.
void on_auth_changed(framework::App& app, bool signed_in);

// The loop task of run `run`.
[[nodiscard]] boost::asio::awaitable<void> run_loop(framework::App& app, std::uint64_t run);

}  // namespace corvane::machine
