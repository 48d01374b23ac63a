#pragma once

// Sign-in driven by the platform, for a computer nobody sits at (headless,
// or a sign-in an order starts for a workspace): the Claude sign-in or
// token setup runs in a terminal here, its sign-in address goes to the
// person through the engine's progress, and the code they paste in the web
// app comes back as an order and is typed into the terminal (and nowhere
// else). Also: the compact remote sign-in state the platform reads, and the
// sign-out on order.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/launch.h"
#include "agents/engines/rows/rows.h"
#include "agents/signin/login/login.h"
#include "agents/signin/login/login_remote/readers/readers.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::login_remote {

inline constexpr std::string_view code_not_accepted = "the sign-in code was not accepted";
inline constexpr std::string_view headless_only = "sign-out from Corvane is only for a headless computer";
// A copy started from inside an agent's work signs the shared default
// account neither in nor out: it is the person's own.
inline constexpr std::string_view session_copy_refusal =
    "This copy of My Corvane was started from an agent's session, so it won't sign the default account in or out. "
    "Quit it and open My Corvane from the applications menu, or use another account.";

// ---- the sign-in

// Return as soon as the terminal runs and its reader and watcher are
// started; the outcome comes through the engine's sign-in state.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> launch(framework::App& app,
                                                                              engines::EngineId engine,
                                                                              std::optional<profiles::Profile> account,
                                                                              engines::Command command);
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> launch_token(
    framework::App& app, engines::EngineId engine, std::optional<profiles::Profile> account, engines::Command command);

// Types the pasted code into the waiting sign-in's terminal, once per
// attempt. Refusal words: "bad_args", "no_sign_in_waiting",
// "code_not_written".
[[nodiscard]] std::expected<void, std::string_view> send_code(framework::App& app, std::string_view engine,
                                                              std::string_view account, std::string_view code);

// The account of the latest platform-started sign-in per engine.
[[nodiscard]] std::optional<std::string> note_account(engines::EngineId engine, std::string account);
void restore_account(engines::EngineId engine, std::optional<std::string> account);
[[nodiscard]] std::optional<std::string> account_of(engines::EngineId engine);

// ---- the remote state

// {"state", "verification_url", "user_code"[, "error"]}; the failure
// reason itself never appears.
[[nodiscard]] nlohmann::ordered_json login_value(const std::optional<login::LoginState>& state, bool signed_in);
// For the headless setup report: the value of the account an order's
// sign-in noted, else none.
[[nodiscard]] std::optional<nlohmann::ordered_json> login_for(framework::App& app, std::string_view engine,
                                                              std::string_view account, bool signed_in);
// The engine rows were published: a changed remote state asks the
// heartbeat for a beat at once.
void on_emit(framework::App& app);

// ---- the sign-out

// The last useful line of the error output, else of the standard output,
// scrubbed (the engine's own words may quote a secret it was given), then
// cut to 200 characters; "sign-out did not complete" without one.
[[nodiscard]] std::string engine_reason(std::string_view first, std::string_view second);
[[nodiscard]] std::optional<engines::Command> sign_out_argv(engines::EngineId engine, engines::Command command);
[[nodiscard]] std::vector<std::pair<std::string, std::string>> sign_out_env(const shellenv::ShellEnv& env,
                                                                            engines::EngineId engine,
                                                                            const profiles::Profile* account);
[[nodiscard]] std::expected<void, std::string> sign_out_result(std::optional<std::string> error,
                                                               std::optional<engines::SignedIn::State> state);
// Signs an engine account out on the platform's order; headless only.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> sign_out(framework::App& app,
                                                                                std::string engine,
                                                                                std::string account);

}  // namespace corvane::agents::login_remote
