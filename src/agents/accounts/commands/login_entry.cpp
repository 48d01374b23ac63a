/*
 * Routes a sign-in request for an engine account to the flow that fits its mode. The request
 * passes a fixed series of checks, each ending in a message when it fails, and only then are the
 * adapter prepared, the catalog invalidated and a flow launched. Cancel leaves early, before
 * readiness is consulted. The second entry point wraps the first for callers that must not choose
 * the remote flow themselves.
 */
#include "agents/accounts/commands/login_entry.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agents/accounts/profiles/state.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/launch.h"
#include "agents/engines/state.h"
#include "agents/signin/login/login_acp/acp.h"
#include "agents/signin/login/login_app/app.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/login_remote/remote.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include <boost/asio/awaitable.hpp>
#include "agents/signin/login/logins.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::commands {

namespace asio = boost::asio;
using login::LoginMode;

namespace {

using Result = std::expected<void, std::string>;

Result refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string cli_refusal(const engines::EngineSpec& spec) {
    return fmt::format("{}'s CLI is not on {} — install it first", spec.label, "this computer");
}

// The engine's in_app_sign_in is optional, and an empty optional never equals a value, so an
// engine without in-app sign-in gives false for every way.
bool signs_in_as(const engines::EngineSpec& spec, engines::InAppSignIn way) { return spec.in_app_sign_in == way; }

}  // namespace

