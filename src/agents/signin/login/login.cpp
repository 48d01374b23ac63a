#include "agents/signin/login/login.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agents/engines/accounts.h"
#include "agents/engines/gate/gate.h"
#include "agents/engines/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/logins.h"
#include "auth/sign_in.h"
#include "framework/app.h"
#include "rt/blocking_call.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/thread_name.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::agents::login {

namespace asio = boost::asio;
using engines::EngineId;

namespace {

// Decodes one UTF-8 character at `at` (a byte that starts none is read as
// itself) and moves past it.
char32_t next_char(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (at + length > text.size()) length = 1;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return value;
}

bool unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<Fingerprint> fingerprint_of(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return Fingerprint{.size = static_cast<std::uint64_t>(info.st_size),
                       .modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

bool account_reads_yes(const std::vector<engines::EngineReadiness>& rows, EngineId engine, std::string_view account) {
    for (const auto& row : rows) {
        if (row.id != engine) continue;
        const auto* found = row.profile(account);
        return found != nullptr && found->signed_in.state == engines::SignedIn::State::yes;
    }
    return false;
}

}  // namespace

std::expected<LoginMode, std::string> parse_mode(std::optional<std::string_view> word) {
    const auto trimmed = word ? text::trim(*word, text::unicode_space) : std::string_view{};
    if (trimmed.empty() || trimmed == "terminal") return LoginMode::terminal;
    if (trimmed == "in_app") return LoginMode::in_app;
    if (trimmed == "device_code") return LoginMode::device_code;
    if (trimmed == "cancel") return LoginMode::cancel;
    if (trimmed == "token") return LoginMode::token;
    return std::unexpected(fmt::format("unknown sign-in mode {}", trimmed));
}

std::vector<std::optional<Fingerprint>> fingerprint(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::optional<Fingerprint>> out;
    out.reserve(paths.size());
    for (const auto& path : paths) out.push_back(fingerprint_of(path));
    return out;
}

SignInWatch SignInWatch::of(std::vector<std::filesystem::path> paths) {
    SignInWatch watch{.paths = std::move(paths), .baseline = {}};
    watch.baseline = fingerprint(watch.paths);
    return watch;
}

void SignInWatch::look() {
    auto now = fingerprint(paths);
    if (now == baseline) return;
    baseline = std::move(now);
    changed = true;
}

void SignInWatch::rebase() {
    baseline = fingerprint(paths);
    changed = false;
}

// ---- common ground

const Seams& seams_of(framework::App& app) {
    if (const auto* seams = app.try_state<Seams>()) return *seams;
    static const Seams defaults{};
    return defaults;
}

asio::awaitable<std::vector<std::pair<std::string, std::string>>> launch_env(framework::App& app) {
    const auto& seams = seams_of(app);
    if (seams.launch_env) co_return co_await seams.launch_env();
    co_return co_await auth::browser_launch_env();
}

std::expected<process::UniqueFd, std::string> terminal_reader(framework::App& app, int primary) {
    const auto& seams = seams_of(app);
    if (seams.terminal_reader) return seams.terminal_reader(primary);
    process::UniqueFd copy{::fcntl(primary, F_DUPFD_CLOEXEC, 0)};
    if (!copy) return std::unexpected(process::os_error(errno));
    return copy;
}

std::string label_of(EngineId engine, const profiles::Profile* account) {
    if (account == nullptr) return std::string{engines::wire_name(engine)};
    return fmt::format("{} ({})", engines::wire_name(engine), account->id);
}

std::string account_key(const profiles::Profile* account) {
    return account != nullptr ? account->id : std::string{profiles::default_id};
}

std::vector<std::filesystem::path> sign_in_files(const engines::EngineSpec& engine, const shellenv::ShellEnv& env,
                                                 const profiles::Profile* account) {
    std::vector<std::filesystem::path> files;
    for (auto name : engine.home_sign_in_files) files.push_back(engines::account_config_file(engine, env, account, name));
    return files;
}

// ---- the terminal reader

struct TerminalReader::Impl {
    process::UniqueFd reader;
    process::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::thread thread;

    ~Impl() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop.get(), &one, sizeof one);
        if (thread.joinable()) thread.join();
    }
};

TerminalReader::TerminalReader(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}
TerminalReader::TerminalReader(TerminalReader&&) noexcept = default;
TerminalReader& TerminalReader::operator=(TerminalReader&&) noexcept = default;
TerminalReader::~TerminalReader() = default;

