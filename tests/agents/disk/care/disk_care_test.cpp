// The disk floor over a real process tree and the free-space watch over a
// scripted volume, with the real agents and disk states.

#include <gtest/gtest.h>

#include "agents/disk/disk.h"
#include "agents/disk/care/disk_floor/floor.h"
#include "agents/disk/housekeeping/tally.h"
#include "agents/init/init.h"
#include "agents/init/states.h"
#include "agents/signin/login/logins.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "notify/notify.h"
#include "rt/runtime.h"
#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fixed_listings.h"
#include "support/log_capture.h"

namespace corvane::agents {
namespace {

// Banners go to a scripted notification service on a private bus.
[[maybe_unused]] auto& bus_environment = support::add_session_bus_environment();

// GNOME's notification settings at their defaults (banners shown), whatever
// this computer's own are; set before any thread starts.
class DefaultSettings : public ::testing::Environment {
public:
    // GSettings' memory backend starts from the schema defaults and leaves the user's stored
    // settings unread. The final 1 replaces a value already in the environment.
    void SetUp() override { ::setenv("GSETTINGS_BACKEND", "memory", 1); }
};
[[maybe_unused]] ::testing::Environment* const settings_environment =
    ::testing::AddGlobalTestEnvironment(new DefaultSettings);
constexpr std::uint64_t gb = 1'000'000'000;
// A pass runs lsof and walks folders: a loaded machine may take a while.
constexpr std::chrono::seconds pass_limit{120};

TEST(DiskFloor, ReadsStatFilesAndWordsTheReason) {
    // A program name may itself hold spaces and brackets, so the fields count from the last
    // closing bracket: after "(a) b)" come the state S and then the parent, 45. Text with no
    // brackets, or with no number after the state, gives nothing.
    EXPECT_EQ(disk_floor::ppid_of_stat("123 (a) b) S 45 1 1"), 45);
    EXPECT_FALSE(disk_floor::ppid_of_stat("123 a S 45"));
    EXPECT_FALSE(disk_floor::ppid_of_stat("123 (a) S"));
    EXPECT_EQ(disk_floor::reason(15 * gb, 2000 * gb),
              "Work stopped: the disk has 15.0 GB free (0%). The app stops agent work at 2% free and holds new work "
              "until 5% is free.");
}

// Signal 0 delivers nothing and just checks that the pid exists. A killed process that its parent
// has not reaped still passes, so the wait for the deaths below reads snapshots instead.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(DiskFloor, KillsTheShellsBelowASessionAndWhatTheyStartedOnly) {
    // The adapter's stand-in starts a shell running two programs (make and
    // cc in real work) and a worker that is no shell.
    support::Child adapter{{.argv = {"bash", "-c",
                                     "bash -c 'sleep 600 & sleep 600 & wait' & sleep 600 & echo ready; wait"}}};
    ASSERT_EQ(adapter.read_line(std::chrono::seconds(10)), "ready");
    std::vector<pid_t> work;
    // The adapter prints ready after putting the inner shell in the background, which may not have
    // started its two sleeps yet. Polling waits for all three: the shell and both programs.
    ASSERT_TRUE(support::wait_until([&] {
        work = disk_floor::work_of(adapter.pid(), disk_floor::snapshot());
        return work.size() == 3;
    }));
    const auto procs = disk_floor::snapshot();
    std::vector<pid_t> worker;
    for (const auto& p : procs)
        if (p.ppid == adapter.pid() && std::find(work.begin(), work.end(), p.pid) == work.end()) worker.push_back(p.pid);
    ASSERT_EQ(worker.size(), 1u);

