#pragma once

// The GitHub command runner of headless mode, as the agent side starts `gh`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/process.h"

namespace corvane::agents::shellenv {
struct ShellEnv;
}

namespace corvane::auth {
struct AuthContext;
}

namespace corvane::headless::github {

// The public GitHub service every `gh` command names.
inline constexpr std::string_view host = "github.com";

using Env = std::vector<std::pair<std::string, std::string>>;

// The login shell's child environment cut to the few names `gh` needs, with
// a fixed locale and every prompt and notifier off.
[[nodiscard]] Env child_env(const agents::shellenv::ShellEnv& shell);

// One `gh` job's runner, built fresh from the login shell each time.
struct Gh {
    Env env;
    std::string home;                      // every child's working folder
    std::optional<std::string> program{};  // none: `gh` is not on the login PATH

    [[nodiscard]] static Gh make(const agents::shellenv::ShellEnv& shell);
    // Exactly `env`, in `home`, null stdin and captured output; or
    // "github_cli_missing".
    [[nodiscard]] std::expected<agents::process::Command, std::string> command(
        const std::vector<std::string>& args) const;
};

// The version token of "gh version X ..." output, or none.
[[nodiscard]] std::optional<std::string> version(std::string_view output);
// Whether a run's standard error says `gh` is not signed in.
[[nodiscard]] bool signed_out(std::string_view error_output);

// Starts a prepared `gh` command as a child that leads its own process
// group, in the runner's single job slot and under the commit fence for the
// caller's sign-in: "github_cancelled" when the fence refuses; a start
// failure's text otherwise.
[[nodiscard]] std::expected<agents::process::OwnedChild, std::string> spawn_checked(
    agents::process::Command& command, const auth::AuthContext& caller);

}  // namespace corvane::headless::github
