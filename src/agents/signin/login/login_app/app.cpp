#include "agents/signin/login/login_app/app.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include "agents/engines/adapters/adapters.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/learned_options.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/logins.h"
#include "auth/state.h"
#include "framework/app.h"
#include "json/reader.h"
#include "log/log.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/timeout.h"
#include "text/overloaded.h"
#include "text/trim.h"

namespace corvane::agents::login_app {

namespace asio = boost::asio;
using engines::EngineId;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view log_target = "corvane::agents::login";
constexpr std::chrono::seconds capacity_interval{180};
constexpr std::uint8_t sign_in_pacing = 1;

std::string cli_refusal(const engines::EngineSpec& spec) {
    return fmt::format("{}'s CLI is not on {} — install it first", spec.label, "this computer");
}

// Lines of the app-server's standard output.
class LineReader {
public:
    LineReader(asio::any_io_executor executor, process::UniqueFd fd) : stream_{executor, fd.release()} {}

    // The next line without its line end; none at the end of output; the
    // error text of a failed read (bytes that are not UTF-8 included).
    asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() {
        auto [error, length] = co_await asio::async_read_until(stream_, asio::dynamic_buffer(buffer_), '\n',
                                                               asio::as_tuple(asio::use_awaitable));
        if (error) {
            if (error == asio::error::eof) co_return std::optional<std::string>{};
            co_return std::unexpected(error.message());
        }
        std::string line = buffer_.substr(0, length - 1);
        buffer_.erase(0, length);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr))
            co_return std::unexpected(std::string{"stream did not contain valid UTF-8"});
        co_return std::optional<std::string>{std::move(line)};
    }

private:
    asio::posix::stream_descriptor stream_;
    std::string buffer_;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = process::write_to_pipe(fd, bytes);
        if (!written) {
            if (written.error() == EAGAIN || written.error() == EINTR) continue;
            return std::unexpected(process::os_error(written.error()));
        }
        bytes.remove_prefix(*written);
    }
    return {};
}

