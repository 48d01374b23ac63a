#include "agents/connection/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "rt/blocking_call.h"
#include "rt/clock.h"
#include "rt/thread_name.h"
#include "rt/timeout.h"

extern char** environ;

namespace corvane::agents::process {

namespace asio = boost::asio;

namespace {

// glibc 2.36 lacks the idtype for waiting on a pidfd.
constexpr auto p_pidfd = static_cast<idtype_t>(3);

// glibc 2.36 declares the pidfd calls without C linkage; the system calls
// are used directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

rt::SystemClock& system_clock() {
    static rt::SystemClock clock;
    return clock;
}

// Lock-free so the fatal path can read it from a terminate handler while
// another thread is anywhere at all. Far more slots than groups ever run at
// once; a group that finds none is not recorded.
constexpr std::size_t record_slots = 4096;
std::array<std::atomic<pid_t>, record_slots> recorded{};

void record_group(pid_t group) {
    for (auto& slot : recorded) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) return;
    }
}

void unrecord_group(pid_t group) {
    for (auto& slot : recorded) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

std::shared_ptr<const platform::Tree> recorded_tree(pid_t group) {
    record_group(group);
    return std::shared_ptr<const platform::Tree>{new platform::Tree{group}, [](const platform::Tree* tree) {
                                                     unrecord_group(tree->group());
                                                     delete tree;
                                                 }};
}

std::optional<ExitStatus> status_of(const siginfo_t& info) {
    if (info.si_pid == 0) return std::nullopt;
    if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status};
    return ExitStatus{.signal = info.si_status};
}

// Reaps leaders that were killed while nobody waits for them, so none stays
// a zombie. One thread for the whole program, started on first use; it is
// never destroyed, so a handle dropped during exit still finds it.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;
        return *reaper;
    }

    void adopt(int pidfd) {
        {
            std::lock_guard lock{mutex_};
            waiting_.push_back(pidfd);
            // Called from destructors: a thread that cannot start now is
            // tried again by the next adoption.
            try {
                if (!thread_.joinable()) thread_ = std::thread{[this] {
                    rt::name_this_thread("child-reaper");
                    run();
                }};
            } catch (const std::system_error&) {
            }
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }

private:
    Reaper() : wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)} {}

    void run() {
        for (;;) {
            std::vector<pollfd> watched{{.fd = wake_, .events = POLLIN, .revents = 0}};
            {
                std::lock_guard lock{mutex_};
                for (int fd : waiting_) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
            }
            rt::note_blocking("poll");
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            std::uint64_t drained = 0;
            [[maybe_unused]] const auto read = ::read(wake_, &drained, sizeof drained);
            std::vector<int> done;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                siginfo_t info{};
                const int waited = ::waitid(p_pidfd, static_cast<id_t>(watched[i].fd), &info, WEXITED | WNOHANG);
                if (waited != 0 || info.si_pid != 0) done.push_back(watched[i].fd);
            }
            if (done.empty()) continue;
            std::lock_guard lock{mutex_};
            for (int fd : done) {
                std::erase(waiting_, fd);
                ::close(fd);
            }
        }
    }

    std::mutex mutex_;
    std::vector<int> waiting_;  // guarded by mutex_
    std::thread thread_;        // guarded by mutex_
    const int wake_;
};

std::optional<std::string> env_value(const Command& command, std::string_view name) {
    for (auto it = command.env.rbegin(); it != command.env.rend(); ++it)
        if (it->first == name) return it->second;
    if (command.clear_env) return std::nullopt;
    if (const char* value = std::getenv(std::string{name}.c_str())) return std::string{value};
    return std::nullopt;
}

std::vector<std::string> environment_of(const Command& command) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!command.clear_env) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text{*entry};
            const auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            pairs.emplace_back(std::string{text.substr(0, equals)}, std::string{text.substr(equals + 1)});
        }
    }
    for (const auto& [name, value] : command.env) {
        auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == name; });
        if (same != pairs.end()) {
            same->second = value;
        } else {
            pairs.emplace_back(name, value);
        }
    }
    std::vector<std::string> entries;
    entries.reserve(pairs.size());
    for (auto& [name, value] : pairs) entries.push_back(name + "=" + value);
    return entries;
}

// The executable for `program`, searched as execvp would on the child's own
// PATH; an errno when there is none.
std::expected<std::string, int> resolve(const Command& command) {
    if (command.program.empty()) return std::unexpected(ENOENT);
    if (command.program.find('/') != std::string::npos) return command.program;
    const std::string path = env_value(command, "PATH").value_or("/bin:/usr/bin");
    int failure = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find(':', start), path.size());
        const std::string folder = end == start ? std::string{"."} : path.substr(start, end - start);
        const std::string candidate = folder + "/" + command.program;
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            failure = EACCES;
        }
        start = end + 1;
    }
    return std::unexpected(failure);
}

struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string spawn_failure(int error_number) { return "spawn the child: " + os_error(error_number); }

// What the forked child needs, prepared before the fork: between fork and
// exec the child makes only async-signal-safe calls.
struct ForkPlan {
    const char* executable = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* terminal = nullptr;
    const char* cwd = nullptr;
    std::array<int, 3> piped{-1, -1, -1};  // the child's end per stream
    std::array<bool, 3> null{};
    std::array<char, 16> score{};
    std::size_t score_length = 0;
    int report = -1;  // close-on-exec; an exec that fails writes its errno here
};

[[noreturn]] void run_child(const ForkPlan& plan) {
    if (plan.terminal != nullptr) {
        ::setsid();
        const int tty = ::open(plan.terminal, O_RDWR);
        if (tty >= 0) {
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            if (tty > 2) ::close(tty);
        }
    } else {
        ::setpgid(0, 0);
        for (int stream = 0; stream < 3; ++stream) {
            if (plan.piped[stream] >= 0) {
                ::dup2(plan.piped[stream], stream);
            } else if (plan.null[stream]) {
                const int fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
                if (fd >= 0 && fd != stream) {
                    ::dup2(fd, stream);
                    ::close(fd);
                }
            }
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction preset{};
    preset.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &preset, nullptr);
    int failure = 0;
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failure = errno;
    if (failure == 0) {
        const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (score >= 0) {
            [[maybe_unused]] const auto written = ::write(score, plan.score.data(), plan.score_length);
            ::close(score);
        }
        // Everything from 3 up closes at exec, the report pipe with it.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(plan.executable, plan.argv, plan.envp);
        failure = errno;
    }
    [[maybe_unused]] const auto reported = ::write(plan.report, &failure, sizeof failure);
    ::_exit(127);
}

// posix_spawn has no step of ours between fork and exec, so a command with
// an out-of-memory score is started by hand, with the same set-up.
std::expected<pid_t, int> fork_exec(ForkPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd reading{report[0]};
    UniqueFd writing{report[1]};
    plan.report = writing.get();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) run_child(plan);
    if (plan.terminal == nullptr) ::setpgid(pid, pid);  // either side may win; both set the same group
    writing = UniqueFd{};
    int failure = 0;
    ssize_t got = 0;
    do {
        got = ::read(reading.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        rt::note_blocking("waitpid");
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(failure);
    }
    return pid;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {
// SIGPIPE would end the program; it is held off on this thread for the
// write, and the one the write raised is taken back.
class PipeSignalHold {
public:
    PipeSignalHold() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeSignalHold() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

    void take_raised() {
        if (was_pending_) return;
        const timespec none{};
        sigtimedwait(&pipe_, nullptr, &none);
    }

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};
}  // namespace

std::expected<std::size_t, int> write_to_pipe(int fd, std::string_view bytes) {
    PipeSignalHold hold;
    for (;;) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) return static_cast<std::size_t>(written);
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EPIPE) hold.take_raised();
        return std::unexpected(error);
    }
}

std::string os_error(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

// ---- groups

std::expected<bool, std::string> platform::Tree::is_alive() const {
    if (::kill(-group_, 0) == 0) return true;
    const int error = errno;
    if (error == EPERM) return true;
    if (error == ESRCH) return false;
    return std::unexpected("query child process group: " + os_error(error));
}

std::expected<void, std::string> platform::Tree::terminate() const {
    if (::killpg(group_, SIGKILL) == 0) return {};
    const int error = errno;
    if (error == ESRCH) return {};
    return std::unexpected("terminate child process group: " + os_error(error));
}

asio::awaitable<std::expected<void, std::string>> ProcessTree::wait_empty(std::chrono::nanoseconds bound,
                                                                          rt::Clock& clock) const {
    const auto deadline = clock.monotonic_now() + bound;
    for (;;) {
        auto alive = tree_->is_alive();
        if (!alive) co_return std::unexpected(alive.error());
        if (!*alive) co_return std::expected<void, std::string>{};
        const auto left = deadline - clock.monotonic_now();
        if (left <= std::chrono::nanoseconds::zero())
            co_return std::unexpected(std::string{"process tree did not exit within the cleanup budget"});
        co_await clock.sleep(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10)));
    }
}

asio::awaitable<std::expected<void, std::string>> ProcessTree::wait_empty(std::chrono::nanoseconds bound) const {
    co_return co_await wait_empty(bound, system_clock());
}

