#pragma once

// The sign-in routines' common ground and the two desktop terminal flows:
// Claude's and Grok's browser sign-in in a terminal of the program's own,
// and Claude's long-lived token setup. A terminal flow returns once its
// child runs; one reader thread drains the terminal and one watcher task
// follows the child to its end, reporting only through the engine's state.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/signin/login/login.h"
#include "agents/connection/process/process.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::login {

using namespace std::chrono_literals;

// Every wait of the sign-ins; tests shorten them.
struct Limits {
    std::chrono::nanoseconds terminal_tick = 5s;       // the terminal sign-in's watcher
    std::chrono::nanoseconds terminal_deadline = 300s;
    std::chrono::nanoseconds token_tick = 1s;          // the token setup's watcher
    std::chrono::nanoseconds token_deadline = 300s;
    std::chrono::nanoseconds token_grace = 10s;        // a running setup is ended this long after its token
    std::chrono::nanoseconds late_token_pause = 100ms;  // 20 of these once the setup ended without one
    std::chrono::nanoseconds remote_tick = 1s;
    std::chrono::nanoseconds remote_deadline = 600s;
    std::chrono::nanoseconds code_answer = 60s;        // after the code was typed
    std::chrono::nanoseconds app_start = 15s;          // the app-server's answer to the start
    std::chrono::nanoseconds app_tick = 5s;
    std::chrono::nanoseconds app_deadline = 300s;
    std::chrono::nanoseconds app_headless_deadline = 600s;
    std::chrono::nanoseconds acp_initialize = 15s;
    std::chrono::nanoseconds acp_authenticate = 300s;
    std::chrono::nanoseconds acp_tick = 250ms;
    std::chrono::nanoseconds sign_out = 60s;
    std::chrono::nanoseconds change_pause = 15s;       // between forced probes on file changes
};
inline constexpr std::size_t late_token_tries = 20;

// What the sign-ins use beyond the agents state; registered on the
// application by tests, the defaults otherwise.
struct Seams {
    Limits limits{};
    // The child's browser-activation variables; auth::browser_launch_env
    // when empty.
    std::function<boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>>()> launch_env{};
    // A reader of the terminal's primary side; a duplicate when empty.
    std::function<std::expected<process::UniqueFd, std::string>(int primary)> terminal_reader{};
};
[[nodiscard]] const Seams& seams_of(framework::App& app);
[[nodiscard]] boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> launch_env(framework::App& app);
[[nodiscard]] std::expected<process::UniqueFd, std::string> terminal_reader(framework::App& app, int primary);

// "{engine}" for the shared default account, "{engine} ({account id})".
[[nodiscard]] std::string label_of(engines::EngineId engine, const profiles::Profile* account);
// The account id the bookkeeping uses: the account's, or "default".
[[nodiscard]] std::string account_key(const profiles::Profile* account);

// The files in which the engine tool keeps the account's sign-in.
[[nodiscard]] std::vector<std::filesystem::path> sign_in_files(const engines::EngineSpec& engine,
                                                               const shellenv::ShellEnv& env,
                                                               const profiles::Profile* account);

// Reads a terminal's primary side on a thread of its own, up to 4096
// bytes at a time, until end of output, a read error or the reader is
// dropped; each chunk goes to `chunk`, then `ended` runs once, on that
// thread. Dropping the reader stops and joins the thread.
class TerminalReader {
public:
    [[nodiscard]] static TerminalReader start(process::UniqueFd reader, std::function<void(std::string_view)> chunk,
                                              std::function<void()> ended);
    TerminalReader(TerminalReader&&) noexcept;
    TerminalReader& operator=(TerminalReader&&) noexcept;
    ~TerminalReader();

private:
    struct Impl;
    explicit TerminalReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Ends whatever sign-in of the engine runs (its mark, child and state go)
// and publishes the rows. Never fails.
void cancel(framework::App& app, engines::EngineId engine);

// "auth", "login", "--claudeai", then "--email" and the trimmed e-mail
// when one is given and not blank.
[[nodiscard]] engines::Command claude_pty_argv(engines::Command command, std::optional<std::string_view> email);
// The e-mail to pre-fill: the requested one (trimmed, blank is none,
// checked), else the account's known one.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> claude_login_email(
    std::optional<std::string_view> requested, std::optional<std::string_view> known);
[[nodiscard]] std::string powershell_quote(std::string_view text);

// Whether the account reads signed in: the cached rows, else a probe paced
// by the credential files' changes and the engine gate (`force` probes at
// once). The watch is rebased after a probe.
[[nodiscard]] boost::asio::awaitable<bool> signed_in_now(framework::App& app, engines::EngineId engine,
                                                         std::string account, SignInWatch& watch, bool force);
// After a browser sign-in: a token account is switched back first; then a
// forced probe decides.
[[nodiscard]] boost::asio::awaitable<bool> confirm_browser_sign_in(framework::App& app, engines::EngineId engine,
                                                                   std::string account, SignInWatch& watch);

// The browser sign-in in a 40 by 120 terminal.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> launch_pty(
    framework::App& app, engines::EngineId engine, engines::Command command, std::optional<profiles::Profile> account);
// The long-lived token setup in a 40 by 400 terminal with a private folder
// of its own.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> launch_token_pty(framework::App& app,
                                                                                        engines::EngineId engine,
                                                                                        profiles::Profile account,
                                                                                        engines::Command command);
// Keeps the token for the account and refreshes it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> token_finished(framework::App& app,
                                                                                      engines::EngineId engine,
                                                                                      std::string account,
                                                                                      claude_token::Token token);

}  // namespace corvane::agents::login