    std::vector<disk_floor::Proc> seen;
    for (const auto pid : work) {
        const auto found = std::find_if(procs.begin(), procs.end(), [&](const auto& p) { return p.pid == pid; });
        ASSERT_NE(found, procs.end());
        seen.push_back(*found);
    }
    auto reused = seen;
    for (auto& proc : reused) proc.start += 1;  // processes that took the pids later
    // The start time tells a process from a later one with the same pid. With each start one off,
    // no record matches a live process, so the count is 0 and the work survives.
    EXPECT_EQ(disk_floor::kill_as_seen(reused), 0u);
    for (const auto pid : work) EXPECT_TRUE(alive(pid));
    EXPECT_EQ(disk_floor::kill_as_seen(seen), 3u);
    // The inner shell's sleeps pass to a new parent when it dies. Entries now below process 1
    // count as gone, since when they are reaped is out of the test's hands.
    EXPECT_TRUE(support::wait_until([&] {
        const auto now = disk_floor::snapshot();
        return std::none_of(now.begin(), now.end(), [&](const auto& p) {
            return std::find(work.begin(), work.end(), p.pid) != work.end() && p.ppid != 1;
        });
    }));
    EXPECT_TRUE(alive(adapter.pid()));
    EXPECT_TRUE(alive(worker[0]));
}

// A volume whose readings and clock the test sets.
class ScriptedVolume final : public disk::Volume {
public:
    std::optional<disk::Reading> reading;
    std::uint64_t clock = 1'700'000'000;
    std::optional<disk::Reading> read() override { return reading; }
    // The limits come from the real function, so a 2000 GB reading gives a warning at 100 GB, low
    // at 50 GB and the floor at 20 GB.
    disk::Thresholds thresholds(const disk::Reading& r) override { return disk::thresholds_for(r.total_bytes); }
    std::uint64_t now() override { return clock; }
};

// Each test gets a fresh app with runtime, agent states, supervisor, machine and notifications.
// Readings go in through disk::check, so the test decides when one happens. Passes and floor
// actions still run on the runtime's pool, so a test waits for them before it looks at their
// results.
class DiskWatch : public ::testing::Test {
protected:
    void SetUp() override {
        logs.clear();
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"});
        manage_states(*app, Stores{.data_dir = data.path(), .home = home.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>()});
        app->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
        app->state<supervisor::SupervisorState>().actions = supervisor_actions();
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1"});
        notifications.reply("GetServerInformation", support::DbusReply::value("('scripted', 'corvane', '1.0', '1.2')"));
        notifications.reply("Notify", support::DbusReply::value("(uint32 7,)"));
        app->manage<notify::NotifyState>(notify::app_deps(*app));
        auto& notify = app->state<notify::NotifyState>();
        notify.init(notify::Mode::desktop);
        // Host banners wait for the first probe's status.
        ASSERT_TRUE(support::wait_until([&] {
            const auto status = notify.status();
            return status && status->banners == notify::Banners::ok;
        }));
        // The passes the watch starts are counted, not what they remove.
        app->manage<sweep::Readers>(support::fixed_listings());
        disk::init(*app, data.path(), disk::Watch::none);
    }
    void TearDown() override {
        // The floor action and the clean-up pass run on the pool; let them end.
        EXPECT_TRUE(support::wait_until([] { return !disk_floor::ACTING.load() && !housekeeping::RUNNING.load(); },
                                        pass_limit));
        // Shutdown comes after the wait, so no action or pass still needs the pool or the folders.
        app->state<rt::Runtime>().shutdown();
    }
    // Feeds one reading on a 2000 GB volume and returns just the notice, floor and low lines, so
    // banner and clean-up lines do not disturb exact comparisons. The floor action's own report
    // also starts with "agents: disk floor (" and would be returned too if it were still waiting
    // in the capture.
    std::vector<std::string> check_at(std::uint64_t free_gb) {
        volume.reading = disk::Reading{.free_bytes = free_gb * gb, .total_bytes = 2000 * gb};
        disk::check(*app, volume);
        std::vector<std::string> disk_lines;
        for (auto& line : take())
            if (line.starts_with("agents: disk notice") || line.starts_with("agents: disk floor (") ||
                line.starts_with("agents: disk floor lifted") || line.starts_with("agents: disk low ("))
                disk_lines.push_back(line);
        return disk_lines;
    }
    disk::DiskState& state() { return app->state<disk::DiskState>(); }
    // Every line logged so far, kept for waits on a pass's summary.
    std::vector<std::string> take() {
        // take_messages hands over what the capture holds, so a line drained here would be lost to
        // passes_ended without the copy in seen.
        auto lines = logs.take_messages();
        seen.insert(seen.end(), lines.begin(), lines.end());
        return lines;
    }
    // The count is of all passes since the test began, so callers ask for 1, 2 and 3 in turn. The
    // match is exact: with one pass too many the wait runs to its limit and fails.
    bool passes_ended(std::size_t count) {
        return support::wait_until([&] {
            static_cast<void>(take());
            return std::count_if(seen.begin(), seen.end(), [](const std::string& line) {
                       return line.starts_with("agents: cleanup pass (low disk)");
                   }) == static_cast<long>(count);
        }, pass_limit);
    }
    std::vector<std::string> seen;

