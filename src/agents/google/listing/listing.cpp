/*
 * Checks an archive's listing and its unpacked tree, and runs the external program that works on
 * the archive. run_tar blocks until its child has closed its output and exited, and what it
 * collects is plain text of the kind check_listing splits into lines. The three functions share no
 * state, so a caller decides their order and what a refusal or a non-zero status means.
 */
#include "agents/google/listing/listing.h"

#include "rt/blocking_call.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvane::agents::google {

std::optional<std::string> check_listing(std::string_view listing) {
    bool any = false;
    while (!listing.empty()) {
        const auto end = listing.find('\n');
        auto line = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                                 line.back() == '\v' || line.back() == '\f'))
            line.remove_suffix(1);
        if (line.empty()) continue;
        any = true;
        if (line.front() == '/' || line.front() == '\\') return std::string{"extension_unavailable"};
        // After a trailing "/", as in "dir/", the position equals the line's size; substr accepts
        // that and gives an empty part, and the missing separator ends the loop.
        std::size_t at = 0;
        while (at <= line.size()) {
            const auto next = line.find_first_of("/\\", at);
            const auto part = line.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
            if (part == "..") return std::string{"extension_unavailable"};
            if (next == std::string_view::npos) break;
            at = next + 1;
        }
    }
    // An archive that lists nothing cannot hold what is looked for.
    if (!any) return std::string{"extension_unavailable"};
    return std::nullopt;
}

bool tree_is_plain(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator it{folder, error};
    if (error) return false;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        // The entry itself is examined, not a link's target: a link that points back up the tree
        // is refused here and cannot make the recursion endless.
        const auto status = it->symlink_status(error);
        if (error) return false;
        if (fs::is_directory(status)) {
            if (!tree_is_plain(it->path())) return false;
        } else if (!fs::is_regular_file(status)) {
            return false;
        }
    }
    return true;
}

std::expected<TarRun, std::error_code> run_tar(std::string_view program_name, const std::vector<std::string>& args,
                                               bool collect) {
    rt::note_blocking("tar run");
    std::string program{program_name};
    // posix_spawnp wants mutable char pointers, so the arguments are copied. argv points into
    // these strings, which must stay unchanged and alive until the spawn returns.
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on
    // descriptor 1 does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(std::error_code{errno, std::generic_category()});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (collect)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 means a new group numbered by the child's own pid, so a signal sent to this
    // program's group, such as a terminal's interrupt, does not reach the child.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[1]);
    TarRun run;
    // The parent's write end is closed by now; were it still open, read would never report the
    // end. Without collecting, no writer is left once the child has started its program, and the
    // loop ends with empty output.
    if (spawned == 0) {
        char buffer[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            run.output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe_fds[0]);
    // posix_spawnp returns its error number instead of setting errno, so the closes above cannot
    // overwrite it.
    if (spawned != 0) return std::unexpected(std::error_code{spawned, std::generic_category()});
    // Waiting comes after reading, because a child that fills the pipe blocks until someone drains
    // it and would never exit.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace corvane::agents::google
