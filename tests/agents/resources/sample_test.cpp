// One sampling round of the Linux platform over fixture cgroup trees: the
// pool's figures, each session scope's, the pressure the desktop feels, and
// the check for agent work outside the pool.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "agents/resources/linux/platform/linux_sample.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::resources::linux {
namespace {

using Opt = std::optional<std::uint64_t>;

// Lays out a small cgroup v2 tree in a temporary folder and points the platform at it, so each
// test decides every figure by writing plain files. Tests change the tree or `config` between
// samples and expect the next call to show it, so a sample has to read the files afresh.
class SampleTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(pool());
        std::filesystem::create_directories(tree.path().string() + manager + "/session.slice");
        std::filesystem::create_directories(tree.path().string() + own);
        // This is the single-line form `/proc/self/cgroup` has under cgroup v2: hierarchy 0, no
        // controller names, then the path from the mount's root.
        support::write_file(tree / "own-cgroup", fmt::format("0::{}\n", own));
        platform::set_paths({.cgroup_root = tree.path(), .own_cgroup = tree / "own-cgroup"});
    }
    [[nodiscard]] std::filesystem::path pool() const {
        // The folder's name carries the slug "w" from `config`, so the two have to change
        // together.
        return tree.path().string() + manager + "/app.slice/app-w_agents.slice";
    }
    // Joined as strings on purpose: `path` starts with a slash, and `operator/` on a filesystem
    // path would drop the temporary folder in front of an absolute right-hand side and reach the
    // machine's real root.
    [[nodiscard]] std::filesystem::path at(const std::string& path) const { return tree.path().string() + path; }
    // A populated group below `path`.
    void group(const std::string& path) const {
        std::filesystem::create_directories(at(path));
        // A group counts as running work only while it is populated; `outside_row` gives no row
        // for "populated 0".
        support::write_file(at(path) / "cgroup.events", "populated 1\nfrozen 0\n");
    }

    // The order of these members matters: `own` is built from `manager`, and `config` takes its
    // data folder from `tree`, so each has to come after what it reads.
    support::TempDir tree{"corvane-sample"};
    std::string manager = fmt::format("/user.slice/user-{0}.slice/user@{0}.service", ::getuid());
    std::string own = manager + "/app.slice/app-test-1.scope";
    platform::Config config{.slug = "w", .data_dir = tree.path()};
};

