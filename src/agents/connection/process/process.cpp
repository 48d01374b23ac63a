/*
 * Runs the life of a child process from signal to reaping, working through pidfds for the leader
 * and through a shared tree handle for its group. Dropping an OwnedChild kills the group and the
 * leader at once; a leader still dying then passes, with its pidfd, to one background thread that
 * reaps it. Group ids also sit in a fixed atomic table for as long as a tree handle exists, so the
 * terminate handler can kill them without taking a lock. The bounded waits fix their deadline on
 * entry and check the state before they sleep.
 */
#include "agents/connection/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agents/connection/process/leader.h"
#include "rt/blocking_call.h"
#include "rt/clock.h"
#include "rt/thread_name.h"
#include "rt/timeout.h"

namespace corvane::agents::process {

namespace asio = boost::asio;

namespace {

// glibc 2.36 lacks the idtype for waiting on a pidfd.
constexpr auto p_pidfd = static_cast<idtype_t>(3);

// glibc 2.36 declares the pidfd calls without C linkage; the system call
// is used directly.
int signal_pidfd(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

// Serves the wait overloads that take no clock. They share this one instance, built on first use.
rt::SystemClock& system_clock() {
    static rt::SystemClock clock;
    return clock;
}

// Lock-free so the fatal path can read it from a terminate handler while
// another thread is anywhere at all. Far more slots than groups ever run at
// once; a group that finds none is not recorded.
constexpr std::size_t record_slots = 4096;
// Zero marks a free slot; readers skip it, and a group id is claimed or cleared by one
// compare-exchange.
std::array<std::atomic<pid_t>, record_slots> recorded{};

// Claims the first free slot: with {812, 0, 0}, recording 900 gives {812, 900, 0}.
void record_group(pid_t group) {
    for (auto& slot : recorded) {
        // Set anew for each slot, because a failed exchange overwrites it with the id it found
        // there.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, group)) return;
    }
}

// Clears one matching slot per call, so each record_group needs its own unrecord_group. A group
// that found no slot matches nothing and changes nothing.
void unrecord_group(pid_t group) {
    for (auto& slot : recorded) {
        // Must restart from `group` each time: a failed exchange leaves the slot's own value here,
        // and carrying that on could clear another group's entry.
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// Expects `info` zeroed before a waitid with WNOHANG: a zero si_pid is how that call says the
// child is still running. An exit with code 3 gives code = 3; a death by SIGKILL gives signal = 9.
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

    // Takes ownership of the pidfd, which the reaper thread closes. The descriptor is queued
    // before the wake-up is written, so the thread finds it when it next copies the list.
    void adopt(int pidfd) {
        {
            std::lock_guard lock{mutex_};
            waiting_.push_back(pidfd);
            // Called from destructors: a thread that cannot start now is
            // tried again by the next adoption.
            try {
                // Checked and started under the mutex, so two adoptions at once cannot start two
                // threads.
                if (!thread_.joinable()) thread_ = std::thread{[this] {
                    rt::name_this_thread("child-reaper");
                    run();
                }};
            } catch (const std::system_error&) {
            }
        }
        // The thread may be inside poll with a list that lacks the new pidfd; raising the
        // eventfd's counter ends that poll. The counter keeps its value, so a write made before
        // the thread first polls is not lost.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
    }

private:
    // Non-blocking because run() reads it after each successful poll, even when only a pidfd woke
    // it and the counter is zero; a blocking read would stall the reaping there.
    Reaper() : wake_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)} {}

    void run() {
        for (;;) {
            // The eventfd holds index 0, so the pidfds begin at index 1. The list is rebuilt each
            // round to pick up adoptions.
            std::vector<pollfd> watched{{.fd = wake_, .events = POLLIN, .revents = 0}};
            {
                // Held only for the copy: poll may sleep without limit, and adopt() must not wait
                // for it from a destructor.
                std::lock_guard lock{mutex_};
                for (int fd : waiting_) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
            }
            rt::note_blocking("poll");
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            std::uint64_t drained = 0;
            // Resets the counter before the list is copied again. An adoption after this read
            // raises it anew, so the next poll returns at once.
            [[maybe_unused]] const auto read = ::read(wake_, &drained, sizeof drained);
            std::vector<int> done;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                siginfo_t info{};
                const int waited = ::waitid(p_pidfd, static_cast<id_t>(watched[i].fd), &info, WEXITED | WNOHANG);
                // A failed waitid also ends the watch; a descriptor kept after that could stay
                // ready and make the loop spin.
                if (waited != 0 || info.si_pid != 0) done.push_back(watched[i].fd);
            }
            if (done.empty()) continue;
            std::lock_guard lock{mutex_};
            for (int fd : done) {
                // The number leaves the list together with its close under one lock. Left behind,
                // it could be reused by an unrelated descriptor that the next poll would then
                // watch.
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

}  // namespace

// The deleter runs when the last copy of the pointer goes, so the group stays recorded while a
// ProcessTree copy still holds it, even after its OwnedChild is gone.
std::shared_ptr<const platform::Tree> recorded_tree(pid_t group) {
    record_group(group);
    return std::shared_ptr<const platform::Tree>{new platform::Tree{group}, [](const platform::Tree* tree) {
                                                     // Reads the id out of the tree, so it has to come
                                                     // before the delete.
                                                     unrecord_group(tree->group());
                                                     delete tree;
                                                 }};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check, a move onto itself would close the descriptor and then keep its number.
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
    // Blocks first and looks at the pending set second, so a SIGPIPE seen here came before the
    // write.
    PipeSignalHold() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    // Restores the caller's mask. A raised SIGPIPE must have been taken by then, since unblocking
    // would deliver it.
    ~PipeSignalHold() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    PipeSignalHold(const PipeSignalHold&) = delete;
    PipeSignalHold& operator=(const PipeSignalHold&) = delete;

    void take_raised() {
        // Standard signals do not queue, so an earlier SIGPIPE and the write's own merge into one;
        // it is left for whoever was due to get it.
        if (was_pending_) return;
        // A zero timeout makes sigtimedwait return at once when nothing is pending.
        const timespec none{};
        sigtimedwait(&pipe_, nullptr, &none);
    }

private:
    sigset_t pipe_{};
    sigset_t previous_{};
    bool was_pending_ = false;
};
}  // namespace

// May write less than asked: if the pipe takes 4 of 10 bytes the result is 4, and the caller must
// send the rest. Only EINTR is retried here.
std::expected<std::size_t, int> write_to_pipe(int fd, std::string_view bytes) {
    PipeSignalHold hold;
    for (;;) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written >= 0) return static_cast<std::size_t>(written);
        // Saved at once, because sigtimedwait in take_raised may change errno.
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EPIPE) hold.take_raised();
        return std::unexpected(error);
    }
}