    // Members go in reverse order, so the app is destroyed while the scripted service, the log
    // capture and both folders still exist.
    support::TempDir data{"corvane-disk-data"};
    support::TempDir home{"corvane-disk-home"};
    support::LogCapture& logs = support::LogCapture::install();
    support::ScriptedService notifications{"org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications"};
    std::unique_ptr<framework::App> app;
    ScriptedVolume volume;
};

TEST_F(DiskWatch, FallingAndRisingFreeSpaceMovesTheNoticeAndTheHold) {
    EXPECT_TRUE(check_at(120).empty());
    EXPECT_EQ(check_at(80), std::vector<std::string>{"agents: disk notice warn (generation 1): 80.0 GB free (4%); every "
                                                     "agent is told at its next turn"});
    EXPECT_EQ(state().disk_notice()->first, 1u);
    volume.clock += 600;
    const auto at40 = check_at(40);
    ASSERT_EQ(at40.size(), 2u);
    EXPECT_EQ(at40[0], "agents: disk notice clean (generation 2): 40.0 GB free (2%); every agent is told at its next turn");
    EXPECT_EQ(at40[1], "agents: disk low (40 GB free) — running the cleanup pass now");
    ASSERT_TRUE(passes_ended(1));

    volume.clock += 599;
    // The clock stands 599 seconds after the pass at 40 GB. The floor runs a pass of its own all
    // the same, with no disk low line. The notice is already at clean, so the generation stays 2.
    const auto at15 = check_at(15);
    EXPECT_EQ(at15, std::vector<std::string>{"agents: disk floor (15.0 GB free, 0%, floor 20.0 GB): stopping agent work and "
                                             "holding new work until 50.0 GB is free"});
    EXPECT_TRUE(state().held());
    EXPECT_EQ(state().notice().generation, 2u);
    ASSERT_TRUE(passes_ended(2));
    ASSERT_TRUE(support::wait_until([] { return !disk_floor::ACTING.load(); }, pass_limit));
    // The floor action's own line comes after the pass it ran.
    static_cast<void>(take());
    EXPECT_TRUE(state().hold().cleaned);

    volume.clock += 1;
    // One second more makes 600 since the 40 GB pass, and the low pass runs again. 30 GB is over
    // the 20 GB floor, yet the hold stays until 50 GB is reached, so space hovering near the floor
    // does not switch work on and off.
    EXPECT_EQ(check_at(30), std::vector<std::string>{"agents: disk low (30 GB free) — running the cleanup pass now"});
    EXPECT_TRUE(state().held());
    ASSERT_TRUE(passes_ended(3));
    ASSERT_TRUE(support::wait_until([] { return !disk_floor::ACTING.load(); }, pass_limit));
    EXPECT_EQ(check_at(50), std::vector<std::string>{"agents: disk floor lifted (50.0 GB free, 2%): new agent work goes on"});
    EXPECT_FALSE(state().held());
    // 115 GB is over the 100 GB warning limit but the notice stays; at 120 GB it is cleared. The
    // gap keeps small swings around 100 GB from raising a new notice each time.
    EXPECT_TRUE(check_at(115).empty());
    EXPECT_EQ(state().notice().level, disk::NoticeLevel::clean);
    EXPECT_TRUE(check_at(120).empty());
    EXPECT_EQ(state().notice().level, disk::NoticeLevel::none);
    EXPECT_FALSE(state().disk_notice());
    // Clearing the notice neither reset nor raised the count, so the next warning is generation 3.
    EXPECT_EQ(check_at(99).size(), 1u);
    EXPECT_EQ(state().notice(), (disk::Notice{.generation = 3, .level = disk::NoticeLevel::warn}));
}

// The floor hold reaches the supervisor and asks for an early beat, both
// ways; its banner goes out once per hold, the owner's warning once in six
// hours.
TEST_F(DiskWatch, TheHoldReachesTheSupervisorAndTheBeatAndBannersKeepTheirSpacing) {
    auto& machine = app->state<machine::MachineState>();
    const auto disk_hold = [&] { return app->state<supervisor::SupervisorState>().lock()->disk_hold; };
    const auto warned = "agents: low disk — 80 GB free of 2000 GB; owner warned";
    const auto owner_warned = [&] {
        const auto lines = logs.take_messages();
        return std::count(lines.begin(), lines.end(), warned);
    };
    volume.reading = disk::Reading{.free_bytes = 80 * gb, .total_bytes = 2000 * gb};
    const auto start = volume.clock;
    struct Step {
        std::uint64_t at;  // seconds after the first reading
        long warned;
    };
    // Six hours is 21,600 seconds. The reading at 21,599 is a second early, the one at 21,600
    // warns again, and 43,199 is 21,599 after that second warning, so it is early too.
    for (const Step step : {Step{0, 1}, Step{21'599, 0}, Step{21'600, 1}, Step{43'199, 0}}) {
        SCOPED_TRACE(step.at);
        volume.clock = start + step.at;
        disk::check(*app, volume);
        EXPECT_EQ(owner_warned(), step.warned);
    }
    EXPECT_EQ(state().warned_at(), start + 21'600);
    EXPECT_FALSE(machine.take_kick_now());

    // The second reading finds the hold already taken and must not post the floor banner again.
    // The clock still stands at 43,199, so no third owner's warning joins the count either.
    for (int reading = 0; reading < 2; ++reading) static_cast<void>(check_at(15));
    EXPECT_TRUE(disk_hold());
    EXPECT_TRUE(machine.take_kick_now());
    EXPECT_TRUE(state().hold().told);
    // Every banner reached the service, the floor's once; each post runs
    // on its own, so they may arrive in any order.
    ASSERT_TRUE(support::wait_until([&] { return notifications.calls("Notify").size() >= 3; }));
    const auto posted = notifications.calls("Notify");
    ASSERT_EQ(posted.size(), 3u);
    const auto count = [&](std::string_view banner) {
        return std::count_if(posted.begin(), posted.end(),
                             [&](const support::DbusCall& call) { return call.arguments.find(banner) != std::string::npos; });
    };
    EXPECT_EQ(count("'Disk space is low on this computer', '80 GB free. Agents can fail to build or save work when the "
                    "disk fills. Free up space by removing large files you no longer need.'"),
              2);
    EXPECT_EQ(count("'Agents stopped: the disk has 15.0 GB free', ''"), 1);

    ASSERT_TRUE(support::wait_until([] { return !disk_floor::ACTING.load(); }, pass_limit));
    ASSERT_TRUE(support::wait_until([] { return !housekeeping::RUNNING.load(); }, pass_limit));
    static_cast<void>(check_at(50));
    EXPECT_FALSE(disk_hold());
    EXPECT_TRUE(machine.take_kick_now());
}

// Start-up starts the watch before the supervisor: a hold it took by then
// reaches the supervisor's record when that is made.
TEST(DiskWatchAtStartUp, AHoldFromBeforeTheSupervisorStartedReachesIt) {
    const support::TempDir data{"corvane-disk-data"};
    auto created = framework::App::create({});
    ASSERT_TRUE(created);
    auto& app = **created;
    app.manage<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 2, .name = "test"});
    manage_states(app, Stores{.data_dir = data.path(), .home = data.path()},
                  StateDeps{.runtime = &app.state<rt::Runtime>()});
    app.manage<sweep::Readers>(support::fixed_listings());
    disk::init(app, data.path(), disk::Watch::none);
    ScriptedVolume volume;
    // 15 GB is below the 20 GB floor, so the check takes the hold while there is no supervisor
    // state to be told.
    volume.reading = disk::Reading{.free_bytes = 15 * gb, .total_bytes = 2000 * gb};
    disk::check(app, volume);
    ASSERT_TRUE(app.state<disk::DiskState>().held());
    const auto& logins = app.state<login::Logins>();
    // The supervisor's record is made here and must pick the hold up from the disk state, or it
    // would show none while the disk is held.
    supervisor::init(app, supervisor_actions(), logins.headless(), logins.clock());
    EXPECT_TRUE(app.state<supervisor::SupervisorState>().lock()->disk_hold);
    EXPECT_TRUE(support::wait_until([] { return !disk_floor::ACTING.load() && !housekeeping::RUNNING.load(); },
                                    pass_limit));
    app.state<rt::Runtime>().shutdown();
}

TEST_F(DiskWatch, AnUnreadableVolumeOrAnEmptyOneChangesNothing) {
    volume.reading.reset();
    disk::check(*app, volume);
    const auto lines = logs.take_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "agents: disk check could not read the app data volume"), 1);
    EXPECT_FALSE(state().latest());
    // With a total of 0 the limits are 0 as well, and 0 free bytes would count as being at the
    // floor. Such a reading must take no hold and raise no notice.
    volume.reading = disk::Reading{.free_bytes = 0, .total_bytes = 0};
    disk::check(*app, volume);
    EXPECT_FALSE(state().held());
    EXPECT_EQ(state().notice(), disk::Notice{});
}

TEST_F(DiskWatch, TheFloorActionStopsNothingWithoutSessionsAndRunsThePassOncePerHold) {
    // The report is expected in the log as soon as act_now returns. With the last argument true it
    // covers the stopped turns and the shared build folder; with false it just says that there was
    // no turn to stop.
    disk_floor::act_now(*app, 15 * gb, 2000 * gb, disk::thresholds_for(2000 * gb), true);
    auto lines = logs.take_messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "agents: disk floor (15.0 GB free, floor 20.0 GB): 0 turn(s) stopped; shared Rust build folder "
                        "not emptied (not the release app)"),
              lines.end());
    disk_floor::act_now(*app, 15 * gb, 2000 * gb, disk::thresholds_for(2000 * gb), false);
    lines = logs.take_messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "agents: disk floor (15.0 GB free, floor 20.0 GB): no running turn to stop"), 1);
}

}  // namespace
}  // namespace corvane::agents
