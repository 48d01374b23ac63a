/*
 * Runs the `gh` tool as a child with bounded time and output, and turns what it prints into
 * reports. Gh::make fixes the environment, folder and program; run builds a command from them, has
 * the caller's Spawner start it, and gathers exit status and both streams side by side before
 * killing what is left. probe chains two such runs into a Report. The text readers accept narrow
 * shapes and otherwise answer none or false, so unexpected output never passes for a login or a
 * code.
 */
#include "headless/github.h"

#include <algorithm>
#include <array>
#include <tuple>

#include <nlohmann/json.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/connection/process/process.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/signin/login/login_remote/readers/readers.h"
#include "text/trim.h"
#include "text/utf8.h"

namespace corvane::headless::github {

namespace {

// Names are compared exactly, case included. Anything else the login shell exports is dropped,
// such as GH_TOKEN, which gh would use in place of its stored login.
constexpr std::array<std::string_view, 15> kept_names{
    "TMP",      "HOME",      "USER",       "PATH",        "TEMP",        "SHELL",       "TMPDIR",       "WINDIR",
    "APPDATA",  "HOMEPATH",  "HOMEDRIVE",  "SYSTEMROOT",  "SYSTEMDRIVE", "USERPROFILE", "LOCALAPPDATA"};

bool version_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

namespace asio = boost::asio;
using agents::process::ExitStatus;
using agents::process::OwnedChild;
using agents::process::UniqueFd;

// Thrown, not returned, because the && operator on awaitables cancels the other branches only when
// one throws; an error value would count as success and leave them waiting.
struct RunFailed {};

asio::awaitable<ExitStatus> exited(OwnedChild& child) {
    auto status = co_await child.wait_bounded(run_limit);
    if (!status) throw RunFailed{};
    co_return *status;
}

asio::awaitable<std::string> read_whole(UniqueFd stream) {
    auto bytes = co_await bounded_read(std::move(stream));
    if (!bytes) throw RunFailed{};
    co_return std::move(*bytes);
}

// The first of the three to fail ends the others.
asio::awaitable<std::expected<Output, std::string>> all_three(OwnedChild& child, UniqueFd out, UniqueFd err) {
    using asio::experimental::awaitable_operators::operator&&;
    try {
        // The streams must be read while the exit is awaited: a child that fills a pipe nobody
        // reads would block and never exit.
        auto [status, stdout_bytes, stderr_bytes] =
            co_await (exited(child) && read_whole(std::move(out)) && read_whole(std::move(err)));
        co_return Output{.status = status, .out = std::move(stdout_bytes), .err = std::move(stderr_bytes)};
    } catch (...) {
        // A timeout, a read error and too much output all end up as this one code.
        co_return std::unexpected(std::string{"github_check_failed"});
    }
}

asio::awaitable<std::expected<Output, std::string>> collect(OwnedChild& child, UniqueFd out, UniqueFd err) {
    using asio::experimental::awaitable_operators::operator||;
    // exited has its own limit, but the streams need this one: a process gh started can hold a
    // pipe open after gh itself is gone.
    asio::steady_timer timer{co_await asio::this_coro::executor, run_limit};
    auto raced = co_await (all_three(child, std::move(out), std::move(err)) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer. By then the operator has cancelled the reads and the wait, so nothing
    // still uses the child.
    if (raced.index() == 1) co_return std::unexpected(std::string{"github_check_failed"});
    co_return std::get<0>(std::move(raced));
}

// At most 39 letters, digits and hyphens, with no hyphen at either end. disconnect_job later
// passes the name as an argument to gh, so it must not look like an option.
bool valid_login(std::string_view login) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    };
    return !login.empty() && login.size() <= 39 && login.front() != '-' && login.back() != '-' &&
           std::ranges::all_of(login, allowed);
}

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

nlohmann::ordered_json to_json(const Report& report) {
    using Json = nlohmann::ordered_json;
    // An absent value is written as null, so the members are the same in every report.
    const auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
    Json login = Json::object();
    login["state"] = login_words.to_word(report.login.state);
    login["verification_url"] = optional(report.login.verification_url);
    login["user_code"] = optional(report.login.user_code);
    Json out = Json::object();
    out["capability"] = 1;
    out["installed"] = report.installed;
    out["version"] = optional(report.version);
    out["state"] = report_words.to_word(report.state);
    out["username"] = optional(report.username);
    out["checked_at"] = optional(report.checked_at);
    out["login"] = std::move(login);
    return out;
}

asio::awaitable<std::expected<std::string, std::string>> bounded_read(UniqueFd stream) {
    // release gives the descriptor up to the reader, which closes it on every way out.
    asio::posix::stream_descriptor reader{co_await asio::this_coro::executor, stream.release()};
    std::string bytes;
    std::array<char, 4096> buffer{};
    // Reading one byte past the limit tells a full stream from an overlong one. After 8192 bytes
    // the next read asks for 1: end of stream there returns all 8192, while another byte makes
    // 8193 and ends the loop with "output limit".
    while (bytes.size() <= read_limit) {
        boost::system::error_code error;
        const auto want = std::min(buffer.size(), read_limit + 1 - bytes.size());
        const auto got = co_await reader.async_read_some(asio::buffer(buffer.data(), want),
                                                         asio::redirect_error(asio::use_awaitable, error));
        bytes.append(buffer.data(), got);
        if (error == asio::error::eof) co_return bytes;
        if (error) co_return std::unexpected(error.message());
    }
    co_return std::unexpected(std::string{"output limit"});
}

Env child_env(const agents::shellenv::ShellEnv& shell) {
    Env out;
    for (auto& [name, value] : shell.child_env({}))
        if (std::ranges::find(kept_names, name) != kept_names.end()) out.emplace_back(std::move(name), std::move(value));
    // None of these names is in kept_names, so no variable is passed twice.
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"LANG", "C.UTF-8"},
             {"LC_ALL", "C.UTF-8"},
             {"NO_COLOR", "1"},
             {"GH_NO_UPDATE_NOTIFIER", "1"},
             {"GH_NO_EXTENSION_UPDATE_NOTIFIER", "1"},
             {"GH_PROMPT_DISABLED", "1"}})
        out.emplace_back(name, value);
    return out;
}

