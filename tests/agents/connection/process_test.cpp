/*
 * Starts real children and looks at them from outside, through /proc, signals and their pipes.
 * Most tests spawn a small shell script that prints ids or settings, read them from its standard
 * output, and then compare them with what the child handle reports. Dropping a handle, terminating
 * a tree and the fatal path are judged by whether the process group is really empty. Timeouts run
 * on a manual clock, so that the one-second bounds pass without real waiting.
 */
#include "agents/connection/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "agents/connection/group_probe.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/child.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::process {
namespace {

using namespace std::chrono_literals;
using testing::group_gone;
using testing::process_running;

class ProcessTest : public ::testing::Test {
protected:
    // Needed before a test spawns: orphans go to this process only if it is a subreaper when their
    // parent dies, and group_gone() can reap none but its own children.
    void SetUp() override { testing::become_subreaper(); }

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
};

Command shell(std::string script) {
    // Standard output is piped, so the caller has to take it from the child to read what the
    // script prints.
    return Command{.program = "sh", .args = {"-c", std::move(script)}, .stdin_mode = Stdio::null,
                   .stdout_mode = Stdio::piped};
}

// Reads the child's standard output to its end.
std::string read_all(UniqueFd fd) {
    // The descriptor is owned here and closed on return. The end comes when the last holder of the
    // write side closes it, so a script that leaves a background process with this output would
    // keep the loop waiting.
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        // A read error ends the text just like the end of the stream.
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The first line of the child's standard output.
std::string first_line(int fd) {
    // Reads one byte at a time so that nothing after the newline is consumed and a second call
    // gets the next line. The descriptor stays with the caller for that reason.
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

TEST_F(ProcessTest, DroppingTheChildKillsItsGroupButNotAMemberThatLeftIt) {
    // Three sleepers: one in the leader's group, one that leaves it through setsid, and the leader
    // itself, which exec turns into a sleep with the same id. A background child of this shell
    // leads no group, so setsid need not fork and $! stays the id of the second one.
    auto command = shell("sleep 1000 & echo $!; setsid sleep 1000 & echo $!; exec sleep 1000");
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << child.error();
    // 0 asks for a new group whose id is the child's own.
    EXPECT_EQ(command.process_group, 0);
    const pid_t leader = child->id();
    EXPECT_EQ(child->tree().group(), leader);
    EXPECT_EQ(::getpgid(leader), leader);
    auto out = child->take_stdout();
    ASSERT_TRUE(out);
    const pid_t grandchild = std::stoi(first_line(out->get()));
    const pid_t escaped = std::stoi(first_line(out->get()));
    EXPECT_EQ(::getpgid(grandchild), leader);
    // The id is printed without waiting for setsid to run. Until it has, the process is still in
    // the leader's group and would be killed with it.
    ASSERT_TRUE(support::wait_until([&] { return ::getsid(escaped) == escaped; }));
    // Taken before the drop, because the child handle is gone afterwards and the tree is still to
    // be asked.
    const auto tree = child->tree();

    { auto dropped = std::move(*child); }
    EXPECT_TRUE(group_gone(leader));
    EXPECT_FALSE(process_running(grandchild));
    // The killed leader is reaped in the background, not left a zombie.
    EXPECT_TRUE(support::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(leader)); }));
    EXPECT_EQ(tree.is_alive(), false);
    // Ending a group that is already empty counts as success.
    EXPECT_TRUE(tree.terminate());

    EXPECT_TRUE(process_running(escaped));
    ::kill(escaped, SIGKILL);
    // As a session leader it also leads a group of its own, so its id serves as the group id.
    EXPECT_TRUE(group_gone(escaped));
}

TEST_F(ProcessTest, AChildGetsItsThreeStreamsAndNoOtherDescriptor) {
    // A descriptor this program left inheritable must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // 0 to 2 are the standard streams; a lower number would make the check below meaningless.
    ASSERT_GE(leaked, 3);
    // The script prints the number of each descriptor it finds open and then "open", so a first
    // line of just "open" means that none got through.
    Command command{.program = "sh",
                    .args = {"-c", "for n in 3 4 5 6 7 8 9 " + std::to_string(leaked) +
                                       "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo open; pwd; env"},
                    .clear_env = true,
                    .env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}},
                    .cwd = "/tmp",
                    .stdin_mode = Stdio::null,
                    .stdout_mode = Stdio::piped};
    auto child = platform::spawn(command);
    ::close(leaked);
    ASSERT_TRUE(child) << child.error();
    std::istringstream lines{read_all(std::move(*child->take_stdout()))};
    std::string fds, folder;
    std::getline(lines, fds);
    std::getline(lines, folder);
    EXPECT_EQ(fds, "open");
    EXPECT_EQ(folder, "/tmp");
    std::vector<std::string> env;
    // The shell may set these two itself; the rest must be exactly the given environment, in the
    // given order.
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("PWD=") && !line.starts_with("OLDPWD=")) env.push_back(line);
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"}));
}

