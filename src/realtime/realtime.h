#pragma once

// The realtime link: one WebSocket connection to the platform per signed-in
// person, over which the platform pushes work between heartbeats. One task
// per sign-in connects, authenticates, keeps the connection alive with its
// own ping, routes pushed messages (realtime/routing.h) and reconnects with
// back-off after any failure. The link also keeps since when it has been
// down, which the heartbeat reads to pick its cadence.
//
// Threads: every function may be called from any thread. The task and its
// grace watches run on the runtime and hold references to the state, so the
// runtime's workers must stop before the state goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "realtime/routing.h"
#include "rt/clock.h"

namespace corvane::auth {
class AuthState;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Runtime;
}

namespace corvane::realtime {

// Limits of one connection attempt.
struct AttemptTimings {
    std::chrono::seconds connect_timeout{15};  // TCP, TLS and upgrade together
    std::chrono::seconds handshake_wait{10};   // each of the two handshake waits
    std::chrono::seconds ping_interval{15};    // wall clock, between our own "ping" frames
    std::chrono::seconds silence_limit{45};    // without a text frame: stalled
};
inline constexpr AttemptTimings attempt_timings{};

// Down this long with a socket contract in force, the heartbeat is told to
// go back to the platform's cadence.
inline constexpr std::chrono::seconds down_grace{90};
// A connection authenticated at least this long starts the back-off afresh.
inline constexpr std::chrono::seconds stable_after{60};
inline constexpr std::chrono::seconds too_many_wait{30};
inline constexpr std::chrono::seconds backoff_cap{30};
// A wall-clock step longer than planned by more than this was a suspend.
inline constexpr std::chrono::seconds jump_tolerance{60};
inline constexpr std::chrono::seconds close_limit{1};

// Why one connection attempt ended.
struct Ended {
    enum class Kind { closed, stalled, slept, auth_refused, too_many, server_disconnect, shutdown, failed };
    Kind kind{};
    std::string message{};  // with `failed`: what failed
    friend bool operator==(const Ended&, const Ended&) = default;
};
// The word the log uses ("closed", "auth_refused", "too_many" …).
[[nodiscard]] std::string_view label(Ended::Kind kind);

// Empty while the link is up and authenticated, else since when it is down.
using DownSince = std::optional<std::chrono::system_clock::time_point>;

// The socket address for an http(s) API origin: ws(s)://host[:port]/ws/realtime/,
// the port only when the origin names one; none for any other origin.
[[nodiscard]] std::optional<std::string> ws_url(std::string_view api_origin);
// The answer to "auth_required", compact JSON. Holds the token: never log it.
[[nodiscard]] std::string auth_frame(std::string_view token);
// The wait before retry number `retries`: 2^(retries-1) s capped at 30 s,
// times `jitter` clamped to [0.5, 1].
[[nodiscard]] std::chrono::nanoseconds backoff(std::uint32_t retries, double jitter);
// A wait as the log gives it: whole seconds, rounded up from the exact wait.
[[nodiscard]] std::int64_t whole_seconds_up(std::chrono::nanoseconds wait);

struct RealtimeDeps {
    auth::AuthState& auth;  // the sign-in the link serves; registered state
    rt::Runtime& runtime;   // runs the task and the grace watches
    rt::Clock* clock = nullptr;  // null: the computer's clocks
    // Presence facts the link reads and signals; null when machine presence
    // is not registered (no machine uid, no socket contract).
    MachinePresence* machine = nullptr;
    Routes routes{};
};

namespace detail {
struct StopSignal;
struct Access;
}  // namespace detail

class RealtimeState {
public:
    // The link counts as down from now (the state's clock).
    explicit RealtimeState(RealtimeDeps deps);
    ~RealtimeState();
    RealtimeState(const RealtimeState&) = delete;
    RealtimeState& operator=(const RealtimeState&) = delete;

    [[nodiscard]] DownSince link() const;
    // Moves on at every start and stop of a task.
    [[nodiscard]] std::uint64_t generation() const { return generation_.load(); }
    [[nodiscard]] const Routes& routes() const { return routes_; }

private:
    friend struct detail::Access;

    struct Task {
        std::shared_ptr<detail::StopSignal> stop;
        std::uint64_t user = 0;
    };

    auth::AuthState& auth_;
    rt::Runtime& runtime_;
    std::unique_ptr<rt::Clock> own_clock_;
    rt::Clock& clock_;
    MachinePresence* const machine_;
    const Routes routes_;

    std::atomic<std::uint64_t> generation_{0};
    // Lock order: task_mutex_, then link_mutex_.
    std::mutex task_mutex_;
    std::optional<Task> task_;  // guarded by task_mutex_
    mutable std::mutex link_mutex_;
    DownSince down_since_;  // guarded by link_mutex_
};

// After every sign-in change: starts a task for a newly signed-in user,
// keeps the running one for the same user (a token refresh does not
// reconnect), stops it on sign-out or when the sign-in names no user.
void on_auth_changed(RealtimeState& state, bool signed_in);
// At quit: stops the running task, if any, and starts none.
void close(RealtimeState& state);

// The same through the application's registered state; without one they do
// nothing, and link() answers the Unix epoch (down for ever).
void on_auth_changed(framework::App& app, bool signed_in);
void close(framework::App& app);
[[nodiscard]] DownSince link(const framework::App& app);

}  // namespace corvane::realtime
