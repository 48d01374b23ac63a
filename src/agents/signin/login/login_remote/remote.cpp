#include "agents/signin/login/login_remote/remote.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "agents/engines/probe.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/logins.h"
#include "agents/signin/local_secrets/cut.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "text/case.h"
#include "text/overloaded.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "web/text.h"

namespace corvane::agents::login_remote {

namespace asio = boost::asio;
using engines::EngineId;
using Kind = login::LoginState::Kind;

namespace {

constexpr std::string_view log_target = "corvane::agents::login_remote";
constexpr std::size_t before_window = 65'536;
constexpr std::size_t after_window = 2'048;
constexpr std::size_t code_limit = 128;
constexpr std::chrono::seconds capacity_interval{180};
constexpr std::uint8_t sign_in_pacing = 1;

bool control(std::string_view text) { return web::has_control_character(text); }

// The code writers of the sign-ins waiting for a code: one per engine,
// with the attempt it belongs to.
struct Writers {
    std::mutex mutex;
    std::map<EngineId, std::pair<std::uint64_t, process::UniqueFd>> by_engine;  // guarded by mutex
};
Writers& writers() {
    static Writers all;
    return all;
}

void drop_writer(EngineId engine, std::uint64_t generation) {
    auto& all = writers();
    std::lock_guard lock{all.mutex};
    if (const auto found = all.by_engine.find(engine); found != all.by_engine.end() && found->second.first == generation)
        all.by_engine.erase(found);
}

struct Link {
    std::string address;
};
struct Refused {};
using Seen = std::variant<Link, Refused, claude_token::Token>;
using SeenChannel = rt::UnboundedChannel<Seen>;

// What the terminal reader keeps between chunks.
struct ReaderState {
    bool token_mode = false;
    std::string buffer;
    bool address_seen = false;
    bool refusal_reported = false;
    claude_token::Capture capture;

    ~ReaderState() { wipe(buffer); }

    void keep_last(std::size_t limit) {
        if (buffer.size() <= limit) return;
        const auto dropped = buffer.size() - limit;
        ::explicit_bzero(buffer.data(), dropped);
        buffer.erase(0, dropped);
    }

    void feed(std::string_view chunk, SeenChannel& seen) {
        if (address_seen && token_mode)
            if (auto token = capture.feed(chunk)) static_cast<void>(seen.send(std::move(*token)));
        buffer.append(chunk);
        if (!address_seen) {
            auto text = text::lossy_utf8(buffer);
            auto link = capture_link(text);
            wipe(text);
            if (link) {
                static_cast<void>(seen.send(Link{std::move(*link)}));
                wipe(buffer);
                address_seen = true;
            } else {
                keep_last(before_window);
            }
            return;
        }
        if (!refusal_reported) {
            auto text = text::lossy_utf8(buffer);
            if (code_refused(text)) {
                static_cast<void>(seen.send(Refused{}));
                refusal_reported = true;
            }
            wipe(text);
        }
        keep_last(after_window);
    }