// A command with a score is forked by hand; it must set the child up as
// posix_spawn does, and the score must reach what the child starts.
TEST_F(ProcessTest, AnOutOfMemoryScoreReachesTheChildAndItsDescendants) {
    // The first round has no score and the second has 500, so both ways of starting a child face
    // the same checks.
    for (const auto score : {std::optional<int>{}, std::optional<int>{500}}) {
        SCOPED_TRACE(score ? "forked" : "spawned");
        const int leaked = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(leaked, 3);
        // Gives six lines: open descriptors, folder, score of a direct child, score one shell
        // further down, the variable, and the group id, which is the fifth field of the stat file.
        Command command{.program = "sh",
                        .args = {"-c", "for n in 3 4 5 6 " + std::to_string(leaked) +
                                           "; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; echo open; pwd; "
                                           "cat /proc/self/oom_score_adj; sh -c 'cat /proc/self/oom_score_adj'; "
                                           "echo $ONLY; cut -d' ' -f5 /proc/$$/stat"},
                        .clear_env = true,
                        .env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}},
                        .cwd = "/tmp",
                        .stdin_mode = Stdio::null,
                        .stdout_mode = Stdio::piped,
                        .oom_score_adj = score};
        auto child = platform::spawn(command);
        ::close(leaked);
        ASSERT_TRUE(child) << child.error();
        std::istringstream lines{read_all(std::move(*child->take_stdout()))};
        std::vector<std::string> got;
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        // Without a score the child inherits the one of this test process, which need not be 0.
        std::string expected = score ? "500" : support::read_file("/proc/self/oom_score_adj");
        expected.erase(expected.find_last_not_of('\n') + 1);
        ASSERT_EQ(got.size(), 6u);
        EXPECT_EQ(got[0], "open");
        EXPECT_EQ(got[1], "/tmp");
        EXPECT_EQ(got[2], expected);
        EXPECT_EQ(got[3], expected);
        EXPECT_EQ(got[4], "this");
        // The group id equals the child's own id, so the child leads its group.
        EXPECT_EQ(std::stoi(got[5]), child->id());
    }
}

TEST_F(ProcessTest, WritingToAChildThatIsGoneIsAnErrorNotASignal) {
    Command command{.program = "true", .stdin_mode = Stdio::piped};
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << child.error();
    // The child must have exited first. Before that the read side of the pipe may still be open
    // and the write could succeed.
    ASSERT_TRUE(support::run_task(runtime, child->wait_bounded(10s)));
    auto input = child->take_stdin();
    ASSERT_TRUE(input);
    // A stream can be taken once; standard output was not piped, so there is none to take.
    EXPECT_FALSE(child->take_stdin());
    EXPECT_FALSE(child->take_stdout());
    const auto written = write_to_pipe(input->get(), "hello\n");
    ASSERT_FALSE(written);
    // The error has to come back as a value: the default action of SIGPIPE would end the whole
    // test program.
    EXPECT_EQ(written.error(), EPIPE);
}