// ---- the leader

struct OwnedChild::Leader {
    pid_t pid = -1;
    int pidfd = -1;
    std::array<std::optional<UniqueFd>, 3> pipes;
    std::mutex mutex;
    std::optional<ExitStatus> status;  // guarded by mutex; set once reaped
    bool reaped = false;               // guarded by mutex

    ~Leader() {
        if (pidfd >= 0) ::close(pidfd);
    }

    std::expected<std::optional<ExitStatus>, std::string> try_reap() {
        std::lock_guard lock{mutex};
        if (reaped) return status;
        siginfo_t info{};
        if (::waitid(p_pidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
            return std::unexpected("reap child: " + os_error(errno));
        status = status_of(info);
        reaped = status.has_value();
        return status;
    }
};

OwnedChild::OwnedChild(std::unique_ptr<Leader> leader, ProcessTree tree)
    : leader_{std::move(leader)}, tree_{std::move(tree)} {}

OwnedChild::OwnedChild(OwnedChild&& other) noexcept = default;

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
        OwnedChild dropped{std::move(*this)};
        leader_ = std::move(other.leader_);
        tree_ = std::move(other.tree_);
        skip_attach_ = other.skip_attach_;
    }
    return *this;
}

OwnedChild::~OwnedChild() {
    if (!leader_) return;
    [[maybe_unused]] auto killed = tree_.terminate();
    [[maybe_unused]] auto leader_killed = kill();
    auto reaped = leader_->try_reap();
    if (reaped && !*reaped) {
        // Still dying: the reaper collects it, and owns the pidfd from now.
        Reaper::instance().adopt(std::exchange(leader_->pidfd, -1));
    }
}

pid_t OwnedChild::id() const { return leader_ ? leader_->pid : -1; }

std::optional<UniqueFd> OwnedChild::take_stdin() { return leader_ ? std::exchange(leader_->pipes[0], std::nullopt) : std::nullopt; }
std::optional<UniqueFd> OwnedChild::take_stdout() { return leader_ ? std::exchange(leader_->pipes[1], std::nullopt) : std::nullopt; }
std::optional<UniqueFd> OwnedChild::take_stderr() { return leader_ ? std::exchange(leader_->pipes[2], std::nullopt) : std::nullopt; }

std::expected<void, std::string> OwnedChild::kill() {
    if (!leader_) return {};
    std::lock_guard lock{leader_->mutex};
    // Through the pidfd: the signal can only reach our own child, even if
    // its id were already taken by another process.
    if (leader_->reaped || signal_pidfd(leader_->pidfd, SIGKILL) == 0) return {};
    const int error = errno;
    if (error == ESRCH) return {};
    return std::unexpected("kill child: " + os_error(error));
}

std::expected<std::optional<ExitStatus>, std::string> OwnedChild::try_wait() {
    if (!leader_) return std::unexpected(std::string{"reap child: no child"});
    return leader_->try_reap();
}

namespace {
asio::awaitable<void> readable(int pidfd) {
    const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return;
    asio::posix::stream_descriptor watched{co_await asio::this_coro::executor, copy};
    co_await watched.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}
}  // namespace

asio::awaitable<std::expected<ExitStatus, std::string>> OwnedChild::wait_bounded(std::chrono::nanoseconds bound,
                                                                                 rt::Clock& clock) {
    if (!leader_) co_return std::unexpected(std::string{"reap child: no child"});
    const auto deadline = clock.monotonic_now() + bound;
    for (;;) {
        auto reaped = leader_->try_reap();
        if (!reaped) co_return std::unexpected(reaped.error());
        if (*reaped) co_return **reaped;
        const auto left = deadline - clock.monotonic_now();
        if (left <= std::chrono::nanoseconds::zero())
            co_return std::unexpected(std::string{"child did not exit within the cleanup budget"});
        auto woke = co_await rt::timeout(clock, left, readable(leader_->pidfd));
        if (!woke) co_return std::unexpected(std::string{"child did not exit within the cleanup budget"});
    }
}

asio::awaitable<std::expected<ExitStatus, std::string>> OwnedChild::wait_bounded(std::chrono::nanoseconds bound) {
    co_return co_await wait_bounded(bound, system_clock());
}

// ---- spawning

