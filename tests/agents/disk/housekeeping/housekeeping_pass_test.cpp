// The clean-up pass over a synthetic data folder and home, with the real
// agents state.

#include <sys/time.h>

#include <gtest/gtest.h>

#include "agents/disk/housekeeping/housekeeping.h"
#include "agents/disk/housekeeping/journals.h"
#include "agents/disk/housekeeping/shared_folders.h"
#include "agents/runtime/state/state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/states.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::housekeeping {
namespace {

// Two tallies of 1'999'999 bytes add up to 3'999'998, which prints as 3 MB, although each prints
// as 1 MB on its own line. Dividing each step first and adding afterwards would give 2.
TEST(HousekeepingSummary, SumsBytesBeforeDividing) {
    PassReport report{.before = 48'211'000'000, .after = std::nullopt};
    report.tallies[0] = {.removed = 1, .bytes = 1'999'999};
    report.tallies[1] = {.removed = 1, .bytes = 1'999'999, .kept = 1};
    // The position in tallies picks the label: 0 is transcripts, 1 orphan journals, 3 stray Rust
    // build folders. Failed and kept counts are printed only where they are not zero.
    report.tallies[3] = {.removed = 2, .failed = 3};
    EXPECT_EQ(summary(report),
              "3 MB in all; volume free 48211 MB before, unread after; transcripts 1 (1 MB); orphan journals 1 (1 MB), "
              "1 kept (in use or held); shared Rust build folder 0 (0 MB); stray Rust build folders 2 (0 MB), 3 failed; "
              "old Codex rollouts 0 (0 MB); old Google runtimes 0 (0 MB); scratch and browser leftovers 0 (0 MB); "
              "stopped processes 0 (0 MB); worktrees 0 (0 MB)");
    report.dry_run = true;
    EXPECT_TRUE(summary(report).starts_with("3 MB in all (dry run, nothing deleted); volume free"));

    // Only the exact text "1" turns the dry run on. A trailing space, "true" or an empty value
    // leaves it off, just like an unset variable, which the nullopt row stands for.
    for (const auto& [value, dry] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"1", true}, {"true", false}, {"1 ", false}, {"0", false}, {"", false}, {std::nullopt, false}}) {
        support::ScopedEnv env{"REDEZIDID_HOUSEKEEPING_DRY_RUN", value};
        EXPECT_EQ(dry_run_switch(), dry) << value.value_or("<unset>");
    }
}

