#pragma once

// Children that lead their own process group. Whatever a child starts stays
// in its group unless it leaves on purpose, so one signal stops an agent and
// everything it launched, and the group's emptiness tells when all of it is
// gone. Nothing started here outlives its handle by accident: dropping an
// OwnedChild kills the group.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/process/os_error.h"
#include "agents/connection/process/platform/platform.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::process {

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_{fd} {}
    UniqueFd(UniqueFd&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class Stdio { inherit, piped, null };

// A prepared command. Callers fill everything but the process group, which
// platform::spawn sets.
struct Command {
    std::string program;  // looked up on the child's PATH unless it holds a '/'
    std::vector<std::string> args{};
    // With `clear_env` the child gets exactly `env`; otherwise `env` is set
    // on top of this program's environment.
    bool clear_env = false;
    std::vector<std::pair<std::string, std::string>> env{};
    std::optional<std::filesystem::path> cwd{};
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    // 0 makes the child the leader of a new group with its own id.
    std::optional<pid_t> process_group{};
    // The secondary side of a pseudo-terminal (its path): the child then
    // leads a new session, and so a new group, whose controlling terminal
    // and three standard streams are that terminal; the modes above are
    // ignored.
    std::optional<std::string> terminal{};
    // Written to the child's oom_score_adj after the fork and before the
    // program starts, so everything it starts inherits it; a write that
    // fails leaves the inherited score and the child starts all the same.
    std::optional<int> oom_score_adj{};
};

// A pseudo-terminal pair: the program keeps the primary side, a child gets
// the secondary side as its terminal.
struct Terminal {
    UniqueFd primary;
    UniqueFd secondary;
    std::string secondary_path;
};

// A terminal of `rows` by `columns` (pixel sizes 0), both sides
// close-on-exec; the error is the system's text.
[[nodiscard]] std::expected<Terminal, std::string> open_terminal(unsigned short rows, unsigned short columns);

// How a child ended.
struct ExitStatus {
    std::optional<int> code{};    // exited with this code
    std::optional<int> signal{};  // or was ended by this signal
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The shared handle of a child's group; copies may outlive the child handle,
// so a connection or a session can still kill and watch the group.
class ProcessTree {
public:
    [[nodiscard]] const platform::Tree& tree() const { return *tree_; }
    [[nodiscard]] pid_t group() const { return tree_->group(); }
    [[nodiscard]] std::expected<bool, std::string> is_alive() const { return tree_->is_alive(); }
    [[nodiscard]] std::expected<void, std::string> terminate() const { return tree_->terminate(); }

    // Checks every 10 ms (the first check at once) until no member is left.
    // An error text when `bound` passes first or a check fails.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> wait_empty(
        std::chrono::nanoseconds bound, rt::Clock& clock) const;
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> wait_empty(
        std::chrono::nanoseconds bound) const;

private:
    friend std::expected<OwnedChild, std::string> platform::spawn(Command&);
    explicit ProcessTree(std::shared_ptr<const platform::Tree> tree) : tree_{std::move(tree)} {}
    std::shared_ptr<const platform::Tree> tree_;
};

// A started child that leads its own process group. Dropping it SIGKILLs the
// group, then the leader (which reaches a leader that left its group); it
// never waits, and a killed leader is reaped in the background.
class OwnedChild {
public:
    OwnedChild(OwnedChild&& other) noexcept;
    OwnedChild& operator=(OwnedChild&& other) noexcept;
    ~OwnedChild();

    [[nodiscard]] pid_t id() const;
    [[nodiscard]] const ProcessTree& tree() const { return tree_; }

    // Each pipe is there only when the command piped it, and can be taken once.
    [[nodiscard]] std::optional<UniqueFd> take_stdin();
    [[nodiscard]] std::optional<UniqueFd> take_stdout();
    [[nodiscard]] std::optional<UniqueFd> take_stderr();

    // Set, a session that opens over this child leaves it out of its
    // resource scope. platform::spawn leaves it unset.
    [[nodiscard]] bool skip_attach() const { return skip_attach_; }
    void set_skip_attach(bool skip) { skip_attach_ = skip; }

    // SIGKILL to the leader alone; nothing once it has been reaped.
    [[nodiscard]] std::expected<void, std::string> kill();
    // The status when the leader has exited (reaping it); none while it runs.
    [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> try_wait();
    // The leader's status once it has exited and been reaped; an error text
    // when `bound` passes first or the wait fails. Use from one task at a time.
    [[nodiscard]] boost::asio::awaitable<std::expected<ExitStatus, std::string>> wait_bounded(
        std::chrono::nanoseconds bound, rt::Clock& clock);
    [[nodiscard]] boost::asio::awaitable<std::expected<ExitStatus, std::string>> wait_bounded(
        std::chrono::nanoseconds bound);

private:
    struct Leader;
    friend std::expected<OwnedChild, std::string> platform::spawn(Command&);
    OwnedChild(std::unique_ptr<Leader> leader, ProcessTree tree);

    std::unique_ptr<Leader> leader_;
    ProcessTree tree_;
    bool skip_attach_ = false;
};

// A replacement for platform::spawn given to the adapter start; it may still
// add to the command. A hook produces its child through platform::spawn or
// keeps its guarantees (the child leads its group; dropping kills it).
using SpawnerFn = std::function<std::expected<OwnedChild, std::string>(Command&)>;
using Spawner = std::shared_ptr<const SpawnerFn>;

// The process-wide record of the groups this program started and still
// holds: emergency stops and the fatal path kill them all.
// SIGKILL to every recorded group; answers how many were signalled.
// Async-signal-safe, so the fatal path may call it.
std::size_t kill_recorded_groups() noexcept;
[[nodiscard]] std::vector<pid_t> recorded_groups();

// Installs the fatal path: a terminate handler (an exception escaping under
// a state lock ends up there) that kills every recorded group, then lets the
// previous handler report and abort. Idempotent.
void install_fatal_handler();

// One write to a child's pipe that never raises SIGPIPE: a reader that is
// gone gives EPIPE. The bytes written, or the errno (EAGAIN included).
[[nodiscard]] std::expected<std::size_t, int> write_to_pipe(int fd, std::string_view bytes);

}  // namespace corvane::agents::process
