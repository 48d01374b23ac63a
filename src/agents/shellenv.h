#pragma once

// The login-shell environment of the agent side.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agents::shellenv {

inline constexpr std::string_view default_path = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

// The person's login-shell environment, captured once.
struct ShellEnv {
    std::string home;
    std::vector<std::string> path;  // PATH folders in order
    bool degraded = false;          // the fallback with the default PATH is in use
    std::map<std::string, std::string> vars;

    // The fallback environment: the default PATH and the shared build-output
    // folder, marked degraded.
    [[nodiscard]] static ShellEnv make_degraded(std::string home, std::string user, std::string shell);

    [[nodiscard]] std::string path_string() const;
    [[nodiscard]] std::optional<std::string> var(std::string_view name) const;
    // The complete environment of a child whose inherited one is cleared;
    // extra pairs are taken only for names on the engines' allow-list.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> child_env(
        const std::vector<std::pair<std::string, std::string>>& extra) const;

    friend bool operator==(const ShellEnv&, const ShellEnv&) = default;
};

// Captures the login-shell environment. Blocking.
// TODO(engine CLI provisioning): the login shell's own capture replaces this
// stand-in, which answers the fallback built from the program's HOME, USER
// and SHELL.
[[nodiscard]] ShellEnv capture();
inline constexpr bool capture_is_stand_in = true;

// The first regular executable file named `program` along `path_text`'s
// non-empty folders.
[[nodiscard]] std::optional<std::string> which_in(std::string_view path_text, std::string_view program);

// When the program was started from inside an agent's work (REDEZIDID_WORK
// set), removes the engines' account variables it inherited and answers
// their names; otherwise changes nothing. Called once, early in start-up,
// before any thread is started.
std::vector<std::string> forget_inherited_accounts();

}  // namespace corvane::agents::shellenv
