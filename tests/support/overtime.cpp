/*
 * Reports where a test program hangs, shortly before its time limit runs out. A listener notes the
 * current step as GoogleTest moves on, while a watcher thread sleeps until a deadline. If the
 * program ends first the watcher leaves silently; otherwise it prints the step and has gdb list
 * all threads, once. It does not stop the program itself.
 */
#include "support/overtime.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace corvane::support {

namespace {

class Overtime final : public ::testing::EmptyTestEventListener {
public:
    explicit Overtime(std::chrono::seconds limit) : limit_{limit} {
        // Early enough that gdb has its seconds before ctest's kill.
        const auto margin = std::clamp(limit / 6, std::chrono::seconds{2}, std::chrono::seconds{20});
        deadline_ = std::chrono::steady_clock::now() + limit - margin;
        watcher_ = std::thread{[this] { watch(); }};
    }
    // Only at the process's exit: the listener list owns this object until then.
    ~Overtime() override {
        {
            std::lock_guard lock{mutex_};
            // Set under the mutex, so the watcher cannot miss it between its check and its sleep.
            // The join then also waits for a backtrace under way.
            ended_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }
    Overtime(const Overtime&) = delete;
    Overtime& operator=(const Overtime&) = delete;

    void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override { step("the global test environment set-up"); }
    void OnTestStart(const ::testing::TestInfo& test) override {
        step(std::string{test.test_suite_name()} + "." + test.name());
    }
    void OnTestEnd(const ::testing::TestInfo& test) override {
        // A hang between two tests is thus not blamed on the finished test's body.
        step(std::string{"after "} + test.test_suite_name() + "." + test.name());
    }
    void OnEnvironmentsTearDownStart(const ::testing::UnitTest&) override {
        step("the global test environment tear-down");
    }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { step("the exit, after the last test"); }

private:
    void step(std::string now) {
        std::lock_guard lock{mutex_};
        step_ = std::move(now);
    }

    void watch() {
        std::string step;
        {
            std::unique_lock lock{mutex_};
            // True means the program ended; false means the deadline passed with `ended_` still
            // unset.
            if (changed_.wait_until(lock, deadline_, [this] { return ended_; })) return;
            // Copied so that the slow printing below runs without the lock, and step() is not held
            // up by it.
            step = step_;
        }
        std::fprintf(stderr, "overtime: %s is still running close to its %lld s limit; its threads:\n", step.c_str(),
                     static_cast<long long>(limit_.count()));
        // gdb writes to the same descriptor directly, so the heading must be out before it starts.
        std::fflush(stderr);
        backtraces();
    }

    // gdb on this very process, writing to this process's stderr.
    static void backtraces() {
        const std::string pid = std::to_string(::getpid());
        const char* argv[] = {"gdb", "-batch", "-nx", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // gdb prints its backtraces to stdout; this sends them to stderr with the heading.
        posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
        pid_t gdb = -1;
        const int spawned = posix_spawnp(&gdb, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            std::fprintf(stderr, "overtime: no gdb to show them\n");
            return;
        }
        int status = 0;
        // A signal may interrupt the wait, which is then taken up again until gdb is reaped.
        while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
        }
    }

    const std::chrono::seconds limit_;
    std::chrono::steady_clock::time_point deadline_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_{"the start, before the first test"};  // guarded by mutex_
    bool ended_ = false;                                     // guarded by mutex_
    std::thread watcher_;
};

}  // namespace

void report_overtime() {
    // The static initializer runs once, so repeated calls add one listener at most.
    static const bool watched = [] {
        const char* limit = std::getenv("CORVANE_TEST_TIMEOUT");
        // An unset variable and text without a leading number both give 0, which leaves the watch
        // off.
        const int seconds = limit != nullptr ? std::atoi(limit) : 0;
        if (seconds <= 0) return false;
        ::testing::UnitTest::GetInstance()->listeners().Append(new Overtime{std::chrono::seconds{seconds}});
        return true;
    }();
    static_cast<void>(watched);
}

}  // namespace corvane::support
