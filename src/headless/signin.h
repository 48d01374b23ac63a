#pragma once

// Device-code sign-in of a headless computer: the platform hands out a code,
// the program prints where to enter it, and polls until someone signed in on
// another device approves it; the approved package becomes this computer's
// sign-in. A task asks for new codes (at most ten an hour) until one is
// approved, the platform refuses, or a newer task supersedes it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::headless::signin {

// Raised by every run(); a task whose number is no longer the counter's has
// been superseded and stops at its next check.
inline std::atomic<std::uint64_t> GENERATION{0};

inline constexpr std::string_view start_path = "/api/corvane/device/signin/start";
inline constexpr std::string_view token_path = "/api/corvane/device/signin/token";

// Start requests a task may make in any hour.
inline constexpr std::size_t starts_per_window = 10;
inline constexpr std::chrono::seconds start_window{3'600};
// After a failed start or an ended code, before the next start.
inline constexpr std::chrono::seconds retry_pause{30};
// Added to the interval after a poll that failed.
inline constexpr std::chrono::seconds poll_failure_pause{15};
// A longer `expires_in` or `interval` counts as this, so no wait can
// overflow a timer.
inline constexpr std::uint64_t longest_wait_secs = 86'400;
inline constexpr std::uint64_t default_expires_secs = 600;
inline constexpr std::uint64_t default_interval_secs = 5;

// The start requests of the last hour, oldest first, on the monotonic clock.
struct Budget {
    std::deque<std::chrono::steady_clock::time_point> starts{};

    // How long to wait before the next start request (zero: now); drops
    // entries an hour old or older.
    [[nodiscard]] std::chrono::seconds wait(std::chrono::steady_clock::time_point now);
};

// {"machine_uid","hostname","platform":"linux","app_version"} in that order.
[[nodiscard]] nlohmann::ordered_json start_body(std::string_view machine_uid, std::string_view hostname,
                                                std::string_view version);

struct Started {
    std::string device_code{};
    std::string user_code{};
    std::string verification_url{};
    std::string verification_url_complete{};
    std::uint64_t expires_in = default_expires_secs;
    std::uint64_t interval = default_interval_secs;  // at least 1

    friend bool operator==(const Started&, const Started&) = default;
};

// The start reply's members, read from its `data` when it has one, else from
// the reply itself. The error is "sign-in start answered without <member>".
[[nodiscard]] std::expected<Started, std::string> parse_start(const nlohmann::ordered_json& reply);

// What one token poll says.
struct Approved {
    nlohmann::ordered_json package;  // the reply's `data`; holds secrets, never logged
};
struct Pending {};
struct SlowDown {
    std::uint64_t interval;  // seconds, at least 1
};
struct Expired {};
struct Denied {};
struct Refused {
    std::string reason;
};
struct Failed {
    std::string message;
};
using PollOutcome = std::variant<Approved, Pending, SlowDown, Expired, Denied, Refused, Failed>;

// A token poll's answer from its HTTP status and reply (null when the body
// was not JSON).
[[nodiscard]] PollOutcome classify(int status, const nlohmann::ordered_json& reply);

// Starts a new sign-in task on the runtime, superseding the one before it;
// does nothing unless this process runs headless. Returns at once; any
// thread. Needs the sign-in and machine states.
void run(framework::App& app);

}  // namespace corvane::headless::signin
