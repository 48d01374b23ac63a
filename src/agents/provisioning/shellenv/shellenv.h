#pragma once

// The person's login-shell environment, captured once per run, and the
// complete environment of every command-line child built from it.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::agents::shellenv {

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::array<std::string_view, 11> DESKTOP_VARS = {
    "DISPLAY",         "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
    "XAUTHORITY",      "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS",
    "DESKTOP_SESSION", "GDMSESSION",      "GNOME_DESKTOP_SESSION_ID"};

// The names a caller may set or replace in a child's environment, beside
// the variables each engine's row sets (EngineSpec::variables).
inline constexpr std::array<std::string_view, 21> OVERRIDE_ALLOWED = {
    "PATH",
    "HOME",
    "USER",
    "SHELL",
    "LANG",
    "LC_ALL",
    "TMPDIR",
    "TERM",
    "NO_COLOR",
    "CARGO_TARGET_DIR",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XDG_RUNTIME_DIR",
    "DBUS_SESSION_BUS_ADDRESS",
    "XAUTHORITY",
    "XDG_CURRENT_DESKTOP",
    "XDG_SESSION_TYPE",
    "XDG_DATA_DIRS",
    "DESKTOP_SESSION",
    "GDMSESSION",
    "GNOME_DESKTOP_SESSION_ID"};

// Read back from the shell, by position: its own variables, each engine's
// config-folder variable in engine order, then CARGO_TARGET_DIR and the
// desktop's.
[[nodiscard]] std::vector<std::string_view> capture_vars();

inline constexpr std::string_view begin_marker = "REDEZIDID_ENV_BEGIN";
inline constexpr std::string_view end_marker = "REDEZIDID_ENV_END";

// A plain value, copied whole when handed out. An absent optional and an
// empty text mean the same: the variable is not set.
struct ShellEnv {
    std::vector<std::filesystem::path> path{};  // in the shell's order
    std::string home{};
    std::string user{};
    std::string shell{};
    std::optional<std::string> lang{};
    std::optional<std::string> lc_all{};
    std::optional<std::string> tmpdir{};
    std::optional<std::string> target_dir{};  // CARGO_TARGET_DIR as the shell sets it
    std::map<std::string, std::string> accounts{};  // the engines' account-folder variables
    EnvList desktop{};                              // in DESKTOP_VARS order
    bool is_degraded = false;  // built without a usable shell answer

    // Nothing when the answer is not usable. `home`, `user`, `shell` stand
    // in for variables the shell left unset.
    [[nodiscard]] static std::optional<ShellEnv> parse(std::string_view output, std::string_view home,
                                                       std::string_view user, std::string_view shell);
    [[nodiscard]] static ShellEnv degraded(std::string home, std::string user, std::string shell);

    // The complete environment of a child whose inherited one is cleared.
    // Overrides apply in order, only for OVERRIDE_ALLOWED names and the
    // engines' own; a replaced variable moves to the end.
    [[nodiscard]] EnvList child_env(const EnvList& overrides) const;
    // Empty when an entry holds the separator.
    [[nodiscard]] std::string path_string() const;
    [[nodiscard]] std::optional<std::filesystem::path> which(std::string_view program) const;

    friend bool operator==(const ShellEnv&, const ShellEnv&) = default;
};

[[nodiscard]] std::vector<std::filesystem::path> default_path(std::string_view home);

// The budgets of one capture; tests shorten them.
struct CaptureBudgets {
    std::chrono::milliseconds answer = std::chrono::seconds(10);  // for the shell to exit
    // For the pipe to end after the shell exited: something its start-up
    // files left running may hold it open.
    std::chrono::milliseconds drain = std::chrono::seconds(2);
    std::size_t max_output = std::size_t{1} << 20;
};

struct Fallbacks {
    std::string home{};
    std::string user{};
    std::string shell{};
};
// The program's own HOME, USER and SHELL ("/bin/bash" when blank).
[[nodiscard]] Fallbacks own_fallbacks();

[[nodiscard]] std::string capture_script();
// Runs `shell` as a login, interactive shell leading its own process group;
// the output, or the error text of the warning.
[[nodiscard]] std::expected<std::string, std::string> run_capture(const std::string& shell,
                                                                  const CaptureBudgets& budgets = {});
// Blocking; never fails: every failure is logged and answers the degraded
// value with the program's own desktop variables.
[[nodiscard]] ShellEnv capture(const CaptureBudgets& budgets = {});
// As `capture` for a given program environment's fallbacks and shell.
[[nodiscard]] ShellEnv capture_with(const Fallbacks& fallbacks, const CaptureBudgets& budgets);

// The first regular file with an execute bit named `program` (a bare name)
// along the non-empty folders of `path_text`.
[[nodiscard]] std::optional<std::filesystem::path> which_in(std::string_view path_text, std::string_view program);

// Set once at start-up when the program runs inside an agent's work.
[[nodiscard]] bool from_session();

// When the program was started from inside an agent's work (REDEZIDID_WORK
// set and not empty), removes the engines' account variables it inherited,
// sets FROM_SESSION, logs it and answers the names. Called once, early in
// start-up, before any thread is started.
std::vector<std::string> forget_inherited_accounts();
[[nodiscard]] std::string forget_line(const std::vector<std::string>& names);
// The engines' account-folder variables, in descriptor order, that `holds`.
[[nodiscard]] std::vector<std::string> inherited_account_keys(const std::function<bool(std::string_view)>& holds);

}  // namespace corvane::agents::shellenv
