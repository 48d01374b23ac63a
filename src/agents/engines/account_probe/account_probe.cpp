#include "agents/engines/account_probe/account_probe.h"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agents/connection/acp/acp.h"
#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/engines/accounts.h"
#include "agents/engines/fix.h"
#include "agents/engines/probe.h"
#include "agents/engines/status/status.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/off_worker.h"
#include "rt/timeout.h"

namespace corvane::agents::engines {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = "corvane::agents::engines";

rt::SystemClock& account_probe_clock() {
    static rt::SystemClock clock;
    return clock;
}

std::int64_t now_secs(rt::Clock& clock) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return secs > 0 ? secs : 0;
}

SignInVerdict verdict_of(SignedIn::State state, bool parseable) {
    SignInVerdict verdict;
    verdict.signed_in = SignedIn{state, std::nullopt};
    verdict.parseable = parseable;
    return verdict;
}

bool is_folder(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

std::vector<std::string> with_args(const AccountBinary& binary, std::initializer_list<std::string_view> more) {
    std::vector<std::string> args = binary.args;
    for (auto arg : more) args.emplace_back(arg);
    return args;
}

// Both protocol requests, for the time limit to cover together.
asio::awaitable<SignedIn::State> session_check(const acp::Connection& connection, std::filesystem::path home) {
    const auto refused = [](const acp::ProtocolError& error) {
        return error.code == acp::auth_required ? SignedIn::State::no : SignedIn::State::unknown;
    };
    auto initialized = co_await connection.initialize();
    if (!initialized) co_return refused(initialized.error());
    auto created = co_await connection.new_session(std::move(home));
    if (!created) co_return refused(created.error());
    co_return SignedIn::State::yes;
}

}  // namespace

asio::awaitable<SignedIn::State> acp_signed_in(Command launch, EnvList env, std::filesystem::path home,
                                               rt::Clock& clock, std::chrono::nanoseconds limit) {
    auto [sender, events] = acp::event_channel();
    acp::SpawnSpec spec{.program = launch.program.native(), .args = std::move(launch.args), .env = std::move(env),
                        .cwd = home};
    auto connected = co_await acp::connect(std::move(spec), std::move(sender));
    if (!connected) co_return SignedIn::State::unknown;
    connected->set_clock(clock);
    auto checked = co_await rt::timeout(clock, limit, session_check(*connected, home));
    co_await connected->close();
    co_return checked ? *checked : SignedIn::State::unknown;
}

