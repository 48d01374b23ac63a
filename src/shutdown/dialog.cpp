/*
 * Turns a MessageDialog into a zenity command line, starts it with its standard output on a pipe,
 * and maps the printed text and exit status back to an Answer. show returns once the program has
 * started; a detached thread reads the pipe to its end, collects the child and then calls
 * on_answer.
 */
#include "shutdown/dialog.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "programs/programs.h"
#include "rt/blocking_call.h"
#include "shutdown/thread.h"
#include "sys/fd.h"

extern char** environ;

namespace corvane::shutdown::dialog {

namespace {

using shutdown::detach_thread;

using sys::Fd;

// Owns the action list for posix_spawn. Copying is barred because two owners would destroy the
// same list.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

// Reads until the last write end of the pipe is closed. A read error also ends it, with what has
// arrived so far.
std::string read_all(int fd) {
    std::string out;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return out;
    }
}

// Collects the child so that it does not stay a zombie. The -1 for a failed wait does not count as
// a normal exit, so answer_of takes it as a cancel when nothing was printed.
int wait_for(pid_t pid) {
    int status = 0;
    rt::note_blocking("waitpid");
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

// Each value is joined to its option in one word, so a text that starts with a dash is not read as
// an option. --no-markup has characters such as < and & shown as they are.
std::vector<std::string> arguments(const MessageDialog& dialog) {
    std::vector<std::string> out{
        "--question",
        "--no-markup",
        fmt::format("--title={}", dialog.title),
        fmt::format("--text={}", dialog.text),
        dialog.level == Level::warning ? "--icon-name=dialog-warning" : "--icon-name=dialog-information",
    };
    if (!dialog.buttons.empty()) out.push_back(fmt::format("--ok-label={}", dialog.buttons.front()));
    if (dialog.buttons.size() >= 2) out.push_back(fmt::format("--cancel-label={}", dialog.buttons.back()));
    // With three buttons this adds the one at index 1. Writing i + 1 < size() avoids size() - 1,
    // which would wrap round for an empty list.
    for (std::size_t i = 1; i + 1 < dialog.buttons.size(); ++i)
        out.push_back(fmt::format("--extra-button={}", dialog.buttons[i]));
    if (dialog.parent) out.push_back(fmt::format("--attach={}", *dialog.parent));
    return out;
}

// The printed label is looked at before the status: "Quit Now\n" with status 1 is the custom
// answer "Quit Now", while status 1 with no output is a cancel.
Answer answer_of(const MessageDialog& dialog, int wait_status, const std::string& printed) {
    std::string label = printed;
    while (!label.empty() && (label.back() == '\n' || label.back() == '\r')) label.pop_back();
    // An extra button prints its label and ends with status 1.
    if (!label.empty()) return Answer{Answer::Kind::custom, label};
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        if (dialog.buttons.empty()) return Answer{Answer::Kind::ok, {}};
        return Answer{Answer::Kind::custom, dialog.buttons.front()};
    }
    return Answer{Answer::Kind::cancel, {}};
}

std::optional<std::filesystem::path> find_program(std::string_view path_text) {
    return programs::which_in(path_text, program);
}

std::expected<void, std::string> show(const MessageDialog& dialog, std::function<void(Answer)> on_answer) {
    const auto found = find_program(programs::own_path());
    if (!found) return std::unexpected(fmt::format("{}: {}", program, std::strerror(ENOENT)));
    std::vector<std::string> words = arguments(dialog);
    words.insert(words.begin(), std::string{program});
    std::vector<char*> argv;
    // argv points into the strings of `words`, so that vector must not change from here until the
    // spawn.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    // Both ends close in the child at exec; the copy made by adddup2 lacks the flag and stays as
    // its standard output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    SpawnAttributes attributes;
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    // Group 0 gives the child a process group of its own, so a Ctrl-C in our terminal does not
    // reach it.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, found->c_str(), actions.get(), attributes.get(), argv.data(), environ);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) return std::unexpected(fmt::format("{}: {}", program, std::strerror(spawned)));
    { Fd closing = std::move(write_end); }

    // Detached: the dialog may stay open until the process ends, and nothing
    // waits for the person's answer but this thread.
    detach_thread("quit-dialog", [dialog, pid, read_end = std::make_shared<Fd>(std::move(read_end)), on_answer = std::move(on_answer)] {
        // The end of the pipe can arrive because this process has closed its own write end.
        // Reading comes before waiting, so the child cannot get stuck on a full pipe.
        const std::string printed = read_all(read_end->get());
        const int status = wait_for(pid);
        on_answer(answer_of(dialog, status, printed));
    });
    return {};
}

}  // namespace corvane::shutdown::dialog
