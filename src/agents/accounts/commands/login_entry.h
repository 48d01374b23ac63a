#pragma once

// The one entry of every engine sign-in request (the page command
// agent_engine_login and the account_sign_in order): the request is
// checked, refused with a sentence the person reads, or handed to the
// routine its mode and engine call for, which returns once its sign-in
// runs in the background.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::framework {
class App;
}

namespace corvane::agents::commands {

struct LoginRequest {
    std::string engine;
    std::optional<std::string> profile{};  // none, blank or "default": the shared default account
    std::optional<std::string> mode{};
    std::optional<std::string> email{};
    std::optional<bool> reauthenticate{};
    // Claude's sign-in runs the platform-driven way; the pages never set it.
    bool remote = false;
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> engine_login(framework::App& app,
                                                                                    LoginRequest request);

// The page command: engine_login, then a sign-in the person started on a
// desktop takes the engine over from any account an order noted.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> agent_engine_login(framework::App& app,
                                                                                          LoginRequest request);

}  // namespace corvane::agents::commands