Gh Gh::make(const agents::shellenv::ShellEnv& shell) {
    // gh is looked up on the login shell's PATH, which can differ from the PATH of this process.
    return Gh{.env = child_env(shell),
              .home = shell.home,
              .program = agents::shellenv::which_in(shell.path_string(), "gh")};
}

std::expected<agents::process::Command, std::string> Gh::command(const std::vector<std::string>& args) const {
    if (!program) return std::unexpected(std::string{"github_cli_missing"});
    using agents::process::Stdio;
    // With stdin null, a gh that asks something reads end of file at once instead of waiting for
    // an answer.
    return agents::process::Command{.program = *program,
                                    .args = args,
                                    .clear_env = true,
                                    .env = env,
                                    .cwd = std::filesystem::path{home},
                                    .stdin_mode = Stdio::null,
                                    .stdout_mode = Stdio::piped,
                                    .stderr_mode = Stdio::piped};
}

asio::awaitable<std::expected<Output, std::string>> Gh::run(std::vector<std::string> args, Spawner spawner) const {
    auto prepared = command(args);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto spawning = spawner(std::move(*prepared));
    auto child = co_await std::move(spawning);
    if (!child) co_return std::unexpected(std::move(child.error()));
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    // This stands only if the child came without one of its pipes; otherwise the collected result
    // replaces it.
    std::expected<Output, std::string> result = std::unexpected(std::string{"github_command_failed"});
    if (out && err) {
        auto collected = co_await collect(*child, std::move(*out), std::move(*err));
        result = std::move(collected);
    }
    // Whatever gh left behind goes with it.
    out.reset();
    err.reset();
    // Runs after success and failure alike. The results are dropped because the processes may
    // already have ended.
    static_cast<void>(child->tree().terminate());
    static_cast<void>(child->kill());
    co_return result;
}

