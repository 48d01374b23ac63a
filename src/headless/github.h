#pragma once

// The GitHub command runner of headless mode, as the agent side starts `gh`.

#include <expected>
#include <string>

namespace corvane::agents::process {
class OwnedChild;
struct Command;
}  // namespace corvane::agents::process

namespace corvane::auth {
struct AuthContext;
}

namespace corvane::headless::github {

// Starts a prepared `gh` command as a child that leads its own process
// group, in the runner's single job slot and under the commit fence for the
// caller's sign-in: "github_cancelled" when the fence refuses; a start
// failure's text otherwise.
[[nodiscard]] std::expected<agents::process::OwnedChild, std::string> spawn_checked(
    agents::process::Command& command, const auth::AuthContext& caller);

}  // namespace corvane::headless::github