    void end(SeenChannel& seen) {
        if (token_mode && capture.armed() && !capture.done())
            if (auto token = capture.scan(true)) static_cast<void>(seen.send(std::move(*token)));
        wipe(buffer);
    }
};

// What one remote sign-in's watcher owns. Members go in reverse order, so
// the child's group is killed before the folder goes and the reader is
// joined.
struct Watcher {
    EngineId engine;
    std::uint64_t generation = 0;
    std::optional<profiles::Profile> account;
    login::SignInWatch watch;
    login::TerminalReader reader;
    process::UniqueFd primary;
    std::optional<claude_token::SetupDir> folder;
    std::shared_ptr<SeenChannel> seen;
    process::OwnedChild child;
    bool token_mode = false;
};

asio::awaitable<std::expected<void, std::string>> finish_token(framework::App& app, Watcher& w,
                                                             std::optional<claude_token::Token>& token,
                                                             std::optional<process::ExitStatus> exited) {
    auto& clock = app.state<login::Logins>().clock();
    const auto limits = login::seams_of(app).limits;
    for (std::size_t tried = 0; exited && !token && tried < login::late_token_tries; ++tried) {
        co_await clock.sleep(limits.late_token_pause);
        while (auto message = w.seen->try_receive())
            if (auto* late = std::get_if<claude_token::Token>(&*message); late != nullptr && !token)
                token = std::move(*late);
    }
    if (!exited) static_cast<void>(w.child.kill());
    if (exited && (exited->signal || exited->code != 0))
        co_return std::unexpected(std::string{claude_token::setup_unfinished});
    if (!token) co_return std::unexpected(std::string{claude_token::no_token});
    auto kept = co_await login::token_finished(app, w.engine, w.account->id, std::move(*token));
    token.reset();
    co_return kept;
}

asio::awaitable<void> watch_remote(framework::App& app, std::unique_ptr<Watcher> w) {
    auto& logins = app.state<login::Logins>();
    auto& clock = logins.clock();
    const auto limits = login::seams_of(app).limits;
    const auto deadline = clock.monotonic_now() + limits.remote_deadline;
    const auto engine = w->engine;
    const auto generation = w->generation;
    std::optional<std::chrono::steady_clock::time_point> code_sent_at;
    std::optional<claude_token::Token> token;
    std::chrono::steady_clock::time_point token_at{};
    std::optional<login::LoginState> failure;
    for (;;) {
        co_await clock.sleep(limits.remote_tick);
        if (!logins.login_is_mine(engine, generation)) {
            drop_writer(engine, generation);
            co_return;
        }
        bool refused = false;
        while (auto message = w->seen->try_receive()) {
            std::visit(text::overloaded{
                           [&](Link& link) {
                               logins.set_login_state(engine, login::LoginState::needs_code(std::move(link.address)));
                               emit_engines(app);
                           },
                           [&](const Refused&) { refused = true; },
                           // The first token is the one kept.
                           [&](claude_token::Token& seen) {
                               if (token) return;
                               token = std::move(seen);
                               token_at = clock.monotonic_now();
                           },
                       },
                       *message);
        }
        const auto now = clock.monotonic_now();
        if (!code_sent_at)
            if (auto current = logins.login_state_of(engine); current && current->kind == Kind::code_sent)
                code_sent_at = now;
        if (refused && code_sent_at) {
            static_cast<void>(w->child.kill());
            failure = login::LoginState::failed(std::string{code_not_accepted});
            break;
        }
        auto status = w->child.try_wait();
        const std::optional<process::ExitStatus> exited =
            status && *status ? std::optional<process::ExitStatus>{**status} : std::nullopt;
        if (w->token_mode) {
            if (exited || (token && now - token_at >= limits.token_grace)) {
                auto kept = co_await finish_token(app, *w, token, exited);
                if (!kept) failure = login::LoginState::failed(std::move(kept.error()));
                break;
            }
        } else if (exited) {
            if (exited->signal || exited->code != 0)
                failure = login::LoginState::failed("sign-in did not complete; try again");
            else if (auto id = login::account_key(w->account ? &*w->account : nullptr);
                     !co_await login::confirm_browser_sign_in(app, engine, std::move(id), w->watch))
                failure = login::LoginState::failed("sign-in didn't complete");
            break;
        }
        if (code_sent_at && now - *code_sent_at >= limits.code_answer) {
            static_cast<void>(w->child.kill());
            failure = login::LoginState::failed(std::string{code_not_accepted});
            break;
        }
        if (now >= deadline) {
            static_cast<void>(w->child.kill());
            failure = login::LoginState::not_finished_in_time();
            break;
        }
    }
    w->seen->close();
    drop_writer(engine, generation);
    if (!logins.login_is_mine(engine, generation)) co_return;
    if (auto registered = logins.take_login_child(engine)) login::kill_child(*registered);
    // A token setup's folder goes before the sign-in reads as ended.
    w->folder.reset();
    logins.login_end(engine, generation);
    const auto* account = w->account ? &*w->account : nullptr;
    const auto label = login::label_of(engine, account);
    if (failure) {
        log::info(log_target, "agents: {} sign-in from Corvane ended: {}", label, failure->reason);
        logins.set_login_state(engine, std::move(*failure));
        emit_engines(app);
        co_return;
    }
    logins.set_login_state(engine, std::nullopt);
    if (w->token_mode) {
        log::info(log_target, "agents: {} connected with a long-lived token from Corvane", label);
    } else {
        log::info(log_target, "agents: {} signed in from Corvane", label);
        const auto id = login::account_key(account);
        catalog_invalidate(app, engine, id, "sign-in finished");
        static_cast<void>(queue_capacity(app, engine, id, true, capacity_interval, sign_in_pacing));
    }
    emit_engines(app);
}

asio::awaitable<std::expected<void, std::string>> launch_with(framework::App& app, EngineId engine,
                                                             std::optional<profiles::Profile> account,
                                                             engines::Command command, bool token_mode) {
    auto& logins = app.state<login::Logins>();
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    const auto& spec = engines::spec(engine);
    const auto* who = account ? &*account : nullptr;
    std::optional<claude_token::SetupDir> folder;
    std::vector<std::pair<std::string, std::string>> child_env;
    std::filesystem::path cwd = logins.data_dir();
    if (token_mode) {
        if (!account)
            co_return std::unexpected(
                std::string{"Add a Claude account in My Corvane first, then connect it with a long-lived token."});
        auto made = claude_token::SetupDir::create(logins.data_dir());
        if (!made) co_return std::unexpected(fmt::format("could not prepare the token setup: {}", made.error()));
        folder.emplace(std::move(*made));
        child_env = claude_token::setup_env(spec, env, folder->path(), {});
        cwd = folder->path();
    } else {
        auto overrides = engines::profile_config_env(spec, who);
        overrides.emplace_back("TERM", "xterm-256color");
        child_env = env.child_env(overrides);
    }
    // A remote sign-in shows its link on the platform; no browser opens here.
    // BROWSER is no name a caller may override, so it is added past them.
    child_env.emplace_back("BROWSER", "true");
    auto terminal = process::open_terminal(40, 1000);
    if (!terminal) co_return std::unexpected(fmt::format("could not open a terminal for sign-in: {}", terminal.error()));
    process::Command spawn{.program = command.program.string(),
                           .args = command.args,
                           .clear_env = true,
                           .env = std::move(child_env),
                           .cwd = cwd,
                           .terminal = terminal->secondary_path};
    auto child = process::platform::spawn(spawn);
    terminal->secondary = process::UniqueFd{};
    if (!child) co_return std::unexpected(fmt::format("could not start sign-in: {}", child.error()));
    // Both taken before anything is registered: a failure here kills the
    // child with its group and leaves no sign-in behind.
    process::UniqueFd writer{::fcntl(terminal->primary.get(), F_DUPFD_CLOEXEC, 0)};
    if (!writer) co_return std::unexpected(fmt::format("sign-in terminal write: {}", process::os_error(errno)));
    auto reader = login::terminal_reader(app, terminal->primary.get());
    if (!reader) co_return std::unexpected(fmt::format("sign-in terminal read: {}", reader.error()));

    const auto generation = logins.login_begin(engine);
    logins.register_login_child(engine, child->id());
    {
        auto& all = writers();
        std::lock_guard lock{all.mutex};
        all.by_engine.insert_or_assign(engine, std::pair{generation, std::move(writer)});
    }
    logins.set_login_state(engine, login::LoginState::waiting_browser());
    emit_engines(app);

    auto seen = std::make_shared<SeenChannel>();
    auto kept = std::make_shared<ReaderState>();
    kept->token_mode = token_mode;
    auto drain = login::TerminalReader::start(
        std::move(*reader), [kept, seen](std::string_view chunk) { kept->feed(chunk, *seen); },
        [kept, seen] { kept->end(*seen); });
    auto watch = login::SignInWatch::of(login::sign_in_files(spec, env, who));
    auto watcher = std::make_unique<Watcher>(Watcher{.engine = engine,
                                                     .generation = generation,
                                                     .account = std::move(account),
                                                     .watch = std::move(watch),
                                                     .reader = std::move(drain),
                                                     .primary = std::move(terminal->primary),
                                                     .folder = std::move(folder),
                                                     .seen = std::move(seen),
                                                     .child = std::move(*child),
                                                     .token_mode = token_mode});
    agents::task_group(app.state<rt::Runtime>()).spawn("agents: remote sign-in", watch_remote(app, std::move(watcher)));
    co_return std::expected<void, std::string>{};
}

std::optional<std::string> last_useful_line(std::string_view bytes) {
    auto text = strip_ansi(text::lossy_utf8(bytes));
    std::optional<std::string> last;
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto line = std::string_view{text}.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim(line, text::unicode_space);
        if (!line.empty() && !line.starts_with("WARNING")) last = std::string{line};
        at = end + 1;
    }
    return last;
}

}  // namespace