TEST_F(ProcessTest, AFailedStartGivesTheSystemsTextAndLeavesNothing) {
    support::TempDir folder;
    support::write_file(folder / "plain", "not a program");
    struct Case {
        const char* name;
        Command command;
        std::string error;
    };
    // The cases with a score take the forked way, where the folder change or exec fails in the
    // child after the fork. The error must still reach the parent with the same text as from the
    // other way.
    Case cases[] = {
        {"missing program", {.program = "corvane-no-such-program"}, "spawn the child: No such file or directory (os error 2)"},
        {"missing folder", {.program = "true", .cwd = "/corvane/no/such/folder"},
         "spawn the child: No such file or directory (os error 2)"},
        {"not executable", {.program = (folder / "plain").string()}, "spawn the child: Permission denied (os error 13)"},
        {"missing folder, forked", {.program = "true", .cwd = "/corvane/no/such/folder", .oom_score_adj = 500},
         "spawn the child: No such file or directory (os error 2)"},
        {"exec fails, forked", {.program = "/corvane/no/such/program", .oom_score_adj = 500},
         "spawn the child: No such file or directory (os error 2)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = recorded_groups().size();
        auto child = platform::spawn(c.command);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
        // A start that failed must not leave a group in the record, since the fatal path kills
        // what is listed there.
        EXPECT_EQ(recorded_groups().size(), before);
    }
}

TEST_F(ProcessTest, TheRecordHoldsAGroupWhileAnyHandleDoes) {
    auto command = shell("exec sleep 1000");
    auto child = platform::spawn(command);
    ASSERT_TRUE(child) << child.error();
    const pid_t group = child->id();
    // Asks for a new copy of the record at each call, so it shows the state of that moment.
    auto has = [&] {
        const auto groups = recorded_groups();
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    EXPECT_TRUE(has());
    // A second handle on the same group, which outlives the child handle dropped below.
    std::optional<ProcessTree> kept{child->tree()};
    { auto dropped = std::move(*child); }
    EXPECT_TRUE(has());
    // The last handle goes, and the entry with it, although the kill was already caused by
    // dropping the child.
    kept.reset();
    EXPECT_FALSE(has());
    EXPECT_TRUE(group_gone(group));
}

TEST_F(ProcessTest, WaitsAreBoundedAndAnswerAtOnceWhenThereIsNothingToWaitFor) {
    // This clock moves only through advance(), so a wait that paused on it here would not return
    // in time.
    rt::ManualClock clock;
    // An exited leader: status at once, with no pause on the clock.
    auto quick = shell("exit 3");
    auto exited = platform::spawn(quick);
    ASSERT_TRUE(exited) << exited.error();
    // WNOWAIT leaves the exited child unreaped, so wait_bounded() can still collect its status.
    // With WNOHANG the call also returns 0 when nothing has exited yet; si_pid is then 0.
    ASSERT_TRUE(support::wait_until([&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(exited->id()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
    }));
    // Exited but not reaped, the leader still keeps its group alive.
    EXPECT_EQ(exited->tree().is_alive(), true);
    auto status = support::run_task(runtime, exited->wait_bounded(1s, clock));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ExitStatus{.code = 3}));
    EXPECT_EQ(exited->tree().is_alive(), false);
    auto empty = support::run_task(runtime, exited->tree().wait_empty(1s, clock));
    EXPECT_TRUE(empty) << empty.error();

    // A member that keeps running: both waits give up once the bound passes.
    auto running = shell("exec sleep 1000");
    auto child = platform::spawn(running);
    ASSERT_TRUE(child) << child.error();
    // Both waits sleep on the same clock, so one loop drives them together.
    auto reaped = support::start(runtime, child->wait_bounded(1s, clock));
    auto emptied = support::start(runtime, child->tree().wait_empty(1s, clock));
    auto both_ready = [&] {
        return reaped.wait_for(0s) == std::future_status::ready && emptied.wait_for(0s) == std::future_status::ready;
    };
    auto advanced = 0ms;
    // Goes at most 2 s in steps of 10 ms, twice the bound of the waits, so a wait that ignores its
    // bound ends the loop instead of hanging it.
    while (!both_ready() && advanced < 2s) {
        // Time is moved only once a wait sleeps on the clock; an earlier step could pass before
        // the sleeper is registered and be lost to it.
        ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() > 0 || both_ready(); }));
        clock.advance(10ms);
        advanced += 10ms;
    }
    ASSERT_EQ(reaped.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(emptied.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reaped.get().error(), "child did not exit within the cleanup budget");
    EXPECT_EQ(emptied.get().error(), "process tree did not exit within the cleanup budget");
    // Running out of time does not kill the child, so it has to be ended here.
    EXPECT_TRUE(child->tree().terminate());
    auto killed = support::run_task(runtime, child->wait_bounded(5s));
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->signal, SIGKILL);
}

// An exception escaping under a state lock ends the program through the
// fatal path, which kills every recorded group before aborting.
TEST_F(ProcessTest, TheFatalPathKillsEveryRecordedGroup) {
    // The second round is the control: it shows that the children die through the installed
    // handler and not merely because their parent aborts.
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "with the fatal path" : "without it");
        std::vector<std::string> argv{support::built(CORVANE_FATAL_PROBE)};
        if (!installed) argv.push_back("--no-handler");
        support::Child probe{{.argv = argv, .stderr_mode = support::ChildStream::null}};
        // The probe prints the id and flushes it before it dies, so the line can be read whatever
        // happens next.
        const auto line = probe.read_line(10s);
        ASSERT_TRUE(line);
        const pid_t group = std::stoi(*line);
        const auto status = probe.wait(10s);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFSIGNALED(*status));
        // Both ways end in an abort, so the signal alone does not tell them apart; the group does.
        EXPECT_EQ(WTERMSIG(*status), SIGABRT);
        if (installed) {
            EXPECT_TRUE(group_gone(group));
        } else {
            // The sleep outlives its parent here and has to be killed by the test, or it would run
            // on for up to 1,000 seconds.
            EXPECT_TRUE(process_running(group));
            ::kill(-group, SIGKILL);
            EXPECT_TRUE(group_gone(group));
        }
    }
}

}  // namespace
}  // namespace corvane::agents::process
