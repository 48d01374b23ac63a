#pragma once

// The sign-in state as far as the desktop shell needs it today: the API
// origin chosen at start-up.
// TODO(#5): the session, its lock, the HTTP client and the refresh lock.

#include <string>
#include <utility>

namespace corvane::auth {

class AuthState {
public:
    // No session yet; registered by the setup step before any other state.
    explicit AuthState(std::string api_base) : api_base_{std::move(api_base)} {}

    // The platform's http(s) origin, fixed for the run.
    [[nodiscard]] const std::string& api_base() const { return api_base_; }

private:
    const std::string api_base_;
};

// The platform's API origin: MY_CORVANE_API_BASE when it is an http(s)
// origin (a warning otherwise), else the origin of MY_CORVANE_URL, else the
// built-in one. Never fails.
[[nodiscard]] std::string api_base_from_env();

}  // namespace corvane::auth