// ---- the sign-in

asio::awaitable<std::expected<void, std::string>> launch(framework::App& app, EngineId engine,
                                                        std::optional<profiles::Profile> account,
                                                        engines::Command command) {
    co_return co_await launch_with(app, engine, std::move(account), std::move(command), false);
}

asio::awaitable<std::expected<void, std::string>> launch_token(framework::App& app, EngineId engine,
                                                              std::optional<profiles::Profile> account,
                                                              engines::Command command) {
    co_return co_await launch_with(app, engine, std::move(account), std::move(command), true);
}

std::expected<void, std::string_view> send_code(framework::App& app, std::string_view engine_word,
                                                std::string_view account, std::string_view code) {
    const auto trimmed = text::trim(code, text::unicode_space);
    if (trimmed.empty() || trimmed.size() > code_limit || control(trimmed)) return std::unexpected("bad_args");
    const auto engine = engines::parse_engine(engine_word);
    if (!engine) return std::unexpected("bad_args");
    const auto noted = account_of(*engine);
    if (!noted || *noted != account) return std::unexpected("no_sign_in_waiting");
    auto& logins = app.state<login::Logins>();
    if (auto current = logins.login_state_of(*engine); !current || current->kind != Kind::needs_code)
        return std::unexpected("no_sign_in_waiting");
    std::optional<std::pair<std::uint64_t, process::UniqueFd>> taken;
    {
        auto& all = writers();
        std::lock_guard lock{all.mutex};
        if (auto node = all.by_engine.extract(*engine); !node.empty()) taken = std::move(node.mapped());
    }
    if (!taken) return std::unexpected("no_sign_in_waiting");
    // A sign-in accepts one code: the writer is not put back, whatever
    // happens next.
    std::string typed{trimmed};
    typed.push_back('\r');
    std::string_view left = typed;
    bool written = true;
    while (!left.empty()) {
        const auto wrote = ::write(taken->second.get(), left.data(), left.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            written = false;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(wrote));
    }
    wipe(typed);
    if (!written) return std::unexpected("code_not_written");
    if (logins.login_is_mine(*engine, taken->first)) {
        logins.set_login_state(*engine, login::LoginState::code_sent());
        emit_engines(app);
    }
    return {};
}

