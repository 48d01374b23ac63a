#pragma once

// A child process for fixtures: started with posix_spawn as the leader of its
// own process group, with optional pipes on its standard streams. Dropping
// the owner kills the whole group and reaps the child, so a failed test
// cannot leave a daemon or an adapter's children running.
//
// Setup failures throw std::runtime_error: a fixture that cannot start is a
// broken test machine, and GoogleTest reports the message.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::support {

// A whole environment for a child: a copy of this process's environment with
// some names set or removed.
class ChildEnvironment {
public:
    // Starts from this process's environment.
    [[nodiscard]] static ChildEnvironment inherited();

    ChildEnvironment& set(const std::string& name, std::string value);
    ChildEnvironment& remove(const std::string& name);
    // Removes every name that starts with `prefix` (e.g. "GIT_").
    ChildEnvironment& remove_prefixed(std::string_view prefix);

    [[nodiscard]] std::vector<std::string> entries() const;  // NAME=value
    [[nodiscard]] std::optional<std::string> get(const std::string& name) const;

private:
    std::map<std::string, std::string> values_;
};

enum class ChildStream { inherit, pipe, null };

struct ChildOptions {
    std::vector<std::string> argv{};  // argv[0] is looked up on PATH unless it holds a '/'
    ChildEnvironment environment = ChildEnvironment::inherited();
    std::optional<std::filesystem::path> working_dir{};
    ChildStream stdin_mode = ChildStream::null;
    ChildStream stdout_mode = ChildStream::pipe;
    ChildStream stderr_mode = ChildStream::inherit;
    // Appends the child's stderr to this file instead (wins over stderr_mode).
    std::optional<std::filesystem::path> stderr_file{};
};

struct RunResult {
    int exit_code = -1;  // -1 when the child was killed by a signal or the limit
    std::string out;
    std::string err;
    [[nodiscard]] bool ok() const { return exit_code == 0; }
};

// Runs a command to its end, capturing stdout and stderr; `input` goes to its
// stdin. Past `limit` the group is killed and exit_code is -1.
[[nodiscard]] RunResult run(ChildOptions options, std::string_view input = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

class Child {
public:
    explicit Child(const ChildOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Writes all of `bytes` to the child's stdin; false if the child closed it.
    // A closed pipe never raises SIGPIPE in the test process.
    [[nodiscard]] bool write(std::string_view bytes);
    void close_stdin();

    // One line of stdout without its '\n', or nothing if no whole line came
    // within `limit` or the stream ended first.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Whether stdout reached its end (the child closed it) within `limit`.
    [[nodiscard]] bool wait_stdout_closed(std::chrono::milliseconds limit);

    // The exit status (as waitpid's status word) once the child ended within
    // `limit`; nothing while it still runs.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit);
    // SIGKILL to the whole group; the destructor does the same and reaps.
    void kill_group();

private:
    friend RunResult run(ChildOptions, std::string_view, std::chrono::milliseconds);
    [[nodiscard]] bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    std::optional<int> status_;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;  // only run() pipes stderr
    bool stdout_ended_ = false;
    std::string stdout_buffer_;
};

}  // namespace corvane::support