// The numbered marks follow the order of the checks, which decides the message shown when several
// would fail. Awaited flows receive the account and row settled here, so they need not resolve the
// request again.
asio::awaitable<Result> engine_login(framework::App& app, LoginRequest request) {
    // 1, 2.
    const auto engine = engines::parse_engine(request.engine);
    if (!engine) co_return refuse(fmt::format("unknown engine {}", request.engine));
    const auto& spec = engines::spec(*engine);
    auto mode = login::parse_mode(request.mode);
    if (!mode) co_return refuse(std::move(mode.error()));

    // 3, 4.
    auto& logins = app.state<login::Logins>();
    auto& profiles_state = app.state<profiles::ProfilesState>();
    auto resolved = profiles_state.profiles.with([&](const profiles::Profiles& registry) {
        return registry.resolve_account(engines::wire_name(*engine), request.profile);
    });
    if (!resolved) co_return refuse(std::move(resolved.error()));
    // Empty when the request resolves to no isolated account. The pointer below is then null, and
    // the key is derived from that null. The account must stay in this frame because the pointer
    // refers to it across later awaits.
    const std::optional<profiles::Profile> account = std::move(resolved->isolated);
    const auto* who = account ? &*account : nullptr;
    const auto key = login::account_key(who);

    // 5.
    if (*mode == LoginMode::cancel) {
        // Runs after the account has been resolved, so an unknown profile is refused even for a
        // cancel. The cancel itself goes by engine, not by account, and needs no readiness row or
        // installed CLI.
        login::cancel(app, *engine);
        co_return Result{};
    }
    // 6, 7.
    if (shellenv::from_session() && !account) co_return refuse(std::string{login_remote::session_copy_refusal});
    // Only an isolated account has a directory to make. Later checks can still refuse, so the
    // directory may exist without a completed sign-in.
    if (account)
        if (auto made = profiles::ensure_profile_dir(*account); !made) co_return refuse(std::move(made.error()));

    // 8.
    auto rows = app.state<engines::EnginesState>().engines.copy();
    // The rows are a local copy, so no lock is held across this await, and row and account_row can
    // point into them for the rest of the function.
    if (rows.empty()) rows = co_await cached_engines(app);
    const auto row = std::ranges::find(rows, *engine, &engines::EngineReadiness::id);
    if (row == rows.end()) co_return refuse(fmt::format("unknown engine {}", request.engine));
    const auto* account_row = row->profile(key);
    if (account_row == nullptr) co_return refuse("unknown profile");

    // 9.
    if (*mode == LoginMode::token) {
        // Token mode narrows step by step: the engine must support it, an isolated account must
        // exist, its folder must not be adopted, and its settings must not point to a third-party
        // provider.
        if (!engines::spec(*engine).token_sign_in) co_return refuse("A long-lived token is only for Claude accounts.");
        if (!account) co_return refuse("Add a Claude account in My Corvane first, then connect it with a long-lived token.");
        if (account->adopted)
            co_return refuse(
                "This account uses a sign-in folder you picked. Add a new Claude account to connect it with a "
                "long-lived token.");
        if (account_row->provider && account_row->provider->kind == engines::ProviderKind::third_party)
            co_return refuse("This account's own settings send it to another provider, so a Claude token would not be used.");
        // The keyring is checked only when not headless, and on the blocking pool, before anything
        // is launched.
        if (!logins.headless()) {
            auto usable = co_await rt::blocking(app.state<rt::Runtime>(),
                                                [] { return claude_token::platform_store(false).usable(); });
            if (!usable)
                co_return refuse(
                    "This computer has no keyring (Secret Service) for My Corvane to keep the token in. Start GNOME "
                    "Keyring or KWallet, then try again.");
        }
    }
    // 10.
    if (auto refusal = claude_token::terminal_refusal(*engine, *mode == LoginMode::terminal, who))
        co_return refuse(std::move(*refusal));
    // 11.
    std::optional<std::string> email;
    // Only this sign-in takes an email. The address on the readiness row is offered beside the
    // requested one, and claude_login_email settles which is used or refuses.
    if (signs_in_as(spec, engines::InAppSignIn::claude_login) && *mode == LoginMode::in_app) {
        std::optional<std::string_view> known;
        if (account_row->account && account_row->account->email) known = *account_row->account->email;
        auto settled = login::claude_login_email(request.email, known);
        if (!settled) co_return refuse(std::move(settled.error()));
        email = std::move(*settled);
    }
    // 12.
    if (account_row->signed_in.state == engines::SignedIn::State::yes) {
        // A signed-in account may go again with a token, or in-app when reauthenticate is true or
        // the engine uses acp_session. For example, in_app with reauthenticate unset on a
        // claude_login engine is refused, and the same request with it set to true continues.
        // Terminal and device-code requests are refused here either way.
        const bool again = *mode == LoginMode::token ||
                           (*mode == LoginMode::in_app && (request.reauthenticate.value_or(false) ||
                                                           signs_in_as(spec, engines::InAppSignIn::acp_session)));
        if (!again)
            co_return refuse(account ? fmt::format("{} ({}) is already signed in", spec.label, account->label)
                                     : fmt::format("{} is already signed in", spec.label));
    }
    // 13, 14.
    if (!account_row->can_login) co_return refuse(cli_refusal(spec));
    // Counted per engine, so a live sign-in for one account also holds back another account of the
    // same engine.
    if (logins.login_is_live(*engine))
        co_return refuse(fmt::format("a sign-in for {} is already in progress — finish it or cancel it", spec.label));
    // 15, 16.
    const auto adapter_dir = engines::adapter_dir_for(profiles_state.data_dir() / "adapters", spec, row->adapter);
    // Comes before the binary lookup below, which reads the same adapter directory. The catalog is
    // invalidated only now, after the shared checks, so a request they refuse leaves it alone.
    engines::prepare_account_binary(spec, row->adapter, adapter_dir);
    catalog_invalidate(app, *engine, key, "sign-in started");

    // 17.
    const bool remote = logins.headless() || request.remote;
    // Resolved on demand, since only the claude_login and token flows need it. Empty means no
    // program was found, which both callers turn into the CLI refusal.
    const auto binary = [&]() -> std::optional<engines::Command> {
        auto found = engines::account_binary_for(spec, row->cli, row->node, row->adapter.installed() == nullptr,
                                                 adapter_dir);
        if (!found) return std::nullopt;
        return engines::Command{found->program, found->args};
    };
    switch (*mode) {
        case LoginMode::terminal: {
            // The adapter's sign-in is the engine's only one: it serves here too.
            if (signs_in_as(spec, engines::InAppSignIn::acp_session))
                co_return co_await login_acp::begin(app, account, *row);
            // For the remaining engines, terminal mode ends in a refusal; the lookup only decides
            // whether it names the missing CLI or the unsupported platform.
            if (!engines::login_command(spec, row->cli, row->node, row->adapter, adapter_dir))
                co_return refuse(cli_refusal(spec));
            co_return refuse("signing in from the app is only supported on macOS and Windows");
        }
        case LoginMode::in_app: {
            if (!spec.in_app_sign_in)
                co_return refuse(fmt::format("signing in from the app isn't available for {}", spec.label));
            // Every way listed here returns from inside its case, so control does not fall on to
            // the later modes.
            switch (*spec.in_app_sign_in) {
                case engines::InAppSignIn::app_server:
                    co_return co_await login_app::begin(app, *engine, false, account, *row);
                case engines::InAppSignIn::acp_session: co_return co_await login_acp::begin(app, account, *row);
                case engines::InAppSignIn::cli_login: {
                    auto command = engines::login_command(spec, row->cli, row->node, row->adapter, adapter_dir);
                    if (!command) co_return refuse(fmt::format("Install {} before signing in", spec.label));
                    co_return co_await login::launch_pty(app, *engine, std::move(*command), account);
                }
                case engines::InAppSignIn::claude_login: {
                    auto command = binary();
                    if (!command) co_return refuse(cli_refusal(spec));
                    // The settled email goes into the arguments, and the same argument list then
                    // serves either the remote flow or the local terminal one.
                    auto argv = login::claude_pty_argv(std::move(*command), email);
                    if (remote) co_return co_await login_remote::launch(app, *engine, account, std::move(argv));
                    co_return co_await login::launch_pty(app, *engine, std::move(argv), account);
                }
            }
            break;
        }
        // Shares the app_server flow with in-app mode; the true passed here, against false there,
        // is what tells the two apart.
        case LoginMode::device_code:
            if (signs_in_as(spec, engines::InAppSignIn::app_server))
                co_return co_await login_app::begin(app, *engine, true, account, *row);
            co_return refuse(fmt::format("device-code sign-in isn't available for {}", spec.label));
        case LoginMode::token: {
            auto command = binary();
            if (!command) co_return refuse(cli_refusal(spec));
            auto argv = claude_token::setup_argv(std::move(*command));
            if (remote) co_return co_await login_remote::launch_token(app, *engine, account, std::move(argv));
            // Dereferencing the account relies on step 9, which has already refused token mode
            // without one.
            co_return co_await login::launch_token_pty(app, *engine, *account, std::move(argv));
        }
        // Cancel has already returned at step 5; the case keeps the switch complete.
        case LoginMode::cancel: break;
    }
    co_return Result{};
}

// Clears remote, so the remote flow is chosen only when the logins state is headless.
asio::awaitable<Result> agent_engine_login(framework::App& app, LoginRequest request) {
    // Mode and engine are read first because the request is moved into engine_login below. An
    // engine that fails to parse is not refused here; engine_login does that.
    const bool cancel = request.mode == "cancel";
    const auto engine = engines::parse_engine(request.engine);
    request.remote = false;
    auto started = co_await engine_login(app, std::move(request));
    // Runs only after a successful request that was not a cancel, and not when headless. A refused
    // sign-in therefore leaves the remote login's account state as it was.
    if (started && !cancel && engine && !app.state<login::Logins>().headless())
        login_remote::restore_account(*engine, std::nullopt);
    co_return started;
}

}  // namespace corvane::agents::commands