// ---- the sign-out

std::string engine_reason(std::string_view first, std::string_view second) {
    auto line = last_useful_line(first);
    if (!line) line = last_useful_line(second);
    if (!line) return "sign-out did not complete";
    return local_secrets::scrub_then_cut(*line, 200);
}

std::optional<engines::Command> sign_out_argv(EngineId engine, engines::Command command) {
    const auto words = engines::spec(engine).logout_args;
    if (words.empty()) return std::nullopt;
    command.args.insert(command.args.end(), words.begin(), words.end());
    return command;
}

std::vector<std::pair<std::string, std::string>> sign_out_env(const shellenv::ShellEnv& env, EngineId engine,
                                                              const profiles::Profile* account) {
    const auto& spec = engines::spec(engine);
    auto out = env.child_env(engines::profile_config_env(spec, account));
    const auto own = spec.config_dir_env;
    std::erase_if(out, [&](const auto& pair) {
        // Another engine's account folder must not reach this engine's CLI.
        const bool account_variable = std::ranges::any_of(engines::all_specs(), [&](const engines::EngineSpec& other) {
            return other.config_dir_env && text::equal_ignoring_case(pair.first, *other.config_dir_env);
        });
        return account_variable && !(own && text::equal_ignoring_case(pair.first, *own));
    });
    return out;
}

std::expected<void, std::string> sign_out_result(std::optional<std::string> error,
                                                 std::optional<engines::SignedIn::State> state) {
    if (error) return std::unexpected(std::move(*error));
    if (state == engines::SignedIn::State::no) return {};
    if (state == engines::SignedIn::State::yes)
        return std::unexpected(std::string{"the account still reads signed in"});
    return std::unexpected(std::string{"could not confirm the account is signed out"});
}