// RUNNING is shared by the whole process, so a pass that left it set would make later ones skip.
// The throw unwinds the guard before the catch block is entered, and that is what clears the flag.
TEST(HousekeepingFlag, EveryExitClearsIt) {
    ASSERT_FALSE(RUNNING.load());
    try {
        // Claiming and releasing are separate: take() sets the flag, and the guard built after it
        // clears it on destruction. Build a guard only after take() has returned true, or it would
        // clear a flag that another pass holds.
        ASSERT_TRUE(RunningGuard::take());
        const RunningGuard guard;
        throw std::runtime_error("a step failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(RUNNING.load());
}

// Runs the pass on an app with its own runtime and two temporary folders. Members are destroyed in
// reverse order, so the app goes before the folders its state points to.
class HousekeepingPass : public ::testing::Test {
protected:
    void SetUp() override {
        // The capture is reached through a reference, so lines logged by an earlier test are
        // dropped first; the tests below count lines exactly.
        logs.clear();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"});
    }
    void TearDown() override { app->state<rt::Runtime>().shutdown(); }

    // Kept out of SetUp because each test chooses the release flag and the starting index. It must
    // be called before run(), which works on the state registered here.
    void make_state(bool release_app, journal::Index index = {}) {
        manage_states(*app, Stores{.data_dir = data.path(), .home = home.path(), .release_app = release_app,
                             .index = std::move(index)},
                      StateDeps{.runtime = &app->state<rt::Runtime>()});
    }
    std::vector<std::string> pass_lines() {
        std::vector<std::string> found;
        for (auto& line : logs.take_messages())
            if (line.starts_with("agents: cleanup pass")) found.push_back(line);
        return found;
    }
    // Every path below the data folder with its size, as a fingerprint.
    std::string tree() {
        // Holds paths and file sizes only. That is enough to show a deletion, an added file or a
        // truncation, but not a change of times.
        std::string text;
        for (const auto& entry : std::filesystem::recursive_directory_iterator{data.path()})
            text += entry.path().string() + (entry.is_regular_file() ? ":" + std::to_string(entry.file_size()) : "") + "\n";
        return text;
    }
    void old_orphan(const std::string& sid) {
        const auto path = data / "agents/journals" / (sid + ".jsonl");
        // One such file prints as 1 MB and two as 3 MB, so the tests also see whether bytes are
        // summed before they are divided.
        support::write_file(path, std::string(1'999'999, 'j'));
        // run() takes no clock, so the file is dated to January 1970, which makes it old at
        // whatever time the test runs. The times are set after the write, which would otherwise
        // refresh them.
        const struct timeval times[2] = {{1'000'000, 0}, {1'000'000, 0}};
        ::lutimes(path.c_str(), times);
    }

    support::TempDir data{"corvane-hk-data"};
    support::TempDir home{"corvane-hk-home"};
    support::LogCapture& logs = support::LogCapture::install();
    std::unique_ptr<framework::App> app;
};

TEST_F(HousekeepingPass, ADryRunChangesNothingAndSaysSo) {
    make_state(true);
    old_orphan("gone-1");
    old_orphan("gone-2");
    // Taken after the state and both orphans are in place, so that any difference later comes from
    // the pass itself.
    const auto before = tree();
    support::ScopedEnv dry{"REDEZIDID_HOUSEKEEPING_DRY_RUN", "1"};
    // The second argument names the trigger: false logs as daily, true as low disk. A dry run
    // still counts as a pass that ran, so it returns true and releases the flag.
    ASSERT_TRUE(run(*app, false));
    EXPECT_FALSE(RUNNING.load());
    EXPECT_EQ(tree(), before);
    const auto lines = pass_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("agents: cleanup pass (daily) 3 MB in all (dry run, nothing deleted); volume free "))
        << lines[0];
    // The orphans are counted as if deleted, 2 files and 3'999'998 bytes. The text stops before
    // the figures for scratch leftovers, so none are fixed for that step.
    EXPECT_NE(lines[0].find("; transcripts 0 (0 MB); orphan journals 2 (3 MB); shared Rust build folder 0 (0 MB); "
                            "stray Rust build folders 0 (0 MB); old Codex rollouts 0 (0 MB); old Google runtimes 0 (0 MB); "
                            "scratch and browser leftovers "),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(lines[0].ends_with("(not the release app)"));
}

TEST_F(HousekeepingPass, OutsideTheReleaseAppSharedFoldersAreSkipped) {
    make_state(false);
    old_orphan("gone");
    // Lies in the shared build folder under home, while the orphan lies in the data folder. Only
    // the shared folders depend on the release flag, so the orphan goes and this file stays.
    support::write_file(home / ".cache/com.harbrook.redezidid/cargo-target/debug/big", "x");
    ASSERT_TRUE(run(*app, true));
    EXPECT_FALSE(std::filesystem::exists(data / "agents/journals/gone.jsonl"));
    EXPECT_TRUE(std::filesystem::exists(home / ".cache/com.harbrook.redezidid/cargo-target/debug/big"));
    const auto lines = pass_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("agents: cleanup pass (low disk) 1 MB in all; volume free ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("; worktrees 0 (0 MB); shared folders skipped (not the release app)")) << lines[0];
    // Calling the wipe directly, without a pass around it, also does nothing here, even though the
    // folder still has a file in it.
    EXPECT_EQ(floor_wipe(app->state<SharedFolders>(), 0), Tally{});
}

TEST_F(HousekeepingPass, ATriggerDuringAPassIsSkippedAndLeavesTheFlag) {
    make_state(false);
    // The test claims the flag itself and so plays the part of a pass in progress.
    ASSERT_TRUE(RunningGuard::take());
    const RunningGuard held;
    EXPECT_FALSE(run(*app, false));
    EXPECT_FALSE(run(*app, true));
    // A refused run must not clear a flag it did not take, or a third trigger could start beside
    // the pass still running. The guard clears it when the test ends.
    EXPECT_TRUE(RUNNING.load());
    const auto lines = pass_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "agents: cleanup pass already running; this daily pass is skipped",
                         "agents: cleanup pass already running; this low-disk trigger is skipped; the next low reading "
                         "retries at the trigger's own cadence"}));
}

TEST_F(HousekeepingPass, PrunedTranscriptsAreMarkedAndSaved) {
    journal::Index index;
    journal::IndexEntry done;
    done.sid = "done";
    done.state = session::State::exited;
    done.started = 1'000;
    // Seconds since the epoch, so this finished session is decades old by the real clock.
    done.ended = 2'000;
    index.sessions.push_back(done);
    make_state(false, index);
    support::write_file(data / "agents/journals/done.jsonl", "line\n");
    ASSERT_TRUE(run(*app, false));
    EXPECT_FALSE(std::filesystem::exists(data / "agents/journals/done.jsonl"));
    // Read back from the file rather than from the app's state, which shows that the mark reached
    // the disk.
    const auto saved = journal::Index::load_status(data / "agents/index.json");
    ASSERT_EQ(saved.index.sessions.size(), 1u);
    EXPECT_TRUE(saved.index.sessions[0].journal_pruned);
}

}  // namespace
}  // namespace corvane::agents::housekeeping