TEST_F(SampleTest, PoolFiguresPressureAndDisk) {
    struct Case {
        const char* name;
        const char* stat;
        Opt memory;
    };
    // Pool memory is anon plus unevictable: 1,048,576 + 4,096 = 1,052,672, with the 9 bytes of
    // file cache left out. A missing unevictable line counts as zero, but without anon there is no
    // figure at all, even though unevictable is there.
    const Case cases[] = {
        {"anon and unevictable", "anon 1048576\nfile 9\nunevictable 4096\n", 1'052'672},
        {"anon alone", "anon 1048576\n", 1'048'576},
        {"no anon", "unevictable 4096\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::write_file(pool() / "memory.stat", c.stat);
        CpuSeen seen;
        EXPECT_EQ(platform::pool_sample(config, {}, 5, seen).pool_memory_bytes, c.memory);
    }
    support::write_file(pool() / "memory.current", "77\n");
    support::write_file(pool() / "memory.events", "low 0\nhigh 12\nmax 3\noom 1\noom_kill 1\n");
    support::write_file(pool() / "memory.pressure", "some avg10=1.00 total=0\nfull avg10=0.50 total=0\n");
    // Two places outside the pool report pressure. The expected "some" of 7.0 is the session
    // slice's and not the 2.5 of the test's own scope, while the "full" of 0.0 matches the only
    // full line outside the pool, the one written here.
    support::write_file(at(own) / "memory.pressure", "some avg10=2.50 total=0\nfull avg10=0.00 total=0\n");
    support::write_file(at(manager) / "session.slice/memory.pressure", "some avg10=7.00 total=0\n");
    CpuSeen seen;
    const auto signals = platform::pool_sample(config, {}, 5, seen);
    EXPECT_EQ(signals.pool_memory_current_bytes, Opt{77});
    EXPECT_EQ(signals.memory_events, (MemoryEvents{.max = 3, .oom = 1, .oom_kill = 1, .high = 12}));
    EXPECT_EQ(signals.pool_memory_pressure_full, 0.5);
    EXPECT_EQ(signals.memory_pressure_some, 7.0);
    EXPECT_EQ(signals.memory_pressure_full, 0.0);
    EXPECT_TRUE(signals.free_disk_bytes.has_value());
    EXPECT_EQ(signals.now_ms, 5u);
    // A pool sample does not look for outside work, so that part stays absent until
    // `outside_sample` is called.
    EXPECT_EQ(signals.outside.look, Outside::Look::absent);

    // Without its max line the events file gives no counters, although high and oom can be read.
    // An empty memory.current likewise gives nothing instead of 0, so an unreadable figure can't
    // pass for an idle pool.
    support::write_file(pool() / "memory.events", "high 12\noom 1\n");
    support::write_file(pool() / "memory.current", "");
    EXPECT_EQ(platform::pool_sample(config, {}, 5, seen).memory_events, std::nullopt);
    EXPECT_EQ(platform::pool_sample(config, {}, 5, seen).pool_memory_current_bytes, std::nullopt);
    // The max line alone is enough; the counters that are not listed stay at zero.
    support::write_file(pool() / "memory.events", "max 0\n");
    EXPECT_EQ(platform::pool_sample(config, {}, 5, seen).memory_events, MemoryEvents{});

    // With the pool gone its figures and its session disappear, but the desktop's pressure stays
    // at 7.0 because those files lie outside the pool's folder. The missing data folder costs only
    // the free disk figure.
    std::filesystem::remove_all(pool());
    config.data_dir = tree / "missing";
    const auto bare = platform::pool_sample(config, {{"s", "u"}}, 5, seen);
    EXPECT_EQ(bare.pool_memory_bytes, std::nullopt);
    EXPECT_TRUE(bare.sessions.empty());
    EXPECT_EQ(bare.memory_pressure_some, 7.0);
    EXPECT_EQ(bare.free_disk_bytes, std::nullopt);
}

// The steps share one `seen` and build on each other, so their order is part of the test. The
// figure is CPU time used over time passed: 1,000,000 microseconds in 2,000 ms is 50 percent, and
// 4,000,000 in 2,000 ms is 200, so more than one busy core goes past 100.
TEST_F(SampleTest, SessionCpuFromTheEarlierReading) {
    const auto scope = pool() / "u1";
    std::filesystem::create_directories(scope);
    auto usage = [&](std::uint64_t usec) { support::write_file(scope / "cpu.stat", fmt::format("usage_usec {}\n", usec)); };
    CpuSeen seen;
    struct Step {
        std::uint64_t usec;
        std::uint64_t ms;
        std::optional<double> percent;
    };
    // The last step shows that a reading without a percentage is still remembered: its 50 comes
    // from 1,001,000 - 1,000 microseconds between 7,000 and 9,000 ms. Measured against the older
    // 7,000,000 the counter would seem to have gone back again.
    const Step steps[] = {
        {1'000'000, 1'000, std::nullopt},  // a first reading has nothing to compare with
        {2'000'000, 3'000, 50.0},
        {6'000'000, 5'000, 200.0},
        {7'000'000, 5'000, std::nullopt},  // the same millisecond
        {1'000, 7'000, std::nullopt},      // a counter that went back
        {1'001'000, 9'000, 50.0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.ms);
        usage(step.usec);
        const auto record = platform::session_sample("s", "u1", pool(), step.ms, seen);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->cpu_percent, step.percent);
    }
    // A scope whose folder does not exist gives no record, which is how a pool sample leaves out
    // ended sessions.
    EXPECT_EQ(platform::session_sample("s", "gone", pool(), 10'000, seen), std::nullopt);
}

TEST_F(SampleTest, SessionRecordAndPruning) {
    const auto scope = pool() / "u1";
    std::filesystem::create_directories(scope);
    // The test's own pid is a live process whose name can be looked up for `top_process`. The
    // second line is not a number and must not spoil the record.
    support::write_file(scope / "cgroup.procs", fmt::format("{}\nx\n", ::getpid()));
    support::write_file(scope / "memory.stat", "anon 10\nunevictable 5\n");
    // The 9000 differs from the single valid pid in cgroup.procs, so the expected count can only
    // come from this file.
    support::write_file(scope / "pids.current", "9000\n");
    // An empty io.stat means nothing written, hence 0; further down the file is removed and the
    // figure becomes unknown.
    support::write_file(scope / "io.stat", "");
    support::write_file(scope / "cpu.stat", "usage_usec 5\n");
    // Starts with a reading for a session whose unit has no folder. The sample has to drop it, or
    // `seen` would grow with every session that ever ran.
    CpuSeen seen{{"vanished", {1, 1}}};
    const auto signals = platform::pool_sample(config, {{"a", "u1"}, {"vanished", "none"}}, 5, seen);
    ASSERT_EQ(signals.sessions.size(), 1u);
    const auto& record = signals.sessions[0];
    EXPECT_EQ(record.sid, "a");
    EXPECT_EQ(record.memory_bytes, Opt{15});
    EXPECT_EQ(record.processes, Opt{9000});
    EXPECT_EQ(record.written_bytes, Opt{0});  // io.stat decides, the processes' io files are not read
    EXPECT_FALSE(record.slowed);
    ASSERT_TRUE(record.top_process);
    EXPECT_FALSE(record.top_process->empty());
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen.contains("a"));

    std::filesystem::remove(scope / "io.stat");
    // This number is above the largest pid Linux hands out, so there is no process whose own io
    // figures could stand in for the removed io.stat.
    support::write_file(scope / "cgroup.procs", "999999999\n");
    EXPECT_EQ(platform::pool_sample(config, {{"a", "u1"}}, 7, seen).sessions[0].written_bytes, std::nullopt);
}

TEST(OutsideKinds, RecognisedByWhereTheyLie) {
    struct Case {
        const char* relative;
        std::optional<OutsideKind> kind;
    };
    // The same name can count in one place and not in another: a run- scope counts below app.slice
    // but not below system.slice, and machine.slice takes libpod- but not docker-. The run- prefix
    // needs something after it, and in the docker folder only direct children count.
    const Case cases[] = {
        {"app.slice/run-u12.service", OutsideKind::service},
        {"app.slice/run-u12.scope", OutsideKind::scope},
        {"run-.scope", std::nullopt},
        {"system.slice/run-u12.service", OutsideKind::service},
        {"system.slice/run-u12.scope", std::nullopt},
        {"system.slice/docker-abc.scope", OutsideKind::container},
        {"machine.slice/libpod-abc.scope", OutsideKind::container},
        {"machine.slice/docker-abc.scope", std::nullopt},
        {"docker/anything", OutsideKind::container},
        {"docker/a/b", std::nullopt},
        {"app.slice/libpod-x.scope", OutsideKind::container},
        {"app.slice/plain.scope", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        EXPECT_EQ(outside_kind(c.relative), c.kind);
    }
    // Without a process name the row is named after its kind; with one, as in the "node" row
    // below, the process name wins.
    EXPECT_EQ(outside_row("/a/docker-x.scope", "populated 1\n", std::nullopt, 5, "s")->name, "container");
    EXPECT_EQ(outside_row("/docker/abc", "populated 1\n", std::nullopt, 5, std::nullopt)->name, "container");
    EXPECT_EQ(outside_row("/a/run-x.service", "populated 1\n", std::nullopt, 5, std::nullopt)->name, "service");
    EXPECT_EQ(outside_row("/a/run-x.scope", "populated 1\n", "node", 5, std::nullopt)->name, "node");
    EXPECT_EQ(outside_row("/a/run-x.scope", "populated 0\n", "node", 5, std::nullopt), std::nullopt);
    // Linux adds " (deleted)" to the link of a running program whose file was removed or replaced,
    // and that suffix must not end up in the name. A bare "/" has no last part, so it gives no
    // name.
    EXPECT_EQ(outside_name("/usr/bin/node (deleted)", std::nullopt), "node");
    EXPECT_EQ(outside_name("/", std::nullopt), std::nullopt);
}

TEST(OutsideMemory, FirstRoundPrimesAndNewWorkIsReportedWhileSessionsRun) {
    OutsideSeen seen;
    // Stands for the question whether a group no longer found still lives; the answer here is no.
    auto none = [](const std::string&) { return false; };
    using Report = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // The first round only fills the baseline, even with a session running: what was there before
    // can't be blamed on a session.
    EXPECT_EQ(seen.observe({"/old"}, {}, true, none), Report{});
    EXPECT_EQ(seen.observe({"/old", "/quiet"}, {}, false, none), Report{});  // no session: baseline
    // A group new since the baseline is reported without an owner, while a traced one is reported
    // with its session even though the walk did not find it.
    EXPECT_EQ(seen.observe({"/old", "/quiet", "/new"}, {{"/traced", "s1"}}, true, none),
              (Report{{"/new", std::nullopt}, {"/traced", "s1"}}));
    // The traced group keeps its first owner while it lives, also once found.
    EXPECT_EQ(seen.observe({"/traced"}, {{"/traced", "s2"}}, true, none), (Report{{"/traced", "s1"}}));
    // Neither found nor traced this round, but the callback says it lives, so it is still reported
    // under s1. Once the callback says no, the next round drops it.
    EXPECT_EQ(seen.observe({}, {}, true, [](const std::string& p) { return p == "/traced"; }), (Report{{"/traced", "s1"}}));
    EXPECT_EQ(seen.observe({}, {}, true, none), Report{});
}

TEST_F(SampleTest, OutsideCheckFindsTracesAndWarnsOnceWhenShort) {
    // The capture is cleared first, so warnings logged by earlier tests do not enter the count at
    // the end.
    auto& capture = support::LogCapture::install();
    capture.clear();
    OutsideSeen seen;
    // Present before the first round, so it becomes part of the baseline and stays out of the
    // later lists as well.
    group(manager + "/app.slice/run-early.service");
    const auto first = platform::outside_sample(config, {}, seen);
    EXPECT_EQ(first.look, Outside::Look::checked);
    EXPECT_TRUE(first.found.empty());

    group(manager + "/app.slice/run-later.service");
    group("/system.slice/docker-c1.scope");
    group(manager + "/app.slice/app-w_agents.slice/run-inside.scope");  // the pool is never entered
    const auto second = platform::outside_sample(config, {{"s", "unit"}}, seen);
    ASSERT_EQ(second.found.size(), 2u);
    EXPECT_EQ(second.found[0].name, "container");
    EXPECT_EQ(second.found[1].name, "service");
    EXPECT_EQ(second.found[1].owner, std::nullopt);

    // Deeper than five slices is not entered.
    std::string deep = manager;
    // Builds six nested slices, one more than the walk enters, so the count below stays at the two
    // groups already found.
    for (int level = 1; level <= 6; ++level) deep += fmt::format("/l{}.slice", level);
    group(deep + "/run-deep.service");
    EXPECT_EQ(platform::outside_sample(config, {{"s", "unit"}}, seen).found.size(), 2u);

    // 300 folders exceed the limit of 256, so both rounds below stop early. Their lists are
    // ignored because they may be short; only the single warning for the two rounds matters.
    for (int i = 0; i < 300; ++i) std::filesystem::create_directories(at(fmt::format("{}/f{}.slice", manager, i)));
    static_cast<void>(platform::outside_sample(config, {{"s", "unit"}}, seen));
    static_cast<void>(platform::outside_sample(config, {{"s", "unit"}}, seen));
    const auto lines = capture.take_messages();
    EXPECT_EQ(std::ranges::count(lines, "resources: the check for work outside the pool stopped after 256 folders; its "
                                        "list may be short"),
              1);

    // This path has no user manager in it, so there is no tree to search. The result has to say
    // that nothing was checked, which differs from a check that found nothing.
    support::write_file(tree / "own-cgroup", "0::/system.slice/x.service\n");
    EXPECT_EQ(platform::outside_sample(config, {}, seen).look, Outside::Look::not_checked);
}

}  // namespace
}  // namespace corvane::agents::resources::linux