namespace {

asio::awaitable<std::optional<std::string>> run_sign_out(framework::App& app, engines::Command command,
                                                         std::vector<std::pair<std::string, std::string>> env) {
    auto& logins = app.state<login::Logins>();
    const auto limit = login::seams_of(app).limits.sign_out;
    const auto program = command.program.string();
    // Named, not a temporary in the co_await: GCC 12 destroys such a
    // temporary twice.
    engines::ProbeCommand probe{.timeout = limit,
                                .program = program,
                                .args = command.args,
                                .env = std::move(env),
                                .cwd = logins.data_dir()};
    auto output = co_await engines::run_probe_group(std::move(probe), logins.clock());
    if (const auto* error = output.error()) {
        if (error->find(" timed out after ") != std::string::npos) co_return std::string{"sign-out did not finish in time"};
        const auto lead = fmt::format("spawn {}: ", program);
        co_return fmt::format("could not start sign-out: {}", error->starts_with(lead) ? error->substr(lead.size()) : *error);
    }
    const auto* ran = output.ran();
    if (ran->success) co_return std::nullopt;
    co_return engine_reason(ran->stderr_text, ran->stdout_text);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> sign_out(framework::App& app, std::string engine_word,
                                                          std::string account_id) {
    auto& accounts = app.state<profiles::ProfilesState>();
    auto& logins = app.state<login::Logins>();
    if (!logins.headless()) co_return std::unexpected(std::string{headless_only});
    const auto engine = engines::parse_engine(engine_word);
    if (!engine) co_return std::unexpected(fmt::format("unknown engine {}", engine_word));
    const auto& spec = engines::spec(*engine);
    auto resolved = accounts.profiles.with([&](const profiles::Profiles& registry) {
        return registry.resolve_account(engines::wire_name(*engine), account_id);
    });
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    auto account = std::move(resolved->isolated);
    if (shellenv::from_session() && !account) co_return std::unexpected(std::string{session_copy_refusal});
    const auto label_id = login::account_key(account ? &*account : nullptr);
    if (logins.login_is_live(*engine))
        co_return std::unexpected(fmt::format("a sign-in for {} is in progress — finish it or cancel it", spec.label));
    auto rows = co_await cached_engines(app);
    const auto row = std::ranges::find(rows, *engine, &engines::EngineReadiness::id);
    if (row == rows.end()) co_return std::unexpected(fmt::format("unknown engine {}", engine_word));
    const auto adapter_dir = engines::adapter_dir_for(logins.data_dir() / "adapters", spec, row->adapter);
    engines::prepare_account_binary(spec, row->adapter, adapter_dir);
    auto binary = engines::account_binary_for(spec, row->cli, row->node, row->adapter.installed() == nullptr, adapter_dir);
    if (!binary) co_return std::unexpected(fmt::format("{}'s CLI is not on this computer", spec.label));
    auto argv = sign_out_argv(*engine, engines::Command{binary->program, binary->args});
    if (!argv) co_return std::unexpected(std::string{"not_supported_headless"});
    if (spec.token_sign_in && claude_token::is_token_account(account ? &*account : nullptr)) {
        const auto file = logins.data_dir() / "agents" / "profiles.json";
        auto cleared = co_await rt::blocking(app.state<rt::Runtime>(), [&logins, &accounts, &account, &file, &spec] {
            claude_token::delete_token(account->id, claude_token::platform_store(logins.headless()));
            return accounts.profiles.with([&](profiles::Profiles& registry) {
                return registry.commit(file, [&](profiles::Profiles& copy) {
                    return copy.set_sign_in(spec.wire, account->id, std::nullopt);
                });
            });
        });
        if (!cleared)
            log::warn(log_target, "agents: {} token record not cleared: {}", engines::wire_name(*engine), cleared.error());
    }
    if (spec.token_sign_in && account) account->sign_in.reset();
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    auto error = co_await run_sign_out(app, std::move(*argv), sign_out_env(env, *engine, account ? &*account : nullptr));
    catalog_invalidate(app, *engine, label_id, "signed out");
    const auto refreshed = co_await refresh_engines(app, gate::Pass::account(*engine, label_id, true));
    std::optional<engines::SignedIn::State> state;
    if (const auto found = std::ranges::find(refreshed, *engine, &engines::EngineReadiness::id); found != refreshed.end())
        if (const auto* row_account = found->profile(label_id)) state = row_account->signed_in.state;
    auto result = sign_out_result(std::move(error), state);
    const auto label = login::label_of(*engine, account ? &*account : nullptr);
    if (result)
        log::info(log_target, "agents: {} signed out from Corvane", label);
    else
        log::info(log_target, "agents: {} sign-out from Corvane failed", label);
    co_return result;
}

}  // namespace corvane::agents::login_remote