asio::awaitable<std::expected<void, std::string>> ProcessTree::wait_empty(std::chrono::nanoseconds bound,
                                                                          rt::Clock& clock) const {
    const auto deadline = clock.monotonic_now() + bound;
    for (;;) {
        // Checked before the deadline, so even a zero bound gets one answer from the group.
        auto alive = tree_->is_alive();
        if (!alive) co_return std::unexpected(alive.error());
        if (!*alive) co_return std::expected<void, std::string>{};
        const auto left = deadline - clock.monotonic_now();
        if (left <= std::chrono::nanoseconds::zero())
            co_return std::unexpected(std::string{"process tree did not exit within the cleanup budget"});
        // The last sleep is cut to the time left: a bound of 25 ms checks at about 0, 10, 20 and
        // 25 ms.
        co_await clock.sleep(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(10)));
    }
}

asio::awaitable<std::expected<void, std::string>> ProcessTree::wait_empty(std::chrono::nanoseconds bound) const {
    co_return co_await wait_empty(bound, system_clock());
}

// ---- the leader

OwnedChild::Leader::~Leader() {
    // It is -1 once the reaper has taken the descriptor over.
    if (pidfd >= 0) ::close(pidfd);
}

// A child can be reaped only once, so the status is kept and later calls return it. The mutex is
// shared with kill(), which must not signal in the middle of a reap.
std::expected<std::optional<ExitStatus>, std::string> OwnedChild::Leader::try_reap() {
    std::lock_guard lock{mutex};
    if (reaped) return status;
    siginfo_t info{};
    if (::waitid(p_pidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0)
        return std::unexpected("reap child: " + os_error(errno));
    status = status_of(info);
    reaped = status.has_value();
    return status;
}

OwnedChild::OwnedChild(std::unique_ptr<Leader> leader, ProcessTree tree)
    : leader_{std::move(leader)}, tree_{std::move(tree)} {}

// Leaves `other` without a leader, which its destructor and the other methods test for.
OwnedChild::OwnedChild(OwnedChild&& other) noexcept = default;

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
        // The old child moves into a local whose destructor kills it at the end of this block,
        // after the new members are in place.
        OwnedChild dropped{std::move(*this)};
        leader_ = std::move(other.leader_);
        tree_ = std::move(other.tree_);
        skip_attach_ = other.skip_attach_;
    }
    return *this;
}

// Both kills come before the reap, since an unreaped leader keeps its process id from being
// reused. A moved-from handle has nothing to kill.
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

// The lock keeps a reap from slipping in between the check of `reaped` and the signal. ESRCH
// counts as success, as the leader is already gone.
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
    // An error rather than an empty status, which would read as still running.
    if (!leader_) return std::unexpected(std::string{"reap child: no child"});
    return leader_->try_reap();
}

namespace {
asio::awaitable<void> readable(int pidfd) {
    // The stream descriptor closes what it is given, so it gets a duplicate and the Leader keeps
    // its own pidfd.
    const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) co_return;
    asio::posix::stream_descriptor watched{co_await asio::this_coro::executor, copy};
    // A pidfd turns readable when its process exits; nothing is read from it.
    co_await watched.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}
}  // namespace

// Waking up only prompts another try_reap, which delivers the status. An exit between that attempt
// and the wait is not missed, because the pidfd stays readable. The coroutine works on this
// handle, which must stay in place until it finishes.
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

std::expected<Terminal, std::string> open_terminal(unsigned short rows, unsigned short columns) {
    int primary = -1;
    int secondary = -1;
    winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::openpty(&primary, &secondary, nullptr, nullptr, &size) != 0) return std::unexpected(os_error(errno));
    // Owned from here on, so the error returns below close both sides.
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
        // A negative id addresses the whole group: 812 is signalled as -812. The test for a
        // positive id is vital, since kill with 0 would hit this program's own group.
        if (group > 0 && ::kill(-group, SIGKILL) == 0) ++signalled;
    }
    return signalled;
}

// Reads slot by slot without a lock, so a group recorded or dropped during the scan may or may not
// appear.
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

// The groups are killed first because a terminate handler is not expected to return. The abort
// covers a missing previous handler, or one that does return.
[[noreturn]] void fatal_terminate() {
    kill_recorded_groups();
    if (auto previous = previous_terminate.load()) previous();
    std::abort();
}
}  // namespace

void install_fatal_handler() {
    // Run a second time, set_terminate would hand back fatal_terminate itself as the previous
    // handler, and the fatal path would call itself without end.
    std::call_once(fatal_installed, [] { previous_terminate.store(std::set_terminate(fatal_terminate)); });
}

}  // namespace corvane::agents::process