asio::awaitable<Report> Gh::probe(Spawner spawner) const {
    // The state stays at the Report's default on each early return that doesn't set it, so callers
    // can tell a check that failed from a confirmed sign-out.
    Report report{.installed = program.has_value(), .checked_at = unix_now()};
    if (!program) {
        report.state = Report::State::missing;
        co_return report;
    }
    const std::vector<std::string> version_args{"--version"};
    auto shown = co_await run(version_args, spawner);
    // A gh that cannot even print its version is not asked for the login; installed stays true,
    // since the program was found.
    if (!shown || shown->status.code != 0) co_return report;
    report.version = version(shown->out);
    const std::vector<std::string> user_args{"api", "--hostname", std::string{host}, "user", "--jq", ".login"};
    auto user = co_await run(user_args, spawner);
    if (!user) co_return report;
    if (user->status.code != 0) {
        // Only a recognised message counts as signed out. Another failure, such as no network,
        // leaves the state undecided.
        if (signed_out(user->err)) report.state = Report::State::signed_out;
        co_return report;
    }
    // The trailing newline is trimmed before the check. Bytes that are not UTF-8 become
    // replacement characters, which valid_login rejects.
    const auto login = text::lossy_utf8(user->out, {.nul = text::Nul::text});
    if (const auto name = text::trim(login); valid_login(name)) {
        report.state = Report::State::signed_in;
        report.username = std::string{name};
    }
    co_return report;
}

std::optional<std::string> version(std::string_view output) {
    constexpr std::string_view prefix = "gh version ";
    if (!text::valid_utf8(output, {.nul = text::Nul::text}) || !output.starts_with(prefix)) return std::nullopt;
    // "gh version 1.2.3 (build)" gives "1.2.3": extra leading space is skipped and the token runs
    // to the next blank or the end.
    auto rest = output.substr(prefix.size());
    rest = text::trim_start(rest);
    const auto end = std::ranges::find_if(rest, blank);
    const auto token = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    if (token.empty() || token.size() > 64 || !std::ranges::all_of(token, version_char)) return std::nullopt;
    return std::string{token};
}

bool signed_out(std::string_view error_output) {
    // Decoded lossily, so a stray byte elsewhere in the output cannot hide the message. The first
    // two texts differ only in one space; "(HTTP 401)" is the API refusing the credentials.
    const auto text = text::lossy_utf8(error_output, {.nul = text::Nul::text});
    for (std::string_view said : {"To get started with GitHub CLI, please run:  gh auth login",
                                  "To get started with GitHub CLI, please run: gh auth login", "(HTTP 401)"})
        if (text.find(said) != std::string::npos) return true;
    return false;
}

std::optional<Login> device_code(std::string_view error_output) {
    constexpr std::string_view code_marker = "First copy your one-time code: ";
    // watch_codes calls this again as bytes arrive, so half an output must give none. A character
    // cut in two by a read fails here and passes once its rest is there.
    if (!text::valid_utf8(error_output, {.nul = text::Nul::text})) return std::nullopt;
    const auto plain = agents::login_remote::strip_ansi(error_output);
    std::vector<std::string_view> lines;
    // Splits at newlines and drops a carriage return before each. Text after the last newline is
    // kept as a line too, and a final newline adds no empty one.
    for (std::string_view rest = plain; !rest.empty();) {
        const auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    const auto code_line = std::ranges::find_if(lines, [&](std::string_view line) {
        return line.find(code_marker) != std::string_view::npos;
    });
    if (code_line == lines.end()) return std::nullopt;
    const auto code = text::trim(code_line->substr(code_line->find(code_marker) + code_marker.size()));
    const auto code_char = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    // Four characters, a hyphen, four characters, as in "ABCD-1234". A code that has only arrived
    // as "ABCD-12" has 7 characters and is refused until the rest comes.
    if (code.size() != 9 || code[4] != '-' || !std::all_of(code.begin(), code.begin() + 4, code_char) ||
        !std::all_of(code.begin() + 5, code.end(), code_char))
        return std::nullopt;
    const std::string url_line =
        std::string{"Open this URL to continue in your web browser: "} + std::string{device_login_page};
    // The whole trimmed line must match, so an address with anything added is not accepted. The
    // login then carries the constant, not text taken from the output.
    if (std::ranges::none_of(lines, [&](std::string_view line) { return text::trim(line) == url_line; }))
        return std::nullopt;
    return Login{.state = Login::State::device_code,
                 .verification_url = std::string{device_login_page},
                 .user_code = std::string{code}};
}

Login::State login_state(Outcome outcome) {
    switch (outcome) {
        case Outcome::signed_in: return Login::State::signed_in;
        case Outcome::failed: return Login::State::failed;
        case Outcome::abandoned: return Login::State::abandoned;
    }
    // Reached only for a value outside the enumerators. Without a default label, compilers can
    // warn here when Outcome gains one.
    return Login::State::failed;
}

}  // namespace corvane::headless::github
