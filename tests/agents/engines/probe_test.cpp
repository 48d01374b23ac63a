// Probe commands and probe groups on real children, and the Claude wrapper
// script: its file, its rewrites and its lock folder in a real shell.

#include "agents/engines/probe.h"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <future>

#include <gtest/gtest.h>

#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/connection/group_probe.h"
#include "agents/connection/process/process.h"
#include "durable/file_ops.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/child.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::engines {
namespace {

using namespace std::chrono_literals;
using testing::group_gone;
using testing::process_running;

// Scripts look up sleep, head, tr and cat through this PATH. A probe's list replaces the test's
// own environment rather than adding to it.
const std::vector<std::pair<std::string, std::string>> base_env{{"PATH", "/usr/bin:/bin"}};

// The script travels as a single argument after -c, so it needs no quoting beyond the shell's own.
// On the manual clock the 10 s pass only when a test advances it.
ProbeCommand shell(std::string script, std::chrono::nanoseconds timeout = 10s) {
    return ProbeCommand{.timeout = timeout, .program = "sh", .args = {"-c", std::move(script)}, .env = base_env};
}

class ProbeTest : public ::testing::Test {
protected:
    // As a subreaper, the test process becomes the parent of descendants orphaned when their shell
    // dies, in place of init.
    void SetUp() override { testing::become_subreaper(); }

    // Blocks until the probe ends. A probe that gives an error instead of a result fails the test,
    // and the empty Ran lets the remaining checks go on. The error is dereferenced only then, as
    // gtest evaluates a streamed message only on failure.
    ProbeOutput::Ran ran(ProbeCommand command) {
        auto output = support::run_task(runtime, run_probe(std::move(command)));
        EXPECT_NE(output.ran(), nullptr) << *output.error();
        return output.ran() != nullptr ? *output.ran() : ProbeOutput::Ran{};
    }

