/*
 * Starts a command as the leader of its own process group or session and returns the handle that
 * owns it. `spawn` resolves the executable and lays out streams, arguments and environment, then
 * takes one of two routes: posix_spawn, or `fork_exec` with `run_child` when an out-of-memory
 * score is set. Both routes must set the child up alike, so a change to the spawn actions or
 * attributes needs its twin in `run_child`. Both borrow raw pointers and descriptor numbers from
 * `spawn`'s frame, which must stay intact until the start has returned.
 */
#include "agents/connection/process/platform/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/connection/process/leader.h"
#include "agents/connection/process/process.h"
#include "rt/blocking_call.h"

// This program's own environment, the base for a command that does not clear it.
extern char** environ;

namespace corvane::agents::process::platform {

namespace {

// glibc 2.36 declares the pidfd calls without C linkage; the system call is
// used directly.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Searches from the back so that the last of several equal names wins, as in `environment_of`:
// with A=1 then A=2 the value is 2. The program's own environment is asked only if the command
// keeps it.
std::optional<std::string> env_value(const Command& command, std::string_view name) {
    for (auto it = command.env.rbegin(); it != command.env.rend(); ++it)
        if (it->first == name) return it->second;
    if (command.clear_env) return std::nullopt;
    if (const char* value = std::getenv(std::string{name}.c_str())) return std::string{value};
    return std::nullopt;
}

// Starts from the inherited variables, if kept, and lets the command's entries overwrite them in
// order, so a name set by the command is not added twice.
std::vector<std::string> environment_of(const Command& command) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!command.clear_env) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text{*entry};
            const auto equals = text.find('=');
            // An entry without "=" is dropped. The split is at the first one, so "A=b=c" is the
            // name "A" with the value "b=c".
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
    // A name with a slash skips the search and is not checked here; a bad one fails at exec. A
    // relative one is looked up after the child has changed folder.
    if (command.program.find('/') != std::string::npos) return command.program;
    const std::string path = env_value(command, "PATH").value_or("/bin:/usr/bin");
    int failure = ENOENT;
    std::size_t start = 0;
    // The "<=" lets an empty last entry count as the current folder: for "/bin:" the second round
    // starts at 5, the length, and tries ".".
    while (start <= path.size()) {
        const auto end = std::min(path.find(':', start), path.size());
        const std::string folder = end == start ? std::string{"."} : path.substr(start, end - start);
        const std::string candidate = folder + "/" + command.program;
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            // A file that may not be executed does not end the search, but if nothing better
            // follows, the error is EACCES rather than ENOENT.
            failure = EACCES;
        }
        start = end + 1;
    }
    return std::unexpected(failure);
}

// Ties the release of both objects to scope, so the early returns in `spawn` free them too.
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
    // The pointers are borrowed from strings and vectors in `spawn`, and the child reads its own
    // copy of that memory after the fork.
    const char* executable = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
    const char* terminal = nullptr;
    const char* cwd = nullptr;
    // A stream with -1 here and false in `null` is left as inherited.
    std::array<int, 3> piped{-1, -1, -1};  // the child's end per stream
    std::array<bool, 3> null{};
    // Holds the score as text, since formatting it after the fork might allocate; "-1000" takes 5
    // of the 16 bytes.
    std::array<char, 16> score{};
    std::size_t score_length = 0;
    int report = -1;  // close-on-exec; an exec that fails writes its errno here
};

// Leaves only through exec or `_exit`, so it never unwinds into the parent's code.
[[noreturn]] void run_child(const ForkPlan& plan) {
    if (plan.terminal != nullptr) {
        ::setsid();
        const int tty = ::open(plan.terminal, O_RDWR);
        if (tty >= 0) {
            ::dup2(tty, 0);
            ::dup2(tty, 1);
            ::dup2(tty, 2);
            // A descriptor of 2 or below is itself one of the three streams and must stay open.
            if (tty > 2) ::close(tty);
        }
    } else {
        ::setpgid(0, 0);
        for (int stream = 0; stream < 3; ++stream) {
            if (plan.piped[stream] >= 0) {
                ::dup2(plan.piped[stream], stream);
            } else if (plan.null[stream]) {
                const int fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
                // When the open landed on the stream's own number, nothing needs copying, and
                // closing it would lose the stream.
                if (fd >= 0 && fd != stream) {
                    ::dup2(fd, stream);
                    ::close(fd);
                }
            }
        }
    }
    // The signal mask and ignored signals pass through exec, so both are reset here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction preset{};
    preset.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &preset, nullptr);
    int failure = 0;
    // A missing folder stops the start: exec is skipped and this errno is reported.
    if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) failure = errno;
    if (failure == 0) {
        // Set before exec so that the program runs under the score from its beginning. A failure
        // here is ignored and the start goes on.
        const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (score >= 0) {
            [[maybe_unused]] const auto written = ::write(score, plan.score.data(), plan.score_length);
            ::close(score);
        }
        // Everything from 3 up closes at exec, the report pipe with it.
        ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(plan.executable, plan.argv, plan.envp);
        // Reached only when exec failed, since a successful one does not return.
        failure = errno;
    }
    // Four bytes in the pipe tell the parent of a failure. `_exit` then skips the exit handlers
    // and stream buffers copied from the parent.
    [[maybe_unused]] const auto reported = ::write(plan.report, &failure, sizeof failure);
    ::_exit(127);
}