asio::awaitable<ProfileReadiness> probe_account(AccountProbe probe, ProbeSeams seams) {
    const auto& engine = spec(probe.engine);
    rt::Clock& clock = seams.clock != nullptr ? *seams.clock : account_probe_clock();
    const profiles::Profile* account = probe.account ? &*probe.account : nullptr;
    const bool installed = probe.adapter.installed() != nullptr;

    // 1. The account's folder.
    if (account != nullptr) {
        if (account->adopted) {
            if (!is_folder(account->config_dir))
                co_return missing_folder_row(*account, missing_folder_sentence(account->label));
        } else if (auto made = profiles::ensure_dir(account->config_dir); !made) {
            log::warn(target, "agents: profile dir for {} ({}): {}", engine.label, account->label, made.error());
        }
    }

    // 2, 3. The wrapper, and the program the environment names.
    const bool carried = engine.runs_bundled_claude;
    if (probe.adapter_dir && carried && installed) {
        auto prepare = [&probe] { claude_wrapper::prepare(*probe.adapter_dir); };
        co_await rt::off_worker(std::move(prepare));
    }
    std::optional<std::filesystem::path> named;
    if (carried) {
        if (probe.adapter_dir && installed) named = claude_wrapper::program(*probe.adapter_dir);
    } else if (probe.cli) {
        named = probe.cli->path;
    }

    // 4, 5. One environment for every program the probe starts.
    auto env = probe.env.child_env(engine_extra_env(engine, named, account));
    std::optional<claude_token::TokenError> token_error;
    if (seams.attach_token) {
        token_error = seams.attach_token(env, engine, account);
    } else {
        // The token is read from the keychain.
        auto attach = [&env, &engine, account] {
            return claude_token::attach_with(env, engine, account, claude_token::platform_store());
        };
        if (auto attached = co_await rt::off_worker(std::move(attach)); !attached)
            token_error = std::move(attached.error());
    }

    // 6, 7. The sign-in check.
    const auto binary = account_binary_for(engine, probe.cli, probe.node, !installed, probe.adapter_dir);
    SignInVerdict verdict;
    if (token_error) {
        verdict = verdict_of(
            token_error->kind == TokenProblem::missing ? SignedIn::State::no : SignedIn::State::unknown, true);
    } else if (!binary && engine.sign_in_check != SignInCheck::files) {
        verdict = verdict_of(SignedIn::State::unknown, false);
    } else {
        switch (engine.sign_in_check) {
            case SignInCheck::files: {
                const std::vector<std::string_view> names{engine.sign_in_files.begin(), engine.sign_in_files.end()};
                verdict = verdict_of(
                    file_presence(engine, probe.env, account, names) ? SignedIn::State::yes : SignedIn::State::no,
                    true);
                break;
            }
            case SignInCheck::acp_session: {
                auto launch = resolve_launch(engine, probe.cli, probe.node, probe.adapter);
                if (!launch) {
                    verdict = verdict_of(SignedIn::State::unknown, false);
                    break;
                }
                auto command = launch_command(engine, *launch);
                auto state = co_await acp_signed_in(std::move(command), env, probe.env.home, clock,
                                                    seams.protocol_timeout);
                verdict = verdict_of(state, true);
                break;
            }
            case SignInCheck::claude_auth_status: {
                ProbeCommand command{.timeout = seams.status_timeout,
                                     .program = binary->program.native(),
                                     .args = with_args(*binary, {"auth", "status"}),
                                     .env = env};
                const auto output = co_await run_probe(std::move(command), clock);
                verdict = claude_status_verdict(output);
                break;
            }
            case SignInCheck::codex_login_status: {
                ProbeCommand command{.timeout = seams.status_timeout,
                                     .program = binary->program.native(),
                                     .args = with_args(*binary, {"login", "status"}),
                                     .env = env};
                const auto output = co_await run_probe(std::move(command), clock);
                const auto* ran = output.ran();
                if (ran == nullptr) {
                    verdict = verdict_of(SignedIn::State::unknown, false);
                    break;
                }
                const auto text = ran->stderr_text + "\n" + ran->stdout_text;
                verdict = parse_codex_login_status(text, ran->success);
                verdict.parseable = auth_status_parseable(SignInCheck::codex_login_status, text, ran->success);
                break;
            }
        }
    }

    // 8 to 10. The provider has the last word on a third-party account.
    const auto provider = account_provider(engine, probe.env, account);
    auto final_verdict = provider_verdict(provider, verdict.signed_in, verdict.billing, verdict.account);
    if (final_verdict.account) final_verdict.account->observed_at = now_secs(clock);

    ProfileReadiness row;
    const bool outside_provider =
        provider && provider->kind == ProviderKind::third_party && provider->credential;
    // 11.
    row.can_login = !outside_provider && verdict.parseable &&
                    login_command(engine, probe.cli, probe.node, probe.adapter, probe.adapter_dir).has_value();
    // 12, 13.
    row.corvane_tools = account_corvane_tools(engine, probe.env, account);
    row.signed_in = final_verdict.signed_in;
    row.billing = final_verdict.billing;
    row.account = final_verdict.account;
    if (token_error) {
        row.fix = token_error->sentence;
        row.token_problem = token_error->kind;
    } else {
        row.fix = fix_for(FixInputs{.engine = engine,
                                    .env = probe.env,
                                    .cli = probe.cli,
                                    .signed_in = row.signed_in,
                                    .adapter = probe.adapter,
                                    .node = probe.node,
                                    .adapter_dir = probe.adapter_dir,
                                    .account = account,
                                    .installer = probe.installer,
                                    .provider = provider});
    }
    // 14. Every engine has a sign-in check, so only "yes" makes it ready.
    row.ready = resolve_launch(engine, probe.cli, probe.node, probe.adapter).has_value() &&
                row.signed_in.state == SignedIn::State::yes;
    // 15.
    row.id = account != nullptr ? account->id : std::string{"default"};
    row.label = account != nullptr ? account->label : std::string{"Default"};
    if (account != nullptr && account->adopted) row.folder = account->config_dir;
    row.provider = provider;
    // 16.
    if (seams.apply_token) {
        seams.apply_token(row, engine, probe.env, account, now_secs(clock));
    } else {
        claude_token::apply(row, engine, probe.env, account, now_secs(clock));
    }
    co_return row;
}

}  // namespace corvane::agents::engines
