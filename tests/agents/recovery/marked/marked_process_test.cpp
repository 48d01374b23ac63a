// Marked work with real processes: one stand-in server copied as node,
// postgres and python3.11, started with a work tag in a work folder, and
// stopped by the rules; git repositories for the catch-up's worktree lists.

#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/recovery/marked/marked.h"
#include "agents/recovery/marked/proc.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/child.h"
#include "support/core.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/tasks.h"

namespace corvane::agents::marked {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::UnorderedElementsAreArray;

// For the tests in which the grace has to run out before the kill.
constexpr StopBudget short_grace{.grace = 300ms, .poll = 20ms};
// For processes that end on their first signal: a busy machine may run
// their handler late, and the follow-up kill must not beat it.
constexpr StopBudget patient_grace{.grace = 60s, .poll = 20ms};

// Gives each test its own random work tag and work folder, so processes of another test or run do
// not match its rules.
class MarkedProcesses : public ::testing::Test {
protected:
    MarkedProcesses() : log_{support::LogCapture::install()}, work_{"w-" + rt::random_uuid()} {
        log_.clear();
        fs::create_directories(dir_ / "bin");
        fs::create_directories(folder());
    }

    [[nodiscard]] fs::path folder() const { return dir_ / "work"; }

    // The stand-in as `name`, tagged with this test's work and working in
    // the work folder; answers once it is ready.
    support::Child& start(const std::string& name, std::vector<std::string> args = {},
                          std::optional<std::string> work = std::nullopt) {
        const auto program = dir_ / "bin" / name;
        if (!fs::exists(program)) fs::copy_file(support::built(CORVANE_MARKED_SERVER), program);
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto environment = support::ChildEnvironment::inherited();
        // The tag reaches the process, and the workers it forks, through the environment. Passing
        // `work` puts the process under another work.
        environment.set(std::string{work_variable}, work.value_or(work_));
        // Held by pointer: the references handed out stay valid when the vector grows.
        children_.push_back(std::make_unique<support::Child>(
            support::ChildOptions{.argv = argv, .environment = environment, .working_dir = folder()}));
        auto& child = *children_.back();
        const auto ready = child.read_line(10s);
        if (ready != "ready") throw std::runtime_error("the stand-in did not start: " + ready.value_or("nothing"));
        return child;
    }

    // The "<pid> <signal>" lines the child's group wrote, `count` of them.
    static std::map<pid_t, int> signals_of(support::Child& child, std::size_t count) {
        std::map<pid_t, int> out;
        // Counts distinct pids and gives up at the first line that does not come within 10 s. The
        // map can be shorter than `count`, so callers check its size.
        while (out.size() < count) {
            const auto line = child.read_line(10s);
            if (!line) break;
            int pid = 0, signal_number = 0;
            if (std::sscanf(line->c_str(), "%d %d", &pid, &signal_number) == 2) out[pid] = signal_number;
        }
        return out;
    }

    bool logged(const std::string& line) {
        // Taking the messages empties the capture. They are gathered in seen_, so lines can be
        // asked for in any order and polled for repeatedly.
        const auto lines = log_.take_messages();
        seen_.insert(seen_.end(), lines.begin(), lines.end());
        return std::ranges::find(seen_, line) != seen_.end();
    }