std::expected<OwnedChild, std::string> platform::spawn(Command& command) {
    command.process_group = 0;
    auto executable = resolve(command);
    if (!executable) return std::unexpected(spawn_failure(executable.error()));

    SpawnSetup setup;
    // Parent ends close-on-exec and the rest closed from 3 up in the child:
    // it gets its three streams and nothing else of this program.
    std::array<UniqueFd, 3> child_ends;
    std::array<std::optional<UniqueFd>, 3> parent_ends;
    const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
    if (command.terminal) {
        // Opened after setsid (which posix_spawn does before the file
        // actions), so it becomes the new session's controlling terminal.
        posix_spawn_file_actions_addopen(&setup.actions, 0, command.terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    }
    for (int stream = 0; stream < 3 && !command.terminal; ++stream) {
        if (modes[stream] == Stdio::piped) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_failure(errno));
            const bool child_reads = stream == 0;
            child_ends[stream] = UniqueFd{child_reads ? fds[0] : fds[1]};
            parent_ends[stream] = UniqueFd{child_reads ? fds[1] : fds[0]};
            posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
        } else if (modes[stream] == Stdio::null) {
            posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd->c_str());

    // The child starts with no blocked signals and SIGPIPE at its default,
    // whatever the spawning thread had.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setpgroup(&setup.attributes, *command.process_group);
    // A new session also makes the child the leader of a new group.
    const short group_flag = command.terminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attributes,
                             static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<std::string> argument_texts;
    argument_texts.push_back(command.program);
    argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    auto environment = environment_of(command);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    if (command.oom_score_adj) {
        ForkPlan plan{.executable = executable->c_str(),
                      .argv = argv.data(),
                      .envp = envp.data(),
                      .terminal = command.terminal ? command.terminal->c_str() : nullptr,
                      .cwd = command.cwd ? command.cwd->c_str() : nullptr};
        for (int stream = 0; stream < 3; ++stream) {
            plan.piped[stream] = child_ends[stream] ? child_ends[stream].get() : -1;
            plan.null[stream] = modes[stream] == Stdio::null;
        }
        const auto text = fmt::format_to_n(plan.score.data(), plan.score.size(), "{}", *command.oom_score_adj);
        plan.score_length = static_cast<std::size_t>(text.out - plan.score.data());
        auto forked = fork_exec(plan);
        if (!forked) return std::unexpected(spawn_failure(forked.error()));
        pid = *forked;
    } else {
        const int started =
            ::posix_spawn(&pid, executable->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
        if (started != 0) return std::unexpected(spawn_failure(started));
    }

    const int pidfd = open_pidfd(pid);
    if (pidfd < 0) {
        const int error = errno;
        if (error == ESRCH) return std::unexpected(std::string{"child exited before it could be observed"});
        // Without a pidfd the child cannot be watched; stop it rather than
        // leave it running unowned.
        ::killpg(pid, SIGKILL);
        rt::note_blocking("waitpid");
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(spawn_failure(error));
    }

    auto leader = std::make_unique<OwnedChild::Leader>();
    leader->pid = pid;
    leader->pidfd = pidfd;
    leader->pipes = std::move(parent_ends);
    return OwnedChild{std::move(leader), ProcessTree{recorded_tree(pid)}};
}

std::expected<Terminal, std::string> open_terminal(unsigned short rows, unsigned short columns) {
    int primary = -1;
    int secondary = -1;
    winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&primary, &secondary, nullptr, nullptr, &size) != 0) return std::unexpected(os_error(errno));
    Terminal terminal{.primary = UniqueFd{primary}, .secondary = UniqueFd{secondary}, .secondary_path = {}};
    for (int fd : {primary, secondary})
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    char name[128] = {};
    if (::ptsname_r(primary, name, sizeof name) != 0) return std::unexpected(os_error(errno));
    terminal.secondary_path = name;
    return terminal;
}

// ---- the record and the fatal path

std::size_t kill_recorded_groups() noexcept {
    std::size_t signalled = 0;
    for (const auto& slot : recorded) {
        const pid_t group = slot.load();
        if (group > 0 && ::kill(-group, SIGKILL) == 0) ++signalled;
    }
    return signalled;
}

std::vector<pid_t> recorded_groups() {
    std::vector<pid_t> groups;
    for (const auto& slot : recorded) {
        const pid_t group = slot.load();
        if (group > 0) groups.push_back(group);
    }
    return groups;
}

namespace {
std::atomic<std::terminate_handler> previous_terminate{nullptr};
std::once_flag fatal_installed;

[[noreturn]] void fatal_terminate() {
    kill_recorded_groups();
    if (auto previous = previous_terminate.load()) previous();
    std::abort();
}
}  // namespace

void install_fatal_handler() {
    std::call_once(fatal_installed, [] { previous_terminate.store(std::set_terminate(fatal_terminate)); });
}

}  // namespace corvane::agents::process