    // Starts a run on the manual clock and waits until its child has
    // written its own process id into the folder.
    std::future<ProbeOutput> start_timed(ProbeCommand command, bool group) {
        // The scripts write `pid` by relative name, so it lands in this folder.
        command.cwd = folder.path();
        auto future = support::start(runtime, group ? run_probe_group(std::move(command), clock)
                                                    : run_probe(std::move(command), clock));
        // A sleeper on the clock means the time limit is already set. Advancing before that would
        // move the start as well as the deadline, and the limit would never be reached.
        EXPECT_TRUE(support::wait_until([&] { return clock.sleepers() > 0 && std::filesystem::exists(folder / "pid"); }));
        return future;
    }
    pid_t written_pid() {
        // The shell creates the file before echo fills it, so its existence is not enough. Waiting
        // for the line feed keeps stoi from throwing on an empty file or reading half a number.
        EXPECT_TRUE(support::wait_until([&] { return support::read_file(folder / "pid").ends_with('\n'); }));
        return std::stoi(support::read_file(folder / "pid"));
    }

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    rt::ManualClock clock;
    support::TempDir folder{"corvane-probe"};
};

TEST_F(ProbeTest, OutputExitAndEnvironmentComeBackAsTheChildLeftThem) {
    ::setenv("CORVANE_PROBE_LEAK", "leaked", 1);
    auto env = base_env;
    env.emplace_back("GIVEN", "given");
    // The closing cat returns only if stdin is at its end; with an open stdin the probe would run
    // into its timeout.
    auto command = shell("printf 'out\\n'; printf 'oops\\377\\n' >&2; echo \"[$GIVEN][$CORVANE_PROBE_LEAK]\"; "
                         "cat; exit 1");
    command.env = env;
    const auto failed = ran(command);
    // GIVEN arrives from the list, while the variable set in the test process expands to nothing.
    EXPECT_EQ(failed.stdout_text, "out\n[given][]\n");
    EXPECT_EQ(failed.stderr_text, "oops\xEF\xBF\xBD\n");  // the bad byte as U+FFFD; stdin at its end at once
    // A non-zero exit is still a completed run: it comes back through ran() with success false,
    // not as an error.
    EXPECT_FALSE(failed.success);

    EXPECT_TRUE(ran(shell("true")).success);
    EXPECT_FALSE(ran(shell("kill -9 $$")).success);  // ended by a signal

    // Far more than a pipe holds, on both pipes: drained together.
    const auto big = ran(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o"));
    // The script writes all of stderr before its first byte of stdout. A reader that waited for
    // the end of stdout first would leave the child blocked on a full stderr pipe.
    EXPECT_EQ(big.stderr_text.size(), 300000u);
    EXPECT_EQ(big.stdout_text.size(), 300000u);
    EXPECT_TRUE(big.success);
}

TEST_F(ProbeTest, AProgramThatCannotStartIsAnErrorNamingIt) {
    auto output = support::run_task(runtime, run_probe(ProbeCommand{.timeout = 10s, .program = "/nonexistent/tool", .env = base_env}));
    ASSERT_NE(output.error(), nullptr);
    EXPECT_EQ(*output.error(), "spawn /nonexistent/tool: No such file or directory (os error 2)");

    auto in_missing_folder = shell("true");
    // Here sh itself exists and only the working folder is missing, yet the failure is still
    // reported as a failed spawn of the program.
    in_missing_folder.cwd = folder / "gone";
    output = support::run_task(runtime, run_probe(in_missing_folder));
    ASSERT_NE(output.error(), nullptr);
    EXPECT_TRUE(output.error()->starts_with("spawn sh: ")) << *output.error();
}

TEST_F(ProbeTest, ATimedOutProbeIsKilledWithWhatItStarted) {
    // The order matters: `grandchild` is written before `pid`, so once `pid` is complete the other
    // file can be read without waiting. The exec keeps the process id, so the number written stays
    // that of the direct child.
    auto future = start_timed(shell("sleep 300 & echo $! > grandchild; echo $$ > pid; exec sleep 300"), false);
    const pid_t child = written_pid();
    const pid_t grandchild = std::stoi(support::read_file(folder / "grandchild"));
    // Exactly the default limit of shell(), so the deadline is reached with no real waiting. The
    // 10 s below are real time and only bound a hang.
    clock.advance(10s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto output = future.get();
    ASSERT_NE(output.error(), nullptr);
    EXPECT_EQ(*output.error(), "sh timed out after 10s");
    // The child's process id serves as the group id, which holds because the child leads its own
    // group.
    EXPECT_TRUE(group_gone(child));
    EXPECT_FALSE(process_running(grandchild));
}

TEST_F(ProbeTest, AGroupRunStopsEverythingItStarted) {
    auto future = support::start(runtime, run_probe_group(shell("sleep 30 & sleep 30", 1s), clock));
    std::vector<pid_t> groups;
    // This script writes no pid file, so the group id comes from the process module's records.
    // Both conditions must hold before the clock moves: the limit is set and the group is known.
    ASSERT_TRUE(support::wait_until([&] {
        groups = process::recorded_groups();
        return clock.sleepers() > 0 && !groups.empty();
    }));
    ASSERT_EQ(groups.size(), 1u);
    clock.advance(1s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto output = future.get();
    ASSERT_NE(output.error(), nullptr);
    EXPECT_EQ(*output.error(), "sh timed out after 1s; it and everything it started were stopped");
    EXPECT_TRUE(group_gone(groups[0]));
}

TEST_F(ProbeTest, ADroppedRunKillsItsChild) {
    // The closure is kept in a named variable because the coroutine reaches `this` through it
    // after suspending. It has to outlive the run, which the wait on the future ensures.
    auto dropped = [this]() -> boost::asio::awaitable<bool> {
        auto command = shell("echo $$ > pid; exec sleep 300");
        command.cwd = folder.path();
        auto cut = co_await rt::timeout(clock, 1s, run_probe(std::move(command), clock));
        co_return !cut.has_value();
    };
    auto future = support::start(runtime, dropped());
    const pid_t child = written_pid();
    // The two sleepers are the outer 1 s cut and the probe's own 10 s limit. Advancing by 1 s
    // reaches only the first, so the probe is dropped and does not time out by itself.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() >= 2; }));
    clock.advance(1s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(group_gone(child));
}

// ---- the Claude wrapper

class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        real = bundled_claude(folder.path());
        std::filesystem::create_directories(real.parent_path());
        // A stand-in for Claude Code: says whether the lock is held.
        support::write_file(real, "#!/bin/sh\n"
                                  "if [ -d \"$CLAUDE_CONFIG_DIR/.oauth_refresh.lock\" ]; then echo held; else echo free; fi\n"
                                  "echo \"$@\"\n");
        std::filesystem::permissions(real, std::filesystem::perms::owner_all);
        logs.clear();
    }

    // Gives the permission bits alone, without the file type. If stat fails, the zeroed struct
    // yields 0, which matches no mode expected here.
    static mode_t mode_of(const std::filesystem::path& path) {
        struct stat info{};
        ::stat(path.c_str(), &info);
        return info.st_mode & 0777;
    }

    // Call ensure() first: without a wrapper in place, program() gives the real binary and the
    // lock is never exercised. The private config folder keeps the lock out of the user's own.
    support::RunResult run_wrapper(std::vector<std::string> args) {
        std::vector<std::string> argv{claude_wrapper::program(folder.path()).native()};
        argv.insert(argv.end(), args.begin(), args.end());
        support::ChildOptions options{.argv = argv};
        options.environment.set("CLAUDE_CONFIG_DIR", config.path().native());
        return support::run(options);
    }

    // Sets the lock folder's modification time back, so an age of 120 s looks like a lock taken
    // two minutes ago. An existing folder is reused.
    void age_lock(std::chrono::seconds age) {
        const auto lock = config / ".oauth_refresh.lock";
        std::filesystem::create_directory(lock);
        const auto when = std::time(nullptr) - age.count();
        const utimbuf times{when, when};
        ::utime(lock.c_str(), &times);
    }

    support::TempDir folder{"corvane-adapter"};
    support::TempDir config{"corvane-claude-config"};
    std::filesystem::path real;
    support::LogCapture& logs = support::LogCapture::install();
};

// Counts renames and fails them on demand.
class CountingOps final : public durable::FileOps {
public:
    // Counts failed attempts too. A forced failure sets errno and returns -1, as the system call
    // does.
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        ++renames;
        if (fail) {
            errno = EIO;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    int renames = 0;
    bool fail = false;
};

TEST_F(WrapperTest, ScriptQuotesTheRealPathOnItsOwnLine) {
    const auto script = claude_wrapper::text("/opt/it's/claude");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = script.find('\n'); end != std::string::npos; start = end + 1, end = script.find('\n', start))
        lines.push_back(script.substr(start, end - start));
    // After the loop, `start` is one past the last line feed, so any unterminated remainder would
    // leave it short of the size.
    EXPECT_EQ(start, script.size());  // every line ends with a line feed
    ASSERT_EQ(lines.size(), 35u);
    EXPECT_EQ(lines[0], "#!/bin/sh");
    // A quote inside single quotes is written by closing them, adding an escaped quote and opening
    // them again: it's becomes 'it'\''s'.
    EXPECT_EQ(lines[10], "real='/opt/it'\\''s/claude'");
    EXPECT_EQ(lines[34], "exec \"$real\" \"$@\"");
}

TEST_F(WrapperTest, EnsureWritesOnlyWhenContentOrModesDiffer) {
    CountingOps ops;
    const auto wrapper = claude_wrapper::wrapper_path(folder.path());
    auto ensured = claude_wrapper::ensure(folder.path(), ops);
    ASSERT_TRUE(ensured);
    EXPECT_EQ(*ensured, wrapper);
    EXPECT_EQ(support::read_file(wrapper), claude_wrapper::text(real.native()));
    EXPECT_EQ(mode_of(wrapper), 0700u);
    EXPECT_EQ(mode_of(wrapper.parent_path()), 0700u);
    EXPECT_EQ(ops.renames, 1);

    ASSERT_TRUE(claude_wrapper::ensure(folder.path(), ops));
    EXPECT_EQ(ops.renames, 1);  // as it should be: nothing written

    std::filesystem::permissions(wrapper, static_cast<std::filesystem::perms>(0755));
    ASSERT_TRUE(claude_wrapper::ensure(folder.path(), ops));
    EXPECT_EQ(mode_of(wrapper), 0700u);
    std::filesystem::permissions(wrapper.parent_path(), static_cast<std::filesystem::perms>(0755));
    ASSERT_TRUE(claude_wrapper::ensure(folder.path(), ops));
    EXPECT_EQ(mode_of(wrapper.parent_path()), 0700u);
    support::write_file(wrapper, "edited by hand\n");
    ASSERT_TRUE(claude_wrapper::ensure(folder.path(), ops));
    EXPECT_EQ(support::read_file(wrapper), claude_wrapper::text(real.native()));
    // One rename for the first write and one for each of the three differences: file mode, folder
    // mode and content.
    EXPECT_EQ(ops.renames, 4);
    EXPECT_EQ(claude_wrapper::program(folder.path()), wrapper);
}

TEST_F(WrapperTest, AFailedRewriteKeepsTheOldFileAndLeavesNoTemporary) {
    const auto wrapper = claude_wrapper::wrapper_path(folder.path());
    ASSERT_TRUE(claude_wrapper::ensure(folder.path()));
    support::write_file(wrapper, "old\n");
    CountingOps ops;
    ops.fail = true;
    auto ensured = claude_wrapper::ensure(folder.path(), ops);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().failure, claude_wrapper::Failure::io);
    EXPECT_EQ(support::read_file(wrapper), "old\n");
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator{wrapper.parent_path()})
        names.push_back(item.path().filename());
    // Only the wrapper itself may remain in its folder, so the file meant to replace it was
    // removed after the failed rename.
    EXPECT_EQ(names, std::vector<std::string>{"claude"});
}

TEST_F(WrapperTest, PrepareLogsEachChangeOfOutcomeOnce) {
    claude_wrapper::prepare(folder.path());  // the first success is quiet
    ASSERT_TRUE(std::filesystem::exists(claude_wrapper::wrapper_path(folder.path())));
    // Without the real binary a wrapper would have nothing to run, so prepare() also takes the
    // existing one away.
    std::filesystem::remove(real);
    claude_wrapper::prepare(folder.path());
    claude_wrapper::prepare(folder.path());
    EXPECT_FALSE(std::filesystem::exists(claude_wrapper::wrapper_path(folder.path())));
    EXPECT_EQ(claude_wrapper::program(folder.path()), real);  // the absent carried binary
    support::write_file(real, "#!/bin/sh\n");
    claude_wrapper::prepare(folder.path());
    claude_wrapper::prepare(folder.path());
    // Five calls give two lines: a quiet success, a logged failure, its silent repeat, a logged
    // recovery and its silent repeat.
    EXPECT_EQ(logs.take_messages(),
              (std::vector<std::string>{"agents: the installed Claude adapter carries no Claude Code for this computer",
                                        "agents: Claude's wrapper is in place"}));
}

TEST_F(WrapperTest, AuthStatusRunsHoldingTheLockFolder) {
    ASSERT_TRUE(claude_wrapper::ensure(folder.path()));
    const auto lock = config / ".oauth_refresh.lock";

    auto status = run_wrapper({"auth", "status", "--json"});
    EXPECT_EQ(status.out, "held\nauth status --json\n");
    EXPECT_TRUE(status.ok());
    EXPECT_FALSE(std::filesystem::exists(lock));

    // Only the status command takes the lock; a login runs without it.
    auto login = run_wrapper({"auth", "login"});
    EXPECT_EQ(login.out, "free\nauth login\n");

    age_lock(120s);  // left behind by a killed wrapper: taken over
    EXPECT_EQ(run_wrapper({"auth", "status"}).out, "held\nauth status\n");
    EXPECT_FALSE(std::filesystem::exists(lock));

    age_lock(30s);  // a refresh in flight elsewhere: left alone
    EXPECT_EQ(run_wrapper({"auth", "status"}).out, "held\nauth status\n");
    // The output is "held" in both aged cases, so what tells them apart is whether the folder
    // survives. The wrapper removes a lock it took, but not one that is 30 s old and belongs to
    // another run.
    EXPECT_TRUE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace corvane::agents::engines
