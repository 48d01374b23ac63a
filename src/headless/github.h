#pragma once

// The GitHub command runner of headless mode, as the agent side starts `gh`.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/connection/process.h"

namespace corvane::agents::shellenv {
struct ShellEnv;
}

namespace corvane::auth {
struct AuthContext;
}

namespace corvane::framework {
class App;
}

namespace corvane::headless::github {

// The public GitHub service every `gh` command names.
inline constexpr std::string_view host = "github.com";

inline constexpr std::chrono::seconds run_limit{20};
inline constexpr std::size_t read_limit = 8192;  // bytes kept per stream

using Env = std::vector<std::pair<std::string, std::string>>;
// Starts a prepared command as the leader of its own process group.
using Spawner = std::function<std::expected<agents::process::OwnedChild, std::string>(agents::process::Command&)>;

// The device login's progress, as the platform sees it.
struct Login {
    std::string state = "idle";  // "idle", "starting", "device_code", "signed_in", "failed", "abandoned"
    std::optional<std::string> verification_url{};
    std::optional<std::string> user_code{};
    friend bool operator==(const Login&, const Login&) = default;
};

// GitHub's state on this computer, as the platform sees it.
struct Report {
    bool installed = false;
    std::optional<std::string> version{};
    std::string state = "unknown";  // "unknown", "missing", "signed_in", "signed_out"
    std::optional<std::string> username{};
    std::optional<std::uint64_t> checked_at{};  // Unix seconds; none only before any check
    Login login{};
    friend bool operator==(const Report&, const Report&) = default;
};

// {"capability":1,"installed",...,"login":{...}} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const Report& report);

struct Output {
    agents::process::ExitStatus status;
    std::string out;
    std::string err;
};

// One stream to its end; "output limit" past `read_limit` bytes.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> bounded_read(
    agents::process::UniqueFd stream);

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
    // One run within `run_limit`, its process group killed afterwards
    // whatever happened. A non-zero exit is not an error here.
    [[nodiscard]] boost::asio::awaitable<std::expected<Output, std::string>> run(std::vector<std::string> args,
                                                                               Spawner spawner) const;
    // Whether gh is there, its version and the login it is signed in as;
    // every failure is a state of the report, never an error.
    [[nodiscard]] boost::asio::awaitable<Report> probe(Spawner spawner) const;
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

// The `github` member of the setup report: the report of the job slot for
// the current sign-in, or the default report when there is none. The first
// call for a sign-in starts a check in the background.
[[nodiscard]] nlohmann::ordered_json current(framework::App& app);

}  // namespace corvane::headless::github
