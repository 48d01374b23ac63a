#pragma once

// Starting a browser sign-in, and restoring the stored sign-in at start-up.
// The browser's answer comes back later as a sign-in link, handled by the
// deep-link listener.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/state.h"

namespace corvane::auth {

namespace asio = boost::asio;

// The platform's sign-in page on `api_base` (which never ends in a slash).
[[nodiscard]] std::string sign_in_page(std::string_view api_base);

// Two sign-in requests within this much open one page.
inline constexpr std::chrono::seconds page_throttle{5};

// Re-announces an existing sign-in, else restores the stored one, else
// opens the sign-in page; `fresh` goes straight to the page. The error is
// the sentence for the person.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> begin_sign_in(AuthState& state, bool fresh);

// The start-up notification variables for a child that opens a browser
// itself: DESKTOP_STARTUP_ID and XDG_ACTIVATION_TOKEN with one identifier,
// or nothing. Asks the GUI thread and waits for it at most 2 s.
using LaunchEnv = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] asio::awaitable<LaunchEnv> browser_launch_env();

struct RestoreOptions {
    // After this long without an answer from the store, a warning says so.
    std::chrono::milliseconds watch_after{5'000};
};

// Makes a device sign-in's approved package (the platform's `data` object)
// the stored and current sign-in, as keep_token_package does, under the
// refresh lock so that no refresh or sign-out interleaves. The error is
// keep_token_package's; on failure nothing changed.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> accept_device_sign_in(framework::App& app,
                                                                                    nlohmann::ordered_json package);

// Restores the stored sign-in once at start-up, retrying with back-off
// while the platform cannot be reached. Needs the state's runtime.
[[nodiscard]] asio::awaitable<void> restore(AuthState& state, RestoreOptions options = {});
[[nodiscard]] asio::awaitable<void> retry_restore(AuthState& state, std::string first_failure);

// The wait before retry number `attempt` + 1: 5, 10, 20, 40, then 60 s.
[[nodiscard]] std::chrono::seconds restore_retry_delay(std::uint32_t attempt);

}  // namespace corvane::auth