std::string line_of(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

asio::awaitable<std::expected<Started, std::string>> read_start(LineReader& reader, bool device_code) {
    for (;;) {
        auto line = co_await reader.next();
        if (!line) co_return std::unexpected(fmt::format("read: {}", line.error()));
        if (!*line) co_return std::unexpected(std::string{"the sign-in server closed before answering"});
        auto parsed = json::parse(**line);
        if (!parsed || !parsed->is_object()) continue;
        const auto id = parsed->find("id");
        if (id == parsed->end() || !id->is_number_integer() || *id != 2) continue;
        if (const auto error = parsed->find("error"); error != parsed->end()) {
            if (error->is_object())
                if (const auto message = error->find("message"); message != error->end() && message->is_string())
                    co_return std::unexpected(message->get<std::string>());
            co_return std::unexpected(std::string{"could not start sign-in"});
        }
        const auto result = parsed->find("result");
        co_return parse_started(device_code, result != parsed->end() ? *result : Json{});
    }
}

asio::awaitable<std::expected<Started, std::string>> start_login(framework::App& app, int input, LineReader& reader,
                                                                 bool device_code) {
    const Json messages[] = {
        Json{{"method", "initialize"},
             {"id", 1},
             {"params", {{"clientInfo", {{"name", "my-corvane"}, {"title", "My Corvane"}, {"version", CORVANE_VERSION}}}}}},
        Json{{"method", "initialized"}, {"params", Json::object()}},
        Json{{"method", "account/login/start"},
             {"id", 2},
             {"params", {{"type", device_code ? "chatgptDeviceCode" : "chatgpt"}}}},
    };
    for (const auto& message : messages)
        if (auto written = write_all(input, line_of(message)); !written)
            co_return std::unexpected(fmt::format("write: {}", written.error()));
    auto& clock = app.state<login::Logins>().clock();
    auto answer = co_await rt::timeout(clock, login::seams_of(app).limits.app_start, read_start(reader, device_code));
    if (!answer) co_return std::unexpected(std::string{"sign-in did not start in time"});
    co_return std::move(*answer);
}

// The next completion the app-server reports; none once its output ended
// (a read error ends it too).
asio::awaitable<std::optional<Completed>> next_completion(LineReader& reader) {
    for (;;) {
        auto line = co_await reader.next();
        if (!line || !*line) co_return std::nullopt;
        if (auto completed = completion_of(**line)) co_return completed;
    }
}


void end_child(login::Logins& logins, EngineId engine, process::OwnedChild& child) {
    static_cast<void>(logins.take_login_child(engine));
    static_cast<void>(child.tree().terminate());
    static_cast<void>(child.kill());
}

// An attempt that failed before its wait began.
void fail(framework::App& app, EngineId engine, std::uint64_t generation, process::OwnedChild& child,
          std::string text) {
    auto& logins = app.state<login::Logins>();
    if (!logins.login_is_mine(engine, generation)) return;
    end_child(logins, engine, child);
    logins.login_end(engine, generation);
    log::info(log_target, "agents: {} in-app sign-in ended: {}", engines::wire_name(engine), text);
    logins.set_login_state(engine, login::LoginState::failed(std::move(text)));
    emit_engines(app);
}

asio::awaitable<void> run(framework::App& app, EngineId engine, std::uint64_t generation, process::OwnedChild child,
                          process::UniqueFd input, process::UniqueFd output, std::optional<profiles::Profile> account,
                          bool device_code) {
    auto& logins = app.state<login::Logins>();
    auto& clock = logins.clock();
    const auto limits = login::seams_of(app).limits;
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    const auto* who_account = account ? &*account : nullptr;
    const auto id = login::account_key(who_account);
    auto watch = login::SignInWatch::of(login::sign_in_files(engines::spec(engine), env, who_account));
    LineReader reader{co_await asio::this_coro::executor, std::move(output)};

    auto started = co_await start_login(app, input.get(), reader, device_code);
    if (!started) {
        fail(app, engine, generation, child, std::move(started.error()));
        co_return;
    }
    // The browser form fails here when no browser opens.
    auto unopened = std::visit(
        text::overloaded{
            [&](const Started::Browser& browser) -> std::optional<std::string> {
                if (auto opened = app.state<auth::AuthState>().open_browser(browser.auth_url); !opened)
                    return std::string{auth::to_message(opened.error())};
                logins.set_login_state(engine, login::LoginState::waiting_browser());
                return std::nullopt;
            },
            [&](const Started::DeviceCode& code) -> std::optional<std::string> {
                logins.set_login_state(engine, login::LoginState::device_code(code.verification_url, code.user_code));
                return std::nullopt;
            },
        },
        started->form);
    if (unopened) {
        fail(app, engine, generation, child, std::move(*unopened));
        co_return;
    }
    emit_engines(app);

    const auto deadline =
        clock.monotonic_now() + (logins.headless() ? limits.app_headless_deadline : limits.app_deadline);
    bool reader_alive = true;
    bool confirmed = false;
    std::optional<login::LoginState> failure;
    for (;;) {
        if (!logins.login_is_mine(engine, generation)) co_return;
        if (clock.monotonic_now() >= deadline) {
            failure = login::LoginState::not_finished_in_time();
            break;
        }
        std::optional<Completed> completed;
        if (reader_alive) {
            auto waited = co_await rt::timeout(clock, limits.app_tick, next_completion(reader));
            if (waited) {
                if (*waited)
                    completed = std::move(*waited);
                else
                    reader_alive = false;
            }
        } else {
            co_await clock.sleep(limits.app_tick);
        }
        if (completed && !completed->success) {
            failure = login::LoginState::failed(completed->error.value_or("sign-in didn't complete"));
            break;
        }
        const bool first = completed && !confirmed;
        if (first) confirmed = true;
        if (co_await login::signed_in_now(app, engine, id, watch, first)) break;
    }
    if (!logins.login_is_mine(engine, generation)) co_return;
    end_child(logins, engine, child);
    logins.login_end(engine, generation);
    const auto label = who(engine, who_account);
    if (!failure) {
        log::info(log_target, "agents: {} signed in from the app", label);
        logins.set_login_state(engine, std::nullopt);
        catalog_invalidate(app, engine, id, "sign-in finished");
        static_cast<void>(queue_capacity(app, engine, id, true, capacity_interval, sign_in_pacing));
    } else {
        log::info(log_target, "agents: {} in-app sign-in ended: {}", label, failure->reason);
        logins.set_login_state(engine, std::move(*failure));
        emit_engines(app);
    }
}

std::expected<std::string, std::string> trimmed_text(const Json& result, std::string_view key) {
    if (result.is_object())
        if (const auto found = result.find(key); found != result.end() && found->is_string()) {
            const auto text = text::trim(found->get_ref<const std::string&>(), text::unicode_space);
            if (!text.empty()) return std::string{text};
        }
    return std::unexpected(fmt::format("the sign-in server returned no {}", key));
}

}  // namespace

