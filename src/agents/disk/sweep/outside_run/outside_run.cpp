#include "agents/disk/sweep/outside_run/outside_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "rt/blocking_call.h"
#include "rt/thread_name.h"

extern char** environ;

namespace corvane::agents::outside_run {

namespace {

constexpr auto poll_step = std::chrono::milliseconds{10};

class Pipe {
public:
    Pipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
    [[nodiscard]] int read_end() const { return fds_[0]; }
    [[nodiscard]] int write_end() const { return fds_[1]; }
    void close_read() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        fds_[0] = -1;
    }
    void close_write() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }

private:
    int fds_[2] = {-1, -1};
};

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& added) {
    std::map<std::string, std::string> extra{added.begin(), added.end()};
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        const auto equals = text.find('=');
        if (equals != std::string_view::npos && extra.contains(std::string{text.substr(0, equals)})) continue;
        result.emplace_back(text);
    }
    for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
    return result;
}

std::optional<int> exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

}  // namespace

std::optional<Output> output_within(const Run& run, std::optional<std::chrono::nanoseconds> limit) {
    rt::note_blocking("outside_run::output_within");
    Pipe out;
    if (!out.ok()) return std::nullopt;

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> argv_text{run.program};
    argv_text.insert(argv_text.end(), run.args.begin(), run.args.end());
    std::vector<char*> argv;
    for (auto& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    auto env_text = environment_with(run.env);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int started = ::posix_spawnp(&pid, run.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    out.close_write();
    if (started != 0) return std::nullopt;

    std::string bytes;
    std::thread reader{[&bytes, fd = out.read_end()] {
        rt::name_this_thread("sweep-output");
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                bytes.append(buffer, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
    }};

    const auto deadline = limit ? std::optional{std::chrono::steady_clock::now() + *limit} : std::nullopt;
    int status = 0;
    for (;;) {
        const pid_t waited = ::waitpid(pid, &status, limit ? WNOHANG : 0);
        if (waited == pid) {
            reader.join();
            return Output{.code = exit_code(status), .out = std::move(bytes)};
        }
        const bool failed = waited < 0 && errno != EINTR;
        if (failed || (deadline && std::chrono::steady_clock::now() >= *deadline)) {
            // The reader ends when the pipe closes, which the killed child
            // does; the programs run here leave no children holding it.
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reader.join();
            return std::nullopt;
        }
        if (waited == 0) std::this_thread::sleep_for(poll_step);
    }
}

}  // namespace corvane::agents::outside_run