    support::LogCapture& log_;
    support::TempDir dir_;
    std::string work_;
    // Declared after dir_ and so destroyed before it: the children go before the folder they work
    // in.
    std::vector<std::unique_ptr<support::Child>> children_;
    std::vector<std::string> seen_;
};

TEST_F(MarkedProcesses, ANodeServerAndItsPostgresAreStoppedTheRootWithAnInterrupt) {
    auto& node = start("node", {"server.js"});
    // Port 5433 is not the default, so this database may be stopped. With three workers it makes
    // four processes, and node brings the count to 5.
    auto& postgres = start("postgres", {"-D", (folder() / "db").string(), "--port", "5433", "--workers", "3"});

    const auto stopped = stop_works_counted({{work_, folder()}}, {}, Background::on, patient_grace);
    EXPECT_EQ(to_json(stopped).dump(), R"({"count":5,"kinds":{"node":1,"postgres":4}})");
    EXPECT_EQ(signals_of(node, 1), (std::map<pid_t, int>{{node.pid(), SIGTERM}}));
    const auto database = signals_of(postgres, 4);
    ASSERT_EQ(database.size(), 4U);
    // Only the postmaster gets SIGINT, while its workers get SIGTERM like any other server.
    for (const auto& [pid, signal_number] : database)
        EXPECT_EQ(signal_number, pid == postgres.pid() ? SIGINT : SIGTERM) << pid;
    EXPECT_TRUE(logged("agents: work " + work_ + " ended; stopped 5 of 5 process(es): 1 node, 4 postgres"));
}

TEST_F(MarkedProcesses, ADatabaseOnItsDefaultPortIsLeftAlone) {
    auto& node = start("node");
    // The workers close the listening socket, so they hold no port themselves; they have to be
    // spared on account of the postmaster's 5432. The test needs that port to be free on the
    // machine.
    auto& postgres = start("postgres", {"-D", (folder() / "db").string(), "--port", "5432", "--workers", "3"});

    const auto stopped = stop_works_counted({{work_, folder()}}, {}, Background::on, patient_grace);
    EXPECT_EQ(to_json(stopped).dump(), R"({"count":1,"kinds":{"node":1}})");
    EXPECT_EQ(signals_of(node, 1).size(), 1U);
    // Signal 0 delivers nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(postgres.pid(), 0), 0);
}

TEST_F(MarkedProcesses, ADryRunOnlySaysWhatItWouldStop) {
    auto& node = start("node");
    {
        const support::ScopedEnv dry{std::string{dry_run_variable}, "1"};
        // The result has the same shape as for a real stop; only the log line and the living
        // process tell them apart.
        const auto would = stop_works_counted({{work_, folder()}}, {}, Background::on, patient_grace);
        EXPECT_EQ(to_json(would).dump(), R"({"count":1,"kinds":{"node":1}})");
        EXPECT_TRUE(logged("agents: work " + work_ + " ended; would stop 1 process(es): 1 node"));
        EXPECT_EQ(::kill(node.pid(), 0), 0);
    }
    // Only the single character 1 is a dry run.
    const support::ScopedEnv spaced{std::string{dry_run_variable}, "1 "};
    // The same node is counted again, now for real, which the dry run made possible by leaving it
    // running.
    EXPECT_EQ(stop_works_counted({{work_, folder()}}, {}, Background::on, patient_grace).count, 1U);
    EXPECT_EQ(signals_of(node, 1).size(), 1U);
}

TEST_F(MarkedProcesses, OnlyTheWorksOwnProcessesAndNotTheKeptOnes) {
    auto& kept = start("node");
    auto& other = start("node", {}, "w-other-" + rt::random_uuid());
    auto& script = start("python3.11", {"tool.py"});
    auto& server = start("python3.11", {"-m", "uvicorn", "app:app"});
    // One process is spared by its pid, one by its other tag, and the script because "tool.py"
    // makes no server of python. Running uvicorn as a module does.
    const auto stopped = stop_works_counted({{work_, folder()}}, {kept.pid()}, Background::on, patient_grace);
    // A program of no known kind that this program started survives even in
    // the work's folder; a server it started does not.
    EXPECT_EQ(to_json(stopped).dump(), R"({"count":1,"kinds":{"python":1}})");
    EXPECT_EQ(signals_of(server, 1).size(), 1U);
    for (const auto* alive : {&kept, &other, &script}) EXPECT_EQ(::kill(alive->pid(), 0), 0);
}

TEST_F(MarkedProcesses, AProcessIgnoringTerminateIsKilledAfterTheGraceUnlessAtQuit) {
    auto& stubborn = start("node", {"--ignore-term"});
    // The count covers processes that were signalled, not those that ended: SIGTERM was ignored
    // and, with Background::off, no kill follows.
    EXPECT_EQ(stop_works_counted({{work_, folder()}}, {}, Background::off, short_grace).count, 1U);
    EXPECT_EQ(stubborn.wait(0ms), std::nullopt);

    EXPECT_EQ(launch_cleanup()->holds(), 0U);
    EXPECT_EQ(stop_works_counted({{work_, folder()}}, {}, Background::on, short_grace).count, 1U);
    // Without a launch clean-up under way the follow-up holds no start.
    EXPECT_EQ(launch_cleanup()->holds(), 0U);
    // The kill comes from the background after the call has returned and the 300 ms grace has
    // passed, hence the wait.
    const auto status = stubborn.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(MarkedProcesses, AKillFollowUpDuringTheLaunchCleanUpHoldsStarts) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    auto& stubborn = start("node", {"--ignore-term"});
    // The follow-up takes a hold of its own only while one exists already; this one plays the
    // launch clean-up.
    std::optional<LaunchCleanupHold> launch{launch_cleanup()->hold()};
    EXPECT_EQ(stop_works_counted({{work_, folder()}}, {}, Background::on, short_grace).count, 1U);
    // Read while the grace still runs: one hold is the test's, the other the follow-up's.
    EXPECT_EQ(launch_cleanup()->holds(), 2U);
    // Has to go before the wait below, which ends only at 0 holds; from here on the follow-up
    // alone delays it.
    launch.reset();
    support::run_task(runtime, wait_for_launch_cleanup());
    // Starts went on only once the survivor had its kill.
    const auto status = stubborn.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST_F(MarkedProcesses, DroppingTheLastHoldStopsTheEndedWorkSparingLiveAdapters) {
    auto& spared = start("node");
    auto& stopped = start("node");
    Works registry;
    registry.begin("a", work_, folder());
    {
        // The function names the pids to spare and is asked when the hold goes, not when it is
        // taken.
        const Hold hold{registry, "a", [&] { return std::vector<pid_t>{spared.pid()}; }};
        // The session is over, but the hold keeps its work alive. Leaving this scope is what stops
        // the processes.
        EXPECT_EQ(registry.end("a", std::nullopt, false), std::nullopt);
    }
    EXPECT_EQ(signals_of(stopped, 1).size(), 1U);
    // The summary is written once the outcome is known, possibly after the process has reported
    // its signal, so it is polled for.
    ASSERT_TRUE(support::wait_until(
        [&] { return logged("agents: work " + work_ + " ended; stopped 1 of 1 process(es): 1 node"); }));
    EXPECT_EQ(::kill(spared.pid(), 0), 0);
}

TEST_F(MarkedProcesses, TheCatchUpStopsEndedWorksAndListsWorktrees) {
    auto& node = start("node");
    const Known known_works{.repos = {}, .recent = {}, .ended = {{work_, folder()}}};
    const auto caught = catch_up(known_works, CatchUpBudget{.stop = patient_grace, .git = 10s});
    EXPECT_EQ(caught.stopped, 1U);
    EXPECT_EQ(signals_of(node, 1).size(), 1U);
    EXPECT_TRUE(logged("agents: launch catch-up stopped 1 process(es) of ended work"));

    support::GitRepo repo;
    repo.commit("first");
    const auto linked = repo.add_worktree("t1", "t1");
    // The main checkout comes first. Paths are made canonical because the temporary folder may be
    // reached through a symbolic link.
    EXPECT_EQ(git_worktrees(repo.path()), (std::vector<fs::path>{fs::canonical(repo.path()), fs::canonical(linked)}));
    EXPECT_TRUE(git_worktrees(dir_ / "not-a-repository").empty());
}

TEST_F(MarkedProcesses, AHangingGitIsKilledAndItsRepositorySkipped) {
    const auto pid_file = dir_ / "git.pid";
    // The pid is written to another name and then moved, so the file is complete as soon as it
    // exists. exec keeps the shell's pid, so the number also names the sleep.
    support::write_script(dir_ / "bin" / "git", "echo $$ > " + pid_file.string() + ".tmp && mv " +
                                                    pid_file.string() + ".tmp " + pid_file.string() + "\nexec sleep 600");
    const char* inherited = std::getenv("PATH");
    const support::ScopedEnv path{"PATH", (dir_ / "bin").string() + ":" + (inherited != nullptr ? inherited : "")};
    EXPECT_TRUE(git_worktrees(dir_.path(), 2s).empty());
    EXPECT_TRUE(logged("agents: git worktree list in " + dir_.path().string() +
                       " did not finish within 2 s; skipped it"));
    // Its whole group went with it (when it got as far as saying who it was).
    if (fs::exists(pid_file)) {
        const auto hung = std::stoi(support::read_file(pid_file));
        // kill fails only when the process is gone from the process table, which can take a moment
        // after the kill.
        EXPECT_TRUE(support::wait_until([&] { return ::kill(hung, 0) != 0; }));
    }
}

}  // namespace
}  // namespace corvane::agents::marked