std::expected<engines::Command, std::string> sign_in_binary(const engines::EngineReadiness& row,
                                                           const std::filesystem::path& data_dir) {
    const auto& spec = engines::spec(row.id);
    engines::Command command;
    if (row.cli) {
        command.program = row.cli->path;
    } else {
        if (!row.node || row.adapter.installed() == nullptr || !spec.bundled_files)
            return std::unexpected(cli_refusal(spec));
        const auto folder = engines::adapter_dir_for(data_dir / "adapters", spec, row.adapter);
        if (!folder) return std::unexpected(cli_refusal(spec));
        command.program = row.node->path;
        command.args.push_back(engines::path_text(engines::bundled_program(*spec.bundled_files, *folder)));
    }
    command.args.insert(command.args.end(), spec.app_server_args.begin(), spec.app_server_args.end());
    return command;
}

std::expected<Started, std::string> parse_started(bool device_code, const Json& result) {
    if (!device_code) {
        auto url = trimmed_text(result, "authUrl");
        if (!url) return std::unexpected(std::move(url.error()));
        return Started{Started::Browser{std::move(*url)}};
    }
    auto url = trimmed_text(result, "verificationUrl");
    if (!url) return std::unexpected(std::move(url.error()));
    auto code = trimmed_text(result, "userCode");
    if (!code) return std::unexpected(std::move(code.error()));
    return Started{Started::DeviceCode{std::move(*url), std::move(*code)}};
}

std::optional<Completed> completion_of(std::string_view line) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto method = parsed->find("method");
    if (method == parsed->end() || !method->is_string() || *method != "account/login/completed") return std::nullopt;
    const auto params_found = parsed->find("params");
    const Json params = params_found != parsed->end() ? *params_found : Json{};
    Completed completed;
    if (params.is_object()) {
        if (const auto success = params.find("success"); success != params.end() && success->is_boolean())
            completed.success = success->get<bool>();
        if (const auto error = params.find("error"); error != params.end() && error->is_string())
            completed.error = error->get<std::string>();
    }
    return completed;
}

std::string who(EngineId engine, const profiles::Profile* account) {
    if (account == nullptr) return std::string{engines::wire_name(engine)};
    return fmt::format("{} ({})", engines::wire_name(engine), account->label);
}

asio::awaitable<std::expected<void, std::string>> begin(framework::App& app, EngineId engine, bool device_code,
                                                       std::optional<profiles::Profile> account,
                                                       engines::EngineReadiness row) {
    auto& logins = app.state<login::Logins>();
    const auto& spec = engines::spec(engine);
    auto binary = sign_in_binary(row, logins.data_dir());
    if (!binary) co_return std::unexpected(std::move(binary.error()));
    const auto env = co_await app.state<shellenv::LoginShell>().shellenv();
    std::optional<std::filesystem::path> cli;
    if (row.cli) cli = row.cli->path;
    const auto* who_account = account ? &*account : nullptr;
    process::Command command{.program = binary->program.string(),
                             .args = binary->args,
                             .clear_env = true,
                             .env = env.child_env(engines::engine_extra_env(spec, cli, who_account)),
                             .cwd = logins.data_dir(),
                             .stdin_mode = process::Stdio::piped,
                             .stdout_mode = process::Stdio::piped,
                             .stderr_mode = process::Stdio::null};
    auto child = process::platform::spawn(command);
    if (!child) co_return std::unexpected(fmt::format("could not start sign-in: {}", child.error()));
    auto input = child->take_stdin();
    if (!input) co_return std::unexpected(std::string{"no stdin"});
    auto output = child->take_stdout();
    if (!output) co_return std::unexpected(std::string{"no stdout"});
    const auto generation = logins.login_begin(engine);
    logins.register_login_child(engine, child->tree());
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: app-server sign-in", run(app, engine, generation, std::move(*child), std::move(*input),
                                                 std::move(*output), std::move(account), device_code));
    co_return std::expected<void, std::string>{};
}

}  // namespace corvane::agents::login_app
