#pragma once

// Gemini signs in over the Agent Client Protocol: its protocol side is
// started, asked to "authenticate" with "oauth-personal", and while it
// waits for the person the Google authorization link it prints on its
// standard error is opened in the browser, once.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::login_acp {

inline constexpr std::string_view not_enabled =
    "Google did not enable Antigravity for this account. Check your account's Antigravity access, then try again.";
inline constexpr std::string_view not_completed = "Google sign-in did not complete. Try again and finish in your browser.";

// The Google OAuth authorization link on the line: the first word that
// starts with its address decides.
[[nodiscard]] std::optional<std::string> google_auth_url(std::string_view line);

// Marks the attempt and returns; the sign-in runs in a task of its own.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> begin(framework::App& app,
                                                                             std::optional<profiles::Profile> account,
                                                                             engines::EngineReadiness row);

}  // namespace corvane::agents::login_acp
