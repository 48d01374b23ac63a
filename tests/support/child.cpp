/*
 * Runs a program as a child in its own process group and exchanges bytes with it under time
 * limits. The constructor prepares signals, streams, environment and arguments and then spawns;
 * afterwards the parent holds only its own pipe ends. Reading goes through fill(), which moves
 * stdout into a buffer that read_line() cuts into lines, while wait() reaps the child and
 * remembers its status. Destruction closes the pipes, kills the group and reaps the leader if that
 * has not happened yet. run() builds on the same class to feed a program, collect both output
 * streams and return its exit code.
 */
#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/core.h"

extern char** environ;

namespace corvane::support {

namespace {

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno.
[[noreturn]] void fail(const std::string& what, int error_number) {
    throw std::runtime_error(what + ": " + std::strerror(error_number));
}

// -1 marks an end that is not open. Streams that are not piped keep it, so the cleanup code can
// treat every mode alike.
struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe() {
    int fds[2];
    // Close-on-exec so only the ends dup2'd onto 0/1/2 reach the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2", errno);
    return {fds[0], fds[1]};
}

// Resets the descriptor to -1, so closing twice does nothing and cannot hit a number that has
// since been reused.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever". A deadline passed 20
// ms ago gives 0, which still picks up data that is ready.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Spawn attributes and file actions freed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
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

}  // namespace

ChildEnvironment ChildEnvironment::inherited() {
    ChildEnvironment environment;
    // Splits at the first '=', so "A=b=c" becomes the name "A" with the value "b=c". Entries
    // without '=' are dropped, and of two entries with the same name the later one wins.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text{*entry};
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        environment.values_[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    return environment;
}

ChildEnvironment& ChildEnvironment::set(const std::string& name, std::string value) {
    values_[name] = std::move(value);
    return *this;
}

ChildEnvironment& ChildEnvironment::remove(const std::string& name) {
    values_.erase(name);
    return *this;
}

// An empty prefix matches every name and so clears the whole environment.
ChildEnvironment& ChildEnvironment::remove_prefixed(std::string_view prefix) {
    std::erase_if(values_, [prefix](const auto& entry) { return entry.first.starts_with(prefix); });
    return *this;
}

std::vector<std::string> ChildEnvironment::entries() const {
    std::vector<std::string> out;
    out.reserve(values_.size());
    for (const auto& [name, value] : values_) out.push_back(name + "=" + value);
    return out;
}

std::optional<std::string> ChildEnvironment::get(const std::string& name) const {
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

// If this throws, the destructor does not run, so each failure path after a descriptor has been
// opened must close it here.
Child::Child(const ChildOptions& options) {
    if (options.argv.empty()) throw std::invalid_argument("Child: empty argv");
    SpawnSetup setup;

    // The child starts with default signal handling whatever the test runner
    // blocked or ignored, and leads a new process group.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Group 0 means a new group whose id equals the child's pid. This is what lets the class
    // signal the whole group with kill(-pid_).
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // Without these flags posix_spawn ignores the mask, default set and group stored above.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    Pipe in;
    Pipe out;
    Pipe err;
    int stderr_file_fd = -1;
    auto close_all = [&] {
        close_fd(in.read);
        close_fd(in.write);
        close_fd(out.read);
        close_fd(out.write);
        close_fd(err.read);
        close_fd(err.write);
        close_fd(stderr_file_fd);
    };

    // Records how one standard stream of the child is set up; nothing takes effect until the
    // spawn. Only pipe mode fills in the Pipe, and dup2 gives the child a copy without
    // close-on-exec while the originals vanish at exec.
    auto attach = [&](ChildStream mode, int target, Pipe& pipe, bool child_reads) {
        switch (mode) {
            case ChildStream::inherit:
                break;
            case ChildStream::null:
                posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
                break;
            case ChildStream::pipe:
                pipe = make_pipe();
                posix_spawn_file_actions_adddup2(&setup.actions, child_reads ? pipe.read : pipe.write, target);
                break;
        }
    };
    try {
        attach(options.stdin_mode, STDIN_FILENO, in, true);
        attach(options.stdout_mode, STDOUT_FILENO, out, false);
        // A stderr file takes precedence over stderr_mode. It is opened here in the parent, so a
        // relative path is resolved against the parent's directory and not working_dir. O_APPEND
        // keeps what the file already holds.
        if (options.stderr_file) {
            stderr_file_fd = ::open(options.stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (stderr_file_fd < 0) fail("open " + options.stderr_file->string(), errno);
            posix_spawn_file_actions_adddup2(&setup.actions, stderr_file_fd, STDERR_FILENO);
        } else {
            attach(options.stderr_mode, STDERR_FILENO, err, false);
        }
    } catch (...) {
        close_all();
        throw;
    }
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());

    // envp and argv point into these strings, so the vectors must stay alive and unchanged until
    // the spawn returns. Both pointer arrays end in a null pointer, as exec requires.
    std::vector<std::string> environment = options.environment.entries();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> arguments = options.argv;
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // A name without a slash, such as "dbus-daemon", is looked up on PATH; anything with a slash
    // is used as a path.
    const bool search = options.argv.front().find('/') == std::string::npos;
    const int spawned = search ? ::posix_spawnp(&pid_, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data())
                               : ::posix_spawn(&pid_, argv[0], &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (spawned != 0) {
        close_all();
        fail("posix_spawn " + options.argv.front(), spawned);
    }
    // The parent must drop the child's ends. If it kept the write end of stdout, end of file would
    // never arrive, and if it kept the read end of stdin, writing to a dead child would not fail.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    close_fd(stderr_file_fd);
    stdin_fd_ = in.write;
    stdout_fd_ = out.read;
    stderr_fd_ = err.read;
}

Child::~Child() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
    // The group may outlive its leader (a daemon's helpers), so kill it even
    // when the leader has been reaped.
    ::kill(-pid_, SIGKILL);
    // Once wait() has stored a status the pid is no longer ours to wait for. Otherwise the
    // blocking wait is short, as SIGKILL has just been sent.
    if (!status_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool Child::write(std::string_view bytes) {
    if (stdin_fd_ < 0) return false;
    // Block SIGPIPE on this thread for the write and swallow the one it
    // raises, so a child that closed its stdin fails the write instead of
    // killing the test binary.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else and must not be swallowed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    bool written = true;
    while (!bytes.empty()) {
        const ssize_t count = ::write(stdin_fd_, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            written = false;
            break;
        }
        // write() may accept only part of the data, so the loop carries on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    if (!written && !was_pending) {
        // With a zero timeout this returns at once when no SIGPIPE is pending, as after a failure
        // other than EPIPE. It has to run before the old mask returns, or the signal would be
        // delivered then.
        const timespec zero{};
        while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void Child::close_stdin() { close_fd(stdin_fd_); }

// Does one round of poll and read. True means "look again", even after an interruption that added
// no bytes; false means time-out, failure or end of stream. Only the read branch sets
// stdout_ended_, so callers can tell an ended stream from a time-out.
bool Child::fill(std::chrono::steady_clock::time_point deadline) {
    if (stdout_fd_ < 0 || stdout_ended_) return false;
    pollfd ready{.fd = stdout_fd_, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, remaining_ms(deadline));
    if (polled < 0 && errno == EINTR) return true;
    if (polled <= 0) return false;
    char chunk[65536];
    const ssize_t count = ::read(stdout_fd_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) return true;
    if (count <= 0) {
        stdout_ended_ = true;
        return false;
    }
    stdout_buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The buffer is searched before any reading, so lines that arrived together are served one
        // by one, even after the child has ended. With "a\nbc" buffered, the call returns "a" and
        // keeps "bc"; if the stream ends there, that unterminated rest is never returned as a
        // line.
        if (const auto end = stdout_buffer_.find('\n'); end != std::string::npos) {
            std::string line = stdout_buffer_.substr(0, end);
            stdout_buffer_.erase(0, end + 1);
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

bool Child::wait_stdout_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Output read while waiting stays in the buffer for later read_line() calls.
    while (fill(deadline)) {
    }
    return stdout_ended_;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    // A child can be reaped only once, so the stored status answers later calls.
    if (status_) return status_;
    const bool ended = wait_until(
        [this] {
            int status = 0;
            // WNOHANG keeps each check from blocking, which leaves the time limit to wait_until.
            const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
            if (reaped == pid_) status_ = status;
            return status_.has_value();
        },
        limit);
    if (!ended) return std::nullopt;
    return status_;
}

// Only sends the signal; the child stays a zombie until wait() or the destructor reaps it.
void Child::kill_group() { ::kill(-pid_, SIGKILL); }

RunResult run(ChildOptions options, std::string_view input, std::chrono::milliseconds limit) {
    // Empty input gives the child /dev/null, so it reads end of file at once. The caller's own
    // stream modes and stderr file are overridden because both outputs are captured.
    options.stdin_mode = input.empty() ? ChildStream::null : ChildStream::pipe;
    options.stdout_mode = ChildStream::pipe;
    options.stderr_mode = ChildStream::pipe;
    options.stderr_file.reset();
    Child child{options};
    if (!input.empty()) (void)child.write(input);
    // Closing stdin tells the child that the input is complete; a program that reads to the end
    // would otherwise keep waiting.
    child.close_stdin();

    const auto deadline = std::chrono::steady_clock::now() + limit;
    RunResult result;
    std::string* sinks[] = {&result.out, &result.err};
    pollfd streams[] = {{.fd = child.stdout_fd_, .events = POLLIN, .revents = 0},
                        {.fd = child.stderr_fd_, .events = POLLIN, .revents = 0}};
    bool timed_out = false;
    // Both streams are polled together so that a child filling one pipe is not stuck while the
    // other is being read. The loop ends when both have closed, which may be later than the
    // child's exit if a process it started still holds them.
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const int polled = ::poll(streams, 2, remaining_ms(deadline));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) {
            timed_out = true;
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            // Any event leads to a read, including a hang-up without data, which then returns 0
            // and retires the stream.
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char chunk[65536];
            const ssize_t count = ::read(streams[i].fd, chunk, sizeof chunk);
            if (count > 0) {
                sinks[i]->append(chunk, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                streams[i].fd = -1;  // poll skips negative descriptors; the Child closes them
            }
        }
    }
    if (timed_out) {
        // The output collected so far is still returned, but exit_code keeps its initial value.
        child.kill_group();
        (void)child.wait(std::chrono::seconds(10));
        return result;
    }
    // Closed outputs do not mean that the child has exited yet, so it gets one second beyond
    // whatever is left of the limit.
    const auto status = child.wait(std::chrono::milliseconds(remaining_ms(deadline)) + std::chrono::seconds(1));
    if (!status) {
        child.kill_group();
        (void)child.wait(std::chrono::seconds(10));
        return result;
    }
    // A child ended by a signal has no exit code, so the field keeps its initial value in that
    // case as well.
    if (WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    return result;
}

}  // namespace corvane::support