TerminalReader TerminalReader::start(process::UniqueFd reader, std::function<void(std::string_view)> chunk,
                                     std::function<void()> ended) {
    auto impl = std::make_unique<Impl>();
    impl->reader = std::move(reader);
    const int fd = impl->reader.get();
    const int stop = impl->stop.get();
    // Failing to start the thread is fatal: the exception ends the task.
    impl->thread = std::thread{[fd, stop, chunk = std::move(chunk), ended = std::move(ended)] {
        rt::name_this_thread("login-output");
        std::array<char, 4096> buffer{};
        for (;;) {
            std::array<pollfd, 2> watched{pollfd{.fd = fd, .events = POLLIN, .revents = 0},
                                          pollfd{.fd = stop, .events = POLLIN, .revents = 0}};
            rt::note_blocking("poll");
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (watched[1].revents != 0) break;
            if (watched[0].revents == 0) continue;
            const auto got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) break;
            chunk(std::string_view{buffer.data(), static_cast<std::size_t>(got)});
        }
        ::explicit_bzero(buffer.data(), buffer.size());
        ended();
    }};
    return TerminalReader{std::move(impl)};
}

// ---- cancel, arguments, texts

void cancel(framework::App& app, EngineId engine) {
    if (auto child = app.state<login::Logins>().cancel_login(engine)) kill_child(*child);
    emit_engines(app);
}

engines::Command claude_pty_argv(engines::Command command, std::optional<std::string_view> email) {
    for (const char* word : {"auth", "login", "--claudeai"}) command.args.emplace_back(word);
    if (email) {
        const auto trimmed = text::trim(*email, text::unicode_space);
        if (!trimmed.empty()) {
            command.args.emplace_back("--email");
            command.args.emplace_back(trimmed);
        }
    }
    return command;
}

std::expected<std::optional<std::string>, std::string> claude_login_email(std::optional<std::string_view> requested,
                                                                          std::optional<std::string_view> known) {
    if (!requested) {
        if (known) return std::optional<std::string>{std::string{*known}};
        return std::optional<std::string>{};
    }
    const auto email = text::trim(*requested, text::unicode_space);
    if (email.empty()) return std::optional<std::string>{};
    const auto refused = std::unexpected(
        std::string{"Enter a valid Claude email, or leave it blank to choose in your browser."});
    if (email.size() >= 255 || web::has_control_character(email)) return refused;
    for (std::size_t at = 0; at < email.size();)
        if (unicode_space(next_char(email, at))) return refused;
    const auto sign = email.find('@');
    if (sign == std::string_view::npos || sign == 0 || sign + 1 == email.size() ||
        email.find('@', sign + 1) != std::string_view::npos)
        return refused;
    return std::optional<std::string>{std::string{email}};
}

std::string powershell_quote(std::string_view text) {
    std::string out = "'";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const char32_t c = next_char(text, at);
        const auto piece = text.substr(from, at - from);
        out.append(piece);
        if (c == U'\'' || (c >= 0x2018 && c <= 0x201B)) out.append(piece);
    }
    out += '\'';
    return out;
}

// ---- confirming a sign-in

asio::awaitable<bool> signed_in_now(framework::App& app, EngineId engine, std::string account, SignInWatch& watch,
                                    bool force) {
    auto& logins = app.state<login::Logins>();
    if (account_reads_yes(app.state<engines::EnginesState>().engines.copy(), engine, account)) co_return true;
    watch.look();
    bool forced = force;
    if (!forced) {
        const auto now = logins.clock().monotonic_now();
        if (watch.changed && (!watch.last_change || now - *watch.last_change >= seams_of(app).limits.change_pause)) {
            watch.changed = false;
            watch.last_change = now;
            forced = true;
        } else if (!app.state<gate::Gate>().due(
                       gate::Cell{.profile = account, .kind = gate::Kind::sign_in, .engine = engine}, gate::Force::no)) {
            co_return false;
        }
    }
    const auto rows = co_await refresh_engines(app, gate::Pass::account(engine, account, forced));
    watch.rebase();
    co_return account_reads_yes(rows, engine, account);
}

asio::awaitable<bool> confirm_browser_sign_in(framework::App& app, EngineId engine, std::string account,
                                              SignInWatch& watch) {
    const bool switched = co_await rt::blocking(app.state<rt::Runtime>(), [&app, engine, &account] {
        return claude_token::to_browser(app, engine, account);
    });
    if (!switched) co_return co_await signed_in_now(app, engine, std::move(account), watch, true);
    const auto rows = co_await refresh_engines(app, gate::Pass::account(engine, account, true));
    watch.rebase();
    co_return account_reads_yes(rows, engine, account);
}

}  // namespace corvane::agents::login
