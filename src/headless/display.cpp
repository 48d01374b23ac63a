#include "headless/display.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "durable/durable.h"
#include "headless/bus.h"
#include "log/log.h"
#include "programs/programs.h"
#include "rt/blocking_call.h"
#include "sys/fd.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "web/text.h"

extern char** environ;

namespace corvane::headless::display {

namespace {

constexpr std::string_view log_target = "corvane::headless";
// Xvfb writes a few digits; anything longer is not a display number.
constexpr std::size_t most_number_bytes = 64;
constexpr std::size_t number_chunk = 32;
constexpr std::size_t cookie_bytes = 16;
constexpr std::string_view cookie_prefix = "Xauthority-";

DisplayFailure could_not_start(std::string_view why) {
    return {.exit_status = 1, .message = fmt::format("My Corvane --headless could not start Xvfb: {}", why)};
}

// The server this process started and the cookie file it reads.
struct Running {
    pid_t pid = -1;
    std::filesystem::path authority;
};

// Process-wide, as the display is: start-up starts it, the exit event stops it.
struct Slot {
    std::mutex mutex;
    std::optional<Running> running;  // guarded by mutex
    bool stops_at_exit = false;      // guarded by mutex
};

Slot& slot() {
    static Slot instance;
    return instance;
}

void append_u16(std::string& out, std::size_t value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

// One Xauthority entry that matches any address and display number, so the
// cookie can be written before the server has chosen its number.
std::expected<std::string, std::string> cookie_entry() {
    std::array<unsigned char, cookie_bytes> cookie{};
    if (RAND_bytes(cookie.data(), static_cast<int>(cookie.size())) != 1)
        return std::unexpected(std::string{"no random bytes for its cookie"});
    constexpr std::string_view family_wild = "\xff\xff";
    constexpr std::string_view scheme = "MIT-MAGIC-COOKIE-1";
    std::string entry{family_wild};
    append_u16(entry, 0);  // address
    append_u16(entry, 0);  // display number
    append_u16(entry, scheme.size());
    entry += scheme;
    append_u16(entry, cookie.size());
    entry.append(reinterpret_cast<const char*>(cookie.data()), cookie.size());
    return entry;
}

// A cookie file of this account whose process is gone: a start that died
// took none of its exit paths. A running instance's file stays.
bool stale_cookie(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    if (!name.starts_with(cookie_prefix)) return false;
    const std::string_view digits = std::string_view{name}.substr(cookie_prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
    struct stat info{};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return false;
    return pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
}

void remove_stale_cookies(const std::filesystem::path& folder) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator{folder, error}) {
        std::error_code ignored;
        if (stale_cookie(entry.path())) std::filesystem::remove(entry.path(), ignored);
    }
}

// In the program's private runtime folder, named by this process, so that a
// second start that loses the instance lock neither replaces nor removes
// the running instance's cookie.
std::expected<std::filesystem::path, std::string> write_authority() {
    const std::filesystem::path folder = bus::runtime_dir() / "my-corvane";
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return std::unexpected(error.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::strerror(errno));
    remove_stale_cookies(folder);
    auto entry = cookie_entry();
    if (!entry) return std::unexpected(entry.error());
    auto file = folder / fmt::format("{}{}", cookie_prefix, ::getpid());
    if (auto written = durable::write_atomic(file, *entry, durable::Private::yes); !written)
        return std::unexpected(durable::to_message(written.error()));
    return file;
}

void close_now(sys::Fd& fd) {
    if (fd) ::close(fd.release());
}

[[noreturn]] void child_fails(int report, int error) {
    static_cast<void>(::write(report, &error, sizeof error));
    ::_exit(127);
}

// The server's pid, or the errno of what kept it from starting.
std::expected<pid_t, int> spawn_server(const std::vector<std::string>& args, int number_fd,
                                       const std::optional<std::string>& search_path) {
    std::vector<std::string> words{"Xvfb"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Found before fork: only async-signal-safe calls may run in the child of
    // a process with threads.
    const auto found = programs::which_in(search_path ? *search_path : programs::own_path(), "Xvfb");
    if (!found) return std::unexpected(ENOENT);
    const std::string program = found->string();

    const sys::Fd null{::open("/dev/null", O_RDWR | O_CLOEXEC)};
    if (!null) return std::unexpected(errno);
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
    sys::Fd report_read{report_pipe[0]};
    sys::Fd report_write{report_pipe[1]};
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        ::setpgid(0, 0);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) child_fails(report_write.get(), errno);
        if (::getppid() != parent) ::_exit(1);  // the parent is gone already
        if (::fcntl(number_fd, F_SETFD, 0) != 0) child_fails(report_write.get(), errno);
        for (int stream = 0; stream < 3; ++stream)
            if (::dup2(null.get(), stream) < 0) child_fails(report_write.get(), errno);
        ::execve(program.c_str(), argv.data(), environ);
        child_fails(report_write.get(), errno);
    }
    close_now(report_write);
    int error = 0;
    ssize_t got = -1;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return pid;  // the exec closed the report pipe
    int status = 0;
    rt::note_blocking("waitpid");
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
}

void end_server(pid_t pid) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    rt::note_blocking("waitpid");
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void remove_authority(const std::filesystem::path& file) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

// What Xvfb wrote before its line feed, its end of file or the cap; none
// when a wait timed out or failed.
std::optional<std::string> read_number_text(int fd, std::chrono::milliseconds wait) {
    rt::note_blocking("Xvfb display number read");
    std::string text;
    while (text.find('\n') == std::string::npos && text.size() < most_number_bytes) {
        pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
        int polled = 0;
        do {
            polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
        } while (polled < 0 && errno == EINTR);
        if (polled <= 0) return std::nullopt;
        std::array<char, number_chunk> chunk{};
        const auto want = std::min(chunk.size(), most_number_bytes - text.size());
        const ssize_t got = ::read(fd, chunk.data(), want);
        if (got <= 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// Exits that never reach the exit event (an early return of start-up, a
// std::exit) end the display with its cookie file too.
void stop_at_exit() { linux::stop(); }

std::optional<std::filesystem::path> running_authority() {
    std::lock_guard lock{slot().mutex};
    if (!slot().running) return std::nullopt;
    return slot().running->authority;
}

}  // namespace

std::vector<std::string> xvfb_args(int descriptor, const std::filesystem::path& authority) {
    return {"-displayfd", std::to_string(descriptor), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
            "-auth",      authority.string()};
}

std::optional<std::uint32_t> display_number(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string valid = text::lossy_utf8(line);
    const std::string_view digits = text::trim(valid, text::separator_space);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return number;
}

std::expected<void, DisplayFailure> ensure(StartLimits limits) {
    auto number = linux::start(limits);
    if (!number) return std::unexpected(std::move(number.error()));
    const auto authority = running_authority();
    ::setenv("DISPLAY", fmt::format(":{}", *number).c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Every window, web view and child program finds the cookie here.
    if (authority) ::setenv("XAUTHORITY", authority->c_str(), 1);
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    log::info(log_target, "headless: started a private display, number {}", *number);
    return {};
}

}  // namespace corvane::headless::display

namespace corvane::headless::display::linux {

std::expected<std::uint32_t, DisplayFailure> start(StartLimits limits) {
    int number_pipe[2];
    if (::pipe2(number_pipe, O_CLOEXEC) != 0) return std::unexpected(could_not_start(std::strerror(errno)));
    sys::Fd number_read{number_pipe[0]};
    sys::Fd number_write{number_pipe[1]};
    auto authority = write_authority();
    if (!authority) return std::unexpected(could_not_start(authority.error()));

    auto pid = spawn_server(xvfb_args(number_write.get(), *authority), number_write.get(), limits.path);
    if (!pid) {
        remove_authority(*authority);
        if (pid.error() == ENOENT)
            return std::unexpected(
                DisplayFailure{.exit_status = 78, .message = programs::missing_text("My Corvane --headless", "Xvfb")});
        return std::unexpected(could_not_start(std::strerror(pid.error())));
    }
    close_now(number_write);
    const auto text = read_number_text(number_read.get(), limits.number_wait);
    close_now(number_read);
    if (const auto number = text ? display_number(*text) : std::nullopt) {
        std::lock_guard lock{slot().mutex};
        slot().running = Running{.pid = *pid, .authority = std::move(*authority)};
        // Registered after the slot exists, so it runs before the slot goes.
        if (!std::exchange(slot().stops_at_exit, true)) std::atexit(stop_at_exit);
        return *number;
    }
    end_server(*pid);
    remove_authority(*authority);
    return std::unexpected(
        DisplayFailure{.exit_status = 1, .message = "My Corvane --headless started Xvfb, but it gave no display number"});
}

void stop() {
    std::optional<Running> running;
    {
        std::lock_guard lock{slot().mutex};
        running = std::exchange(slot().running, std::nullopt);
    }
    if (!running) return;
    end_server(running->pid);
    remove_authority(running->authority);
}

}  // namespace corvane::headless::display::linux
