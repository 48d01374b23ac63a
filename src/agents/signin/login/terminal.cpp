// The desktop terminal flows: the browser sign-in (Claude, Grok) and the
// long-lived token setup (Claude), each in a terminal of the program's own.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents/engines/launch.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/logins.h"
#include "agents/supervisor/hooks.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::login {

namespace asio = boost::asio;
using engines::EngineId;

namespace {

constexpr std::string_view log_target = "corvane::agents::login";
constexpr std::chrono::seconds capacity_interval{180};
constexpr std::uint8_t sign_in_pacing = 1;

using TokenChannel = rt::UnboundedChannel<claude_token::Token>;

std::string error_text(std::string_view what, std::string_view error) { return fmt::format("{}: {}", what, error); }

process::Command terminal_command(const engines::Command& command, std::vector<std::pair<std::string, std::string>> env,
                                  std::vector<std::pair<std::string, std::string>> launch,
                                  std::filesystem::path cwd, std::string terminal) {
    // The browser-activation variables go on top of the child's own.
    env.insert(env.end(), std::make_move_iterator(launch.begin()), std::make_move_iterator(launch.end()));
    return process::Command{.program = command.program.string(),
                            .args = command.args,
                            .clear_env = true,
                            .env = std::move(env),
                            .cwd = std::move(cwd),
                            .terminal = std::move(terminal)};
}

// The child ran, its reader could not be had: nothing of the attempt may
// stay, or the engine would read busy until the mark lapses.
void abandon(framework::App& app, EngineId engine, std::uint64_t generation) {
    app.state<login::Logins>().finish_current_login(engine, generation, std::nullopt);
    emit_engines(app);
}

struct Started {
    process::OwnedChild child;
    std::uint64_t generation = 0;
    process::UniqueFd reader;
};

// Starts the child on the terminal's secondary side and marks the attempt
// begun; when the reader cannot be had, the attempt ends again before
// this returns.
std::expected<Started, std::string> start_on(framework::App& app, EngineId engine, process::Command& spawn,
                                             process::Terminal& terminal) {
    auto& logins = app.state<login::Logins>();
    auto child = process::platform::spawn(spawn);
    terminal.secondary = process::UniqueFd{};
    if (!child) return std::unexpected(error_text("could not start sign-in", child.error()));

    const auto generation = logins.login_begin(engine);
    logins.register_login_child(engine, child->id());
    logins.set_login_state(engine, LoginState::waiting_browser());
    emit_engines(app);

    auto reader = terminal_reader(app, terminal.primary.get());
    if (!reader) {
        abandon(app, engine, generation);
        return std::unexpected(error_text("sign-in terminal read", reader.error()));
    }
    return Started{.child = std::move(*child), .generation = generation, .reader = std::move(*reader)};
}

void report_success(framework::App& app, EngineId engine, const std::string& account) {
    app.state<login::Logins>().set_login_state(engine, std::nullopt);
    catalog_invalidate(app, engine, account, "sign-in finished");
    static_cast<void>(queue_capacity(app, engine, account, true, capacity_interval, sign_in_pacing));
}

void report_failure(framework::App& app, EngineId engine, LoginState failure) {
    app.state<login::Logins>().set_login_state(engine, std::move(failure));
    emit_engines(app);
}

// Everything the watcher holds goes with its frame: the child's group is
// killed, the terminal closed, the reader joined.
asio::awaitable<void> watch_terminal(framework::App& app, EngineId engine, std::uint64_t generation,
                                     std::optional<profiles::Profile> account, process::OwnedChild child,
                                     process::UniqueFd primary, TerminalReader drain, SignInWatch watch) {
    static_cast<void>(primary);
    static_cast<void>(drain);
    auto& logins = app.state<login::Logins>();
    auto& clock = logins.clock();
    const auto limits = seams_of(app).limits;
    const auto deadline = clock.monotonic_now() + limits.terminal_deadline;
    const auto* who = account ? &*account : nullptr;
    const auto id = account_key(who);
    std::optional<LoginState> failure;
    for (;;) {
        co_await clock.sleep(limits.terminal_tick);
        if (!logins.login_is_mine(engine, generation)) co_return;
        auto status = child.try_wait();
        if (!status || !*status) {
            if (clock.monotonic_now() < deadline) continue;
            static_cast<void>(child.kill());
            failure = LoginState::not_finished_in_time();
            break;
        }
        if ((*status)->signal || (*status)->code != 0) {
            failure = LoginState::failed("sign-in did not complete; try again");
            break;
        }
        if (!co_await confirm_browser_sign_in(app, engine, id, watch))
            failure = LoginState::failed("sign-in didn't complete");
        break;
    }
    if (!logins.login_is_mine(engine, generation)) co_return;
    static_cast<void>(logins.take_login_child(engine));
    logins.login_end(engine, generation);
    const auto label = label_of(engine, who);
    if (!failure) {
        log::info(log_target, "agents: {} signed in from the app", label);
        report_success(app, engine, id);
    } else {
        log::info(log_target, "agents: {} in-app sign-in ended: {}", label, failure->reason);
        report_failure(app, engine, std::move(*failure));
    }
}

asio::awaitable<void> watch_token(framework::App& app, EngineId engine, std::uint64_t generation,
                                  profiles::Profile account, process::OwnedChild child, process::UniqueFd primary,
                                  TerminalReader drain, claude_token::SetupDir folder,
                                  std::shared_ptr<TokenChannel> tokens) {
    static_cast<void>(primary);
    static_cast<void>(drain);
    auto& logins = app.state<login::Logins>();
    auto& clock = logins.clock();
    const auto limits = seams_of(app).limits;
    const auto deadline = clock.monotonic_now() + limits.token_deadline;
    std::optional<claude_token::Token> token;
    std::chrono::steady_clock::time_point token_at{};
    const auto keep_first = [&] {
        if (token) return;
        token = tokens->try_receive();
        if (token) token_at = clock.monotonic_now();
    };
    std::optional<LoginState> failure;
    for (;;) {
        co_await clock.sleep(limits.token_tick);
        if (!logins.login_is_mine(engine, generation)) co_return;
        keep_first();
        auto status = child.try_wait();
        if (status && *status) {
            const bool success = !(*status)->signal && (*status)->code == 0;
            for (std::size_t tried = 0; !token && tried < late_token_tries; ++tried) {
                co_await clock.sleep(limits.late_token_pause);
                keep_first();
            }
            if (!success)
                failure = LoginState::failed(std::string{claude_token::setup_unfinished});
            else if (!token)
                failure = LoginState::failed(std::string{claude_token::no_token});
            break;
        }
        if (token && clock.monotonic_now() - token_at >= limits.token_grace) {
            static_cast<void>(child.kill());
            break;
        }
        if (clock.monotonic_now() >= deadline) {
            static_cast<void>(child.kill());
            failure = LoginState::not_finished_in_time();
            break;
        }
    }
    tokens->close();
    if (!logins.login_is_mine(engine, generation)) co_return;
    if (auto registered = logins.take_login_child(engine)) kill_child(*registered);
    // The setup folder goes before the sign-in reads as ended, not when this
    // routine's frame does.
    { const auto gone = std::move(folder); }
    logins.login_end(engine, generation);
    const auto label = label_of(engine, &account);
    if (!failure) {
        auto kept = co_await token_finished(app, engine, account.id, std::move(*token));
        if (kept) {
            log::info(log_target, "agents: {} connected with a long-lived token", label);
            logins.set_login_state(engine, std::nullopt);
            emit_engines(app);
            co_return;
        }
        failure = LoginState::failed(std::move(kept.error()));
    }
    log::info(log_target, "agents: {} long-lived token setup ended: {}", label, failure->reason);
    report_failure(app, engine, std::move(*failure));
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> launch_pty(framework::App& app, EngineId engine,
                                                            engines::Command command,
                                                            std::optional<profiles::Profile> account) {
    auto& logins = app.state<login::Logins>();
    const auto& spec = engines::spec(engine);
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    const auto* who = account ? &*account : nullptr;
    auto overrides = engines::profile_config_env(spec, who);
    overrides.emplace_back("TERM", "xterm-256color");
    auto terminal = process::open_terminal(40, 120);
    if (!terminal) co_return std::unexpected(error_text("could not open a terminal for sign-in", terminal.error()));
    auto launch = co_await launch_env(app);
    auto spawn = terminal_command(command, env.child_env(overrides), std::move(launch), logins.data_dir(),
                                  terminal->secondary_path);
    auto started = start_on(app, engine, spawn, *terminal);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Nothing of the output is kept or logged.
    auto drain = TerminalReader::start(std::move(started->reader), [](std::string_view) {}, [] {});
    auto watch = SignInWatch::of(sign_in_files(spec, env, who));
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: terminal sign-in",
               watch_terminal(app, engine, started->generation, std::move(account), std::move(started->child),
                              std::move(terminal->primary), std::move(drain), std::move(watch)));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> launch_token_pty(framework::App& app, EngineId engine,
                                                                  profiles::Profile account,
                                                                  engines::Command command) {
    auto& logins = app.state<login::Logins>();
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    auto folder = claude_token::SetupDir::create(logins.data_dir());
    if (!folder) co_return std::unexpected(error_text("could not prepare the token setup", folder.error()));
    auto setup = claude_token::setup_env(engines::spec(engine), env, folder->path(), {});
    auto terminal = process::open_terminal(40, 400);
    if (!terminal) co_return std::unexpected(error_text("could not open a terminal for sign-in", terminal.error()));
    auto launch = co_await launch_env(app);
    auto spawn = terminal_command(command, std::move(setup), std::move(launch), folder->path(),
                                  terminal->secondary_path);
    auto started = start_on(app, engine, spawn, *terminal);
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto tokens = std::make_shared<TokenChannel>();
    auto capture = std::make_shared<claude_token::Capture>();
    auto drain = TerminalReader::start(
        std::move(started->reader),
        [capture, tokens](std::string_view chunk) {
            // A token the watcher no longer takes is wiped with the refused send.
            if (auto token = capture->feed(chunk)) static_cast<void>(tokens->send(std::move(*token)));
        },
        [capture, tokens] {
            if (capture->armed() && !capture->done())
                if (auto token = capture->scan(true)) static_cast<void>(tokens->send(std::move(*token)));
        });
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: token setup",
               watch_token(app, engine, started->generation, std::move(account), std::move(started->child),
                           std::move(terminal->primary), std::move(drain), std::move(*folder), std::move(tokens)));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> token_finished(framework::App& app, EngineId engine,
                                                                std::string account, claude_token::Token token) {
    auto kept = co_await rt::blocking(app.state<rt::Runtime>(), [&app, &account, &token] {
        return claude_token::keep_new(app, account, std::move(token));
    });
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    catalog_invalidate(app, engine, account, "sign-in finished");
    static_cast<void>(co_await refresh_engines(app, gate::Pass::account(engine, account, true)));
    supervisor::release_signed_out_naming(app, engines::wire_name(engine), account);
    static_cast<void>(queue_capacity(app, engine, account, true, capacity_interval, sign_in_pacing));
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::login
