#pragma once

// The GitHub command runner of headless mode, and the GitHub connection the
// platform drives through machine orders: a check, a device login that the
// person approves from another device, a disconnect. Every change goes into
// the job slot (headless/github_slot.h) and out with an immediate beat.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/connection/process/process.h"
#include "agents/orders/records/kind.h"
#include "headless/github_slot/github_slot.h"
#include "text/words.h"

namespace corvane::agents::shellenv {
struct ShellEnv;
}

namespace corvane::auth {
class AuthState;
struct AuthContext;
}

namespace corvane::rt {
class Runtime;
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
// Starts a prepared command as the leader of its own process group; a task,
// so that checks under the commit fence wait holding no thread.
using Spawner = std::function<boost::asio::awaitable<std::expected<agents::process::OwnedChild, std::string>>(
    agents::process::Command command)>;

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

// Whether the bytes a login child wrote to standard error show its one-time
// code and the device-login page: a login "device_code" naming the fixed
// page, or none.
[[nodiscard]] std::optional<Login> device_code(std::string_view error_output);

// A login waits this long for the person's approval.
inline constexpr std::chrono::seconds login_limit{600};
inline constexpr std::string_view device_login_page = "https://github.com/login/device";

enum class Outcome { signed_in, failed, abandoned };
[[nodiscard]] Login::State login_state(Outcome outcome);

// Runs `work` on the slot under its mutex, inside the commit fence for
// `context` (a 10 s wait, awaited; `work` runs on `runtime`'s blocking
// pool), only while `ticket` and the context's authority still hold the
// slot; "github_cancelled" otherwise or when `work` answers false.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> fenced_runtime(
    rt::Runtime& runtime, auth::AuthState& auth, Slot& slot, std::uint64_t ticket, auth::AuthContext context,
    std::function<bool(Runtime&)> work);
// Starts a `gh` child for the job of `ticket`, leading its own group, and
// keeps its group in the slot; "github_cancelled" when the job no longer
// holds the slot or the start failed.
[[nodiscard]] boost::asio::awaitable<std::expected<agents::process::OwnedChild, std::string>> spawn_checked(
    framework::App& app, auth::AuthContext context, std::uint64_t ticket, agents::process::Command command);

// A report replaces the slot's whole report, a login only its login.
using Change = std::variant<Report, Login>;
// Whether the job of `ticket` still held the slot; then an immediate beat
// carries the change.
[[nodiscard]] boost::asio::awaitable<bool> publish(framework::App& app, auth::AuthContext context, std::uint64_t ticket,
                                                  Change change);
// A job's last publication: its report, the slot free again, the child's
// group released without being killed.
[[nodiscard]] boost::asio::awaitable<bool> finish(framework::App& app, auth::AuthContext context, std::uint64_t ticket,
                                                 Report report);

// Watches a started `gh auth login` until it ends, fails, or `login_limit`
// passes on the agent side's clock, publishing the code once it shows. The
// child's group is killed when the watch ends.
[[nodiscard]] boost::asio::awaitable<Outcome> watch_login(framework::App& app, auth::AuthContext context,
                                                          std::uint64_t ticket, agents::process::OwnedChild child);

// An order of one of the GitHub kinds; nothing or the order's refusal
// code, "unknown_kind" for any other kind. A connect is answered once its
// login child runs; the login goes on in the background.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> apply(
    framework::App& app, auth::AuthContext context, text::OpenWord<agents::orders::OrderKind> kind);

// The `github` member of the setup report: the report of the job slot for
// the current sign-in, or the default report when there is none. The first
// call for a sign-in starts a check in the background.
[[nodiscard]] nlohmann::ordered_json current(framework::App& app);

// A sign-in change: a slot serving another sign-in is reset, which kills a
// running `gh` and ends its job.
void on_auth_changed(framework::App& app);

// Makes `apply` the owner of the GitHub orders.
void install_orders(framework::App& app);

}  // namespace corvane::headless::github