// posix_spawn has no step of ours between fork and exec, so a command with
// an out-of-memory score is started by hand, with the same set-up.
std::expected<pid_t, int> fork_exec(ForkPlan& plan) {
    // Close-on-exec makes success visible: a good exec closes the child's end without a byte
    // written.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd reading{report[0]};
    UniqueFd writing{report[1]};
    plan.report = writing.get();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) run_child(plan);
    if (plan.terminal == nullptr) ::setpgid(pid, pid);  // either side may win; both set the same group
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe.
    writing = UniqueFd{};
    int failure = 0;
    ssize_t got = 0;
    do {
        got = ::read(reading.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    // A full errno means the start failed, while 0 bytes mean exec took place.
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // No OwnedChild will exist for this process, so it is reaped here and leaves no zombie.
        rt::note_blocking("waitpid");
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(failure);
    }
    return pid;
}

}  // namespace

std::expected<OwnedChild, std::string> spawn(Command& command) {
    // Overwrites the caller's value. Group 0 means the child's own id, which the group handle made
    // from `pid` at the end relies on.
    command.process_group = 0;
    auto executable = resolve(command);
    if (!executable) return std::unexpected(spawn_failure(executable.error()));

    SpawnSetup setup;
    // Parent ends close-on-exec and the rest closed from 3 up in the child:
    // it gets its three streams and nothing else of this program.
    std::array<UniqueFd, 3> child_ends;
    // An entry stays empty when its stream is not piped.
    std::array<std::optional<UniqueFd>, 3> parent_ends;
    const std::array<Stdio, 3> modes{command.stdin_mode, command.stdout_mode, command.stderr_mode};
    if (command.terminal) {
        // Opened after setsid (which posix_spawn does before the file
        // actions), so it becomes the new session's controlling terminal.
        posix_spawn_file_actions_addopen(&setup.actions, 0, command.terminal->c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    }
    // With a terminal all three streams are already set, so no pipes are made and the modes are
    // not used.
    for (int stream = 0; stream < 3 && !command.terminal; ++stream) {
        if (modes[stream] == Stdio::piped) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_failure(errno));
            const bool child_reads = stream == 0;
            // The child reads stream 0 and writes the others, so it gets fds[0] for stdin and
            // fds[1] for stdout and stderr.
            child_ends[stream] = UniqueFd{child_reads ? fds[0] : fds[1]};
            parent_ends[stream] = UniqueFd{child_reads ? fds[1] : fds[0]};
            // The copy made by dup2 is not close-on-exec, so it survives although the pipe itself
            // was opened that way.
            posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
        } else if (modes[stream] == Stdio::null) {
            posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }
    // Actions run in the order they were added, so this must follow the copies; earlier it would
    // close the pipe ends they are made from.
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
    // Takes effect only with the group flag, so it does nothing for a command with a terminal.
    posix_spawnattr_setpgroup(&setup.attributes, *command.process_group);
    // A new session also makes the child the leader of a new group.
    const short group_flag = command.terminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    // Each attribute set above is ignored unless its flag is named here.
    posix_spawnattr_setflags(&setup.attributes,
                             static_cast<short>(group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<std::string> argument_texts;
    // The program sees its name as the caller gave it, not the path found in the search.
    argument_texts.push_back(command.program);
    argument_texts.insert(argument_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the list is complete, since a later insertion could move the
    // strings.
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
        // The text has no closing zero, so its length has to travel with it.
        plan.score_length = static_cast<std::size_t>(text.out - plan.score.data());
        auto forked = fork_exec(plan);
        if (!forked) return std::unexpected(spawn_failure(forked.error()));
        pid = *forked;
    } else {
        // posix_spawn returns its error directly and does not report it through errno.
        const int started =
            ::posix_spawn(&pid, executable->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
        if (started != 0) return std::unexpected(spawn_failure(started));
    }

    // Opened before anyone reaps the child through this handle, so it keeps naming this process
    // even if the number is used again later.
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
    // Only the parent's ends move on. The child's ends close when `spawn` returns, so that reading
    // stdout can reach its end once the child's side is closed.
    leader->pipes = std::move(parent_ends);
    return OwnedChild{std::move(leader), ProcessTree{recorded_tree(pid)}};
}

}  // namespace corvane::agents::process::platform
