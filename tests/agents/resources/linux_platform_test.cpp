// The Linux platform against a scripted user manager on a private session
// bus, which writes what the kernel would into a cgroup tree in a temporary
// folder: start-up and the sweep, the pool slice, session scopes, pool
// control, the capability probe and the manager calls' limits. Each test
// runs in a process of its own, so the process-wide cells start empty.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agents/connection/process/process.h"
#include "agents/resources/linux/platform/linux_platform.h"
#include "agents/resources/model/settings/settings.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/fake_systemd.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace corvane::agents::resources::linux {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// A namespace-scope reference is initialised before main, so the bus environment is registered by
// the time the tests run.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// A child that sleeps until it is killed.
class Sleeper {
public:
    // The scopes need a real process id to hold. If exec fails, the forked copy leaves through
    // _exit, which skips the test program's own exit handlers.
    Sleeper() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("sleep", "sleep", "1000", nullptr);
            ::_exit(127);
        }
    }
    // Waiting after the kill reaps the child, so no zombie is left when the test goes on.
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

// Lays out a small cgroup v2 tree in a temporary folder and points the platform at it, so that no
// test reads or changes the computer's own cgroups. A test sets up its script, starts the fake
// manager and calls configure() before it uses config().
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture.clear();
        // This file at the root is what makes the tree count as cgroup v2; a test below removes it
        // and gets no_cgroup_v2.
        support::write_file(tree / "cgroup.controllers", "cpu io memory pids\n");
        std::filesystem::create_directories(manager_folder() / "app.slice");
        support::write_file(manager_folder() / "cgroup.subtree_control", "cpu io memory pids\n");
        support::write_file(data / "own-cgroup", fmt::format("0::{}/app.slice/{}\n", manager, own_unit));
        std::filesystem::create_directories(tree / "block");
        // Redirects the platform's paths before anything else is called. The "no-oomd" path is
        // never created, which is why start-up reports that systemd-oomd is not running.
        platform::set_paths({.cgroup_root = tree.path(),
                             .own_cgroup = data / "own-cgroup",
                             .block = tree / "block",
                             .oomd = data / "no-oomd"});
    }

    // A manager that plays the kernel in `tree`.
    support::FakeManagerScript script() const {
        support::FakeManagerScript out;
        // The fake manager writes into the same tree the platform reads, so a limit that was set
        // can be read back.
        out.tree = tree.path();
        out.manager_cgroup = manager;
        return out;
    }

    // The id "app.Test" becomes the slug app_test seen in the unit names, and settings are looked
    // up under data/data.
    void configure() { platform::configure("app.Test", data / "data"); }
    // Dereferences the stored config, so configure() must have run first.
    [[nodiscard]] const platform::Config& config() const { return *platform::config(); }
    // Joined as strings because `manager` starts with a slash: path's operator/ would treat it as
    // absolute and drop the tree's root.
    [[nodiscard]] std::filesystem::path manager_folder() const { return tree.path().string() + manager; }
    // A dash in a slice name marks nesting in systemd, so app-app_test_agents.slice lies inside
    // app.slice. The slug's underscores add no further level.
    [[nodiscard]] std::filesystem::path pool_folder() const { return manager_folder() / "app.slice" / "app-app_test_agents.slice"; }
    [[nodiscard]] std::vector<std::string> messages() { return capture.take_messages(); }

    // Starts a scope for `sid` the way a session's start does.
    std::string adopt(platform::Pooled& pooled, const std::string& sid, std::uint32_t pid, std::uint64_t budget) {
        // The command is only filled in by prepare() and never run here; the child handed to
        // attach() is already alive.
        process::Command command{.program = "true"};
        // prepare() comes first because it brings the limit in the slot, while attach() gets no
        // more than the session and the process.
        EXPECT_TRUE(pooled.prepare(command, Slot{.key = sid, .number = budget}).has_value());
        EXPECT_TRUE(pooled.attach(sid, static_cast<pid_t>(pid)).has_value());
        // An empty string means that no scope is recorded for the session.
        return platform::scopes().of(sid).value_or("");
    }

    support::LogCapture& capture = support::LogCapture::install();
    support::TempDir tree{"corvane-cgroup"};
    support::TempDir data{"corvane-platform"};
    // `{0}` is used twice because the user id appears in both the slice and the service name.
    std::string manager = fmt::format("/user.slice/user-{0}.slice/user@{0}.service", ::getuid());
    // The process id gives each test process its own unit name.
    std::string own_unit = fmt::format("app-test-{}.scope", ::getpid());
    platform::Entered entered;
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
}

TEST_F(PlatformTest, StartupSweepsLeftoversMakesThePoolAndTellsWhatIsInForce) {
    auto manager_script = script();
    // Three leftovers share this app's prefix, one of them failed. The other app's session and the
    // app's own unit are there to show that the sweep leaves them alone.
    manager_script.units = {{"app_test-session-a-1.scope", "active"},
                            {"app_test-session-b-2.scope", "failed"},
                            {"app_test-session-c-3.scope", "active"},
                            {"other-session-d-4.scope", "active"},
                            {own_unit, "active"}};
    support::FakeSystemd systemd{manager_script};
    configure();
    platform::startup();
    // The exact call list below would grow if the second start-up did any work.
    platform::startup();  // once per process

    const auto calls = systemd.take_calls();
    // The ceiling depends on the memory of the computer the test runs on, so it is taken from the
    // config and not written as a number.
    const std::string slice_start = fmt::format(
        "StartTransientUnit app-app_test_agents.slice fail Description='My Corvane agent sessions' MemoryMax={} "
        "TasksMax=8192",
        config().memory_target.value_or(0));
    // Order matters here: the version is asked first, leftovers go before the slice is made, and
    // the app's own unit comes last. A stop is followed by a reset because a failed unit can stay
    // loaded in the manager until it is reset.
    Calls expected{"Get org.freedesktop.systemd1.Manager Version",
                   "ListUnitsByPatterns [] app_test-session-*.scope",
                   "StopUnit app_test-session-a-1.scope replace",
                   "ResetFailedUnit app_test-session-a-1.scope",
                   "StopUnit app_test-session-b-2.scope replace",
                   "ResetFailedUnit app_test-session-b-2.scope",
                   "StopUnit app_test-session-c-3.scope replace",
                   "ResetFailedUnit app_test-session-c-3.scope",
                   "GetUnit app-app_test_agents.slice",
                   slice_start,
                   fmt::format("SetUnitProperties {} runtime OOMPolicy='continue'", own_unit),
                   fmt::format("GetUnit {}", own_unit),
                   "Get org.freedesktop.systemd1.Scope OOMPolicy"};
    // Entry 9 is the slice's start; without a memory target it carries no MemoryMax.
    if (!config().memory_target) expected[9] = "StartTransientUnit app-app_test_agents.slice fail Description='My Corvane agent sessions' TasksMax=8192";
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(systemd.unit_names(), (Calls{"app-app_test_agents.slice", own_unit, "other-session-d-4.scope"}));

    const auto lines = messages();
    // The pool's limits are not confirmed yet: the slice's folder is there to read once a session
    // has been put in it.
    EXPECT_EQ(lines,
              (Calls{"resources: memory priority (session): best_effort",
                     "resources: 3 leftover session scope(s) stopped",
                     fmt::format("resources: the pool is app-app_test_agents.slice, ceiling {}",
                                 megabytes(config().memory_target)),
                     "resources: memory (pool): applied, read back at the first session",
                     "resources: processes (pool): applied, read back at the first session",
                     "resources: the app's own unit keeps running after an out-of-memory kill inside it",
                     "resources: systemd-oomd is not running"}));
}

TEST_F(PlatformTest, WithoutCgroupV2OnlyTheMemoryPriorityIsOffered) {
    // Has to happen before startup(), which looks at the tree.
    std::filesystem::remove(tree / "cgroup.controllers");
    support::FakeSystemd systemd{script()};
    configure();
    platform::startup();
    // Memory priority is a property of the process, its OOM score, and needs no cgroup, so it
    // stays on offer while the three cgroup limits drop out.
    EXPECT_EQ(messages(), (Calls{"resources: memory priority (session): best_effort",
                                 "resources: memory (pool): unavailable (no_cgroup_v2)",
                                 "resources: processes (pool): unavailable (no_cgroup_v2)",
                                 "resources: processes (session): unavailable (no_cgroup_v2)"}));
    platform::Pooled pooled;
    const auto caps = pooled.probe();
    const auto no_v2 = resources::State::unavailable(resources::Reason::no_cgroup_v2);
    // The whole map is compared, so a control that got an extra entry would fail the test too.
    EXPECT_EQ(caps.states, (std::map<std::pair<Control, Level>, resources::State>{
                               {{Control::memory, Level::pool}, no_v2},
                               {{Control::memory, Level::session}, resources::State{resources::State::Kind::best_effort}},
                               {{Control::processes, Level::pool}, no_v2},
                               {{Control::processes, Level::session}, no_v2}}));
}

TEST_F(PlatformTest, EnforcementOffNotesEveryControlOffAndMakesNothing) {
    // Written before configure(), so the setting is in place when it is read.
    support::write_file(data / "data/agents/resources.json", R"({"version":1,"mode":"personal","enforce":false})");
    support::FakeSystemd systemd{script()};
    configure();
    // Drops what configure() logged, leaving start-up's messages on their own.
    static_cast<void>(messages());
    platform::startup();
    EXPECT_EQ(messages(), (Calls{"resources: memory (pool): off", "resources: processes (pool): off",
                                 "resources: processes (session): off", "resources: memory priority (session): off"}));
    platform::Pooled pooled;
    EXPECT_EQ(pooled.sweep(), 0u);
    Sleeper child;
    process::Command command{.program = "true"};
    // With enforcement off, prepare and attach still succeed, so a session starts as usual; the
    // command just gets no OOM score.
    ASSERT_TRUE(pooled.prepare(command, Slot{.key = "s", .number = 4096}));
    EXPECT_EQ(command.oom_score_adj, std::nullopt);
    ASSERT_TRUE(pooled.attach("s", static_cast<pid_t>(child.pid())));
    pooled.release("s");
    // Start-up, sweep, attach and release together sent the manager nothing.
    EXPECT_TRUE(systemd.take_calls().empty());
    EXPECT_EQ(pooled.probe(), Capabilities::uniform(resources::State{resources::State::Kind::off}));
}

// These functions build lists from their arguments alone, so the test needs neither the fixture
// nor a manager.
TEST(PoolProperties, ScopeListFollowsTheManagersVersion) {
    const platform::Config config{.slug = "w"};
    struct Case {
        std::uint32_t version;
        bool pids;
        Calls names;
    };
    // OOMPolicy joins the list at version 253, and TasksMax is there only when the pids controller
    // is. The two do not depend on each other, as the third case shows.
    const Case cases[] = {
        {252, true, {"PIDs", "Description", "Slice", "TasksMax"}},
        {253, true, {"PIDs", "Description", "Slice", "TasksMax", "OOMPolicy"}},
        {253, false, {"PIDs", "Description", "Slice", "OOMPolicy"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const auto list = pool::scope_properties(config, Host{.version = c.version, .pids = c.pids}, "s1", 7, 8192);
        Calls names;
        for (const auto& [name, value] : list) names.push_back(name);
        EXPECT_EQ(names, c.names);
        // The checks by index also fix the order: the process first, the slice third, and the
        // limit fourth when there is one.
        EXPECT_EQ(list[0].second, Prop::list({7}));
        EXPECT_EQ(list[2].second, Prop::text("app-w_agents.slice"));
        if (c.pids) {
            EXPECT_EQ(list[3].second, Prop::number(8192));
        }
    }
    const PoolTargets targets{.target_bytes = 10'000'000'000, .agent_cpus = 3, .pool_cpu_weight = 50, .io_weight = 100};
    const Host all{.version = 252, .memory = true, .pids = true, .cpu = true, .io = true};
    // MemoryHigh is rounded down to a multiple of 65 536: 10 000 000 000 is 152 587 × 65 536 plus
    // 58 368, which leaves 9 999 941 632. The quota is CPU time in microseconds per second, so 3
    // CPUs give 3 000 000.
    EXPECT_EQ(pool::target_properties(config, all, targets, true, {}),
              (Props{{"MemoryHigh", Prop::number(9'999'941'632)},
                     {"CPUWeight", Prop::number(50)},
                     {"CPUQuotaPerSecUSec", Prop::number(3'000'000)},
                     {"IOWeight", Prop::number(100)}}));
    // A weight of 50 is already in force, so CPUWeight is left out while the other properties are
    // sent again.
    EXPECT_EQ(pool::target_properties(config, all, targets, true, {.applied_cpu_weight = 50}),
              (Props{{"MemoryHigh", Prop::number(9'999'941'632)}, {"CPUQuotaPerSecUSec", Prop::number(3'000'000)},
                     {"IOWeight", Prop::number(100)}}));
    auto unlimited = targets;
    // The largest 64-bit value is systemd's way of saying infinity. It must pass through
    // unrounded, since rounding would turn it into an ordinary limit.
    unlimited.target_bytes = std::numeric_limits<std::uint64_t>::max();
    // With the flag false and the pool throttled, neither weight is sent, so the throttled values
    // are not overwritten; memory and the quota still go.
    EXPECT_EQ(pool::target_properties(config, all, unlimited, false, {.pool_throttled = true}),
              (Props{{"MemoryHigh", Prop::number(std::numeric_limits<std::uint64_t>::max())},
                     {"CPUQuotaPerSecUSec", Prop::number(3'000'000)}}));
}

TEST_F(PlatformTest, EnsureReadsTheSliceBackAndRepairsIt) {
    support::FakeSystemd systemd{script()};
    configure();
    const Host host{.version = 252, .memory = true, .pids = true};
    // Without a memory target there is no MemoryMax to compare, so the rest of the test would have
    // nothing to check.
    if (!config().memory_target) GTEST_SKIP() << "this computer is too small for a memory target";
    const auto target = std::to_string(*config().memory_target);
    std::filesystem::create_directories(pool_folder());
    // Limits that already match are written by hand, so ensure() can answer from the files, and
    // the manager is not called at all.
    support::write_file(pool_folder() / "memory.max", target + "\n");
    support::write_file(pool_folder() / "pids.max", "8192\n");
    EXPECT_EQ(pool::ensure(config(), host), (std::pair{State::enforced(), State::enforced()}));
    EXPECT_TRUE(systemd.take_calls().empty());

    // A slice made earlier whose limits the manager lost: set again, no Description.
    {
        auto manager_script = script();
        manager_script.units = {{"app-app_test_agents.slice", "active"}};
        systemd.set_script(manager_script);
    }
    // "max" is the kernel's word for no limit, which does not match the target, so the state is a
    // read-back mismatch until ensure() repairs it.
    support::write_file(pool_folder() / "memory.max", "max\n");
    EXPECT_EQ(pool::pool_states(config(), host).first, State::unavailable(Reason::read_back_mismatch));
    EXPECT_EQ(pool::ensure(config(), host), (std::pair{State::enforced(), State::enforced()}));
    // The slice is already active, so its properties are set in place instead of starting it a
    // second time.
    EXPECT_EQ(systemd.take_calls(),
              (Calls{"GetUnit app-app_test_agents.slice", "Get org.freedesktop.systemd1.Unit ActiveState",
                     fmt::format("SetUnitProperties app-app_test_agents.slice runtime MemoryMax={} TasksMax=8192", target)}));
}

TEST_F(PlatformTest, ASessionScopeHoldsItsChildWithTheSlotsLimit) {
    auto manager_script = script();
    // From 253 on, scopes also carry OOMPolicy, which the start call checked below includes.
    manager_script.version = "253";
    support::FakeSystemd systemd{manager_script};
    configure();
    platform::Pooled pooled;
    Sleeper personal;
    Sleeper dedicated;
    const auto first = adopt(pooled, "session-personal", personal.pid(), 4096);
    const auto second = adopt(pooled, "session-dedicated", dedicated.pid(), 8192);
    EXPECT_EQ(first, unit_name("app_test", "session-personal", personal.pid()));
    // The session id is cut to its first 12 characters, "session-pers", and the process id after
    // it keeps apart sessions that begin alike.
    EXPECT_EQ(first, fmt::format("app_test-session-session-pers-{}.scope", personal.pid()));
    EXPECT_TRUE(holds_pid(support::read_file(pool_folder() / first / "cgroup.procs"), personal.pid()));
    // The limit comes from each session's own slot, so 4096 and 8192 stand side by side in one
    // pool.
    EXPECT_EQ(support::read_file(pool_folder() / first / "pids.max"), "4096\n");
    EXPECT_EQ(support::read_file(pool_folder() / second / "pids.max"), "8192\n");
    EXPECT_EQ(platform::noted("processes (session)"), State::enforced());

    const auto calls = systemd.take_calls();
    EXPECT_TRUE(contains(calls, fmt::format("StartTransientUnit {} fail PIDs=[{}] Description='My Corvane agent session "
                                            "session-dedicated' Slice='app-app_test_agents.slice' TasksMax=8192 "
                                            "OOMPolicy='continue'",
                                            second, dedicated.pid())));
    auto caps = pooled.probe();
    EXPECT_EQ(caps.get(Control::processes, Level::session), resources::State{resources::State::Kind::enforced});

    pooled.release("session-personal");
    // The kill goes first so the stop does not have to wait for the processes, and the reset then
    // clears a failed unit. As the list is exact, it also shows that the probe above made no
    // manager call.
    EXPECT_EQ(systemd.take_calls(), (Calls{fmt::format("KillUnit {} all 9", first),
                                            fmt::format("StopUnit {} replace", first),
                                            fmt::format("ResetFailedUnit {}", first)}));
    // The dedicated session's scope is still recorded; release touched just the one it was given.
    EXPECT_EQ(platform::scopes().all().size(), 1u);
}

TEST_F(PlatformTest, AScopeThatShowsNoLimitOrHoldsItsChildLateIsReported) {
    auto manager_script = script();
    // pids.max reads "max" whatever limit is set, so the read-back cannot confirm it.
    manager_script.shown = {{"pids.max", "max"}};
    support::FakeSystemd systemd{manager_script};
    configure();
    platform::Pooled pooled;
    Sleeper first;
    Sleeper second;
    static_cast<void>(adopt(pooled, "a", first.pid(), 4096));
    static_cast<void>(adopt(pooled, "b", second.pid(), 4096));
    auto lines = messages();
    // Two sessions meet the same mismatch but it is logged once, so a lasting condition does not
    // fill the log.
    EXPECT_EQ(std::ranges::count(lines, "resources: processes (session): unavailable (read_back_mismatch)"), 1);

    manager_script.shown.clear();
    // Longer than the 500 ms the platform waits for the process to show up in the scope.
    manager_script.procs_delay = 600ms;
    systemd.set_script(manager_script);
    Sleeper late;
    // The scope is still recorded under its name although the session is reported as running
    // outside the pool; release needs that name.
    const auto unit = adopt(pooled, "c", late.pid(), 4096);
    EXPECT_EQ(unit, fmt::format("app_test-session-c-{}.scope", late.pid()));
    EXPECT_TRUE(contains(messages(), fmt::format("resources: session c runs outside the pool ({} did not hold its "
                                                 "process within 500ms)",
                                                 unit)));
    static_cast<void>(systemd.take_calls());
    // A late scope may well exist in the manager, so it gets the same full clean-up as one that
    // worked.
    pooled.release("c");
    EXPECT_EQ(systemd.take_calls(), (Calls{fmt::format("KillUnit {} all 9", unit), fmt::format("StopUnit {} replace", unit),
                                            fmt::format("ResetFailedUnit {}", unit)}));
}

TEST_F(PlatformTest, ASilentManagerCostsTwoSecondsACall) {
    auto manager_script = script();
    manager_script.units = {{"app_test-session-x-1.scope", "active"}};
    // The fake takes the call and does not answer, which leaves the caller to its own time limit.
    manager_script.silent = {"StopUnit"};
    support::FakeSystemd systemd{manager_script};
    auto bus = platform::connection();
    ASSERT_TRUE(bus) << bus.error();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::stop_unit(*bus, "app_test-session-x-1.scope"),
              std::unexpected(std::string{"StopUnit: no answer in 2s"}));
    // Half a second above the 2 s limit leaves room for a slow computer, yet would catch a second
    // wait of the same length.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    static_cast<void>(systemd.take_calls());
    // The stop times out here as well, and the reset is sent all the same: one unanswered call
    // does not end the clean-up.
    platform::release("app_test-session-x-1.scope");
    EXPECT_EQ(systemd.take_calls(), (Calls{"StopUnit app_test-session-x-1.scope replace",
                                            "ResetFailedUnit app_test-session-x-1.scope"}));

    // rfind with position 0 tests for a prefix. The error starts with the method's name, and what
    // the bus adds after it is left open.
    EXPECT_EQ(platform::start_unit(*bus, "app_test-session-x-1.scope", {}).error().rfind("StartTransientUnit: ", 0), 0u);
    // An unknown unit reads as nothing and not as an error.
    EXPECT_EQ(platform::unit_path(*bus, "nothing.scope"), std::nullopt);
    EXPECT_EQ(platform::get_text(*bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "Environment"),
              std::nullopt);
}

TEST_F(PlatformTest, WithoutABusEveryCallSaysSo) {
    support::ScopedEnv env;
    // All three are needed: with no address set, a D-Bus client may still find a bus under the
    // runtime folder or start one through the display.
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt).set("DISPLAY", std::nullopt).set("XDG_RUNTIME_DIR", "/nonexistent");
    const auto killed = platform::kill("any.scope");
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().rfind("session bus: ", 0), 0u) << killed.error();
}

// A bus that takes the connection and never answers must not hold every
// caller behind the connection slot.
TEST_F(PlatformTest, OpeningASilentBusIsBounded) {
    const auto socket_path = data / "silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path and always ends it with a zero.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Nothing ever accepts. The kernel completes the connection from the backlog, so the client
    // connects and then waits for a greeting that does not come.
    ASSERT_EQ(::listen(listener, 4), 0);
    support::ScopedEnv env{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket_path.string()};
    const auto started = std::chrono::steady_clock::now();
    const auto opened = platform::connection();
    // The limit must cover the opening itself and not just the calls made on an open connection.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(opened.error(), "session bus: no answer in 2s");
    ::close(listener);
}

TEST_F(PlatformTest, PoolControlReadsBackWhatItSent) {
    auto manager_script = script();
    // These two files are kept out of the tree, so the values sent cannot be read back.
    manager_script.hidden = {"memory.high", "cpu.max"};
    support::FakeSystemd systemd{manager_script};
    configure();
    platform::Pooled pooled;
    Sleeper child;
    static_cast<void>(adopt(pooled, "s", child.pid(), 4096));  // realises the slice's folder
    static_cast<void>(systemd.take_calls());
    const PoolTargets targets{.target_bytes = 2 * 1'073'741'824ULL, .agent_cpus = 2, .pool_cpu_weight = 50, .io_weight = 100};
    // The error names the files that could not be confirmed, in the order they were checked.
    EXPECT_EQ(pooled.apply(targets), std::unexpected(std::string{"not read back: memory.high, cpu.max"}));
    // A failed apply records no weight, so the next one does not take CPUWeight as already in
    // force.
    EXPECT_EQ(platform::pool_weights().applied_cpu_weight, std::nullopt);
    manager_script.hidden = {"memory.high"};
    systemd.set_script(manager_script);
    EXPECT_EQ(pooled.apply(targets), std::unexpected(std::string{"not read back: memory.high"}));
    manager_script.hidden.clear();
    systemd.set_script(manager_script);
    EXPECT_TRUE(pooled.apply(targets));
    EXPECT_EQ(platform::pool_weights().applied_cpu_weight, 50);
    static_cast<void>(systemd.take_calls());
    EXPECT_TRUE(pooled.apply(targets));
    // CPUWeight is missing because 50 is now recorded as applied. 2 GiB is a multiple of 65 536
    // and goes out unchanged, and 2 CPUs make 2 000 000 microseconds.
    EXPECT_EQ(systemd.take_calls(),
              (Calls{"SetUnitProperties app-app_test_agents.slice runtime MemoryHigh=2147483648 "
                     "CPUQuotaPerSecUSec=2000000"}));

    // An unknown session is turned down before any call reaches the manager.
    EXPECT_EQ(pooled.throttle({.target = "unknown", .cpu_weight = 25}),
              std::unexpected(std::string{"the session has no compartment"}));
    EXPECT_TRUE(systemd.take_calls().empty());
    // Without a target the throttle acts on the whole pool. The recorded weight stays 50 while the
    // flag is set, so the normal value is still known when the throttle ends.
    EXPECT_TRUE(pooled.throttle({.cpu_weight = 25, .io_weight = 25}));
    EXPECT_EQ(platform::pool_weights(), (platform::PoolWeights{.applied_cpu_weight = 50, .pool_throttled = true}));
    // 50 and 100 are the weights from the targets, so sending them counts as lifting the throttle.
    EXPECT_TRUE(pooled.throttle({.cpu_weight = 50, .io_weight = 100}));
    EXPECT_EQ(platform::pool_weights(), (platform::PoolWeights{.applied_cpu_weight = 50, .pool_throttled = false}));
    // With a target the weight lands on that session's scope and not on the slice.
    EXPECT_TRUE(pooled.throttle({.target = "s", .cpu_weight = 25}));
    EXPECT_EQ(support::read_file(pool_folder() / platform::scopes().of("s").value() / "cpu.weight"), "25\n");
}

TEST_F(PlatformTest, ATripKillsTheScopeAndARefusedKillIsTold) {
    auto manager_script = script();
    // The manager refuses the kill outright, unlike the silent manager above, which never replies.
    manager_script.failures = {{"KillUnit", "Access denied"}};
    support::FakeSystemd systemd{manager_script};
    configure();
    platform::Pooled pooled;
    Sleeper child;
    const auto unit = adopt(pooled, "s", child.pid(), 4096);
    static_cast<void>(messages());
    static_cast<void>(systemd.take_calls());
    // trip still succeeds when the kill is refused, and the refusal goes to the log instead of the
    // caller.
    EXPECT_TRUE(pooled.trip("s"));
    const auto lines = messages();
    ASSERT_EQ(lines.size(), 1u);
    // Only the two ends of the line are compared, because the bus puts its own error name in
    // between.
    EXPECT_TRUE(lines[0].starts_with("resources: session s could not be killed at once (KillUnit: ")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("Access denied); its stop may wait out the unit's stop timeout")) << lines[0];
    EXPECT_EQ(systemd.take_calls()[1], fmt::format("KillUnit {} all 9", unit));
    // A trip does not forget the scope, so a later release can still find the unit.
    EXPECT_EQ(platform::scopes().of("s"), unit);
    EXPECT_EQ(pooled.trip("none"), std::unexpected(std::string{"the session has no compartment"}));
}

TEST_F(PlatformTest, ProbeWithEnforcementOffStillTellsOfScopesItHolds) {
    support::FakeSystemd systemd{script()};
    configure();
    platform::Pooled pooled;
    Sleeper a;
    Sleeper b;
    static_cast<void>(adopt(pooled, "a", a.pid(), 4096));
    static_cast<void>(adopt(pooled, "b", b.pid(), 4096));
    // Switched off after both scopes exist: their limits stay in force in the kernel, so the probe
    // must not call them off.
    settings::set_local_enforce(false);
    const auto caps = pooled.probe();
    EXPECT_EQ(caps.get(Control::processes, Level::session), resources::State{resources::State::Kind::enforced});
    EXPECT_EQ(caps.get(Control::memory, Level::session), resources::State{resources::State::Kind::monitored});
    EXPECT_EQ(caps.get(Control::disk_space, Level::pool), resources::State{resources::State::Kind::monitored});
    EXPECT_EQ(caps.get(Control::io, Level::pool),
              resources::State::unavailable(resources::Reason::io_weight_ignored));
    // An absent entry differs from an unavailable one: this level is simply not reported.
    EXPECT_EQ(caps.get(Control::io, Level::session), std::nullopt);
    pooled.release("a");
    pooled.release("b");
    // Once the last scope is released nothing is limited any more, and the probe answers off for
    // everything.
    EXPECT_EQ(pooled.probe(), Capabilities::uniform(resources::State{resources::State::Kind::off}));
}

TEST_F(PlatformTest, OwnMemoryNote) {
    const auto own = manager_folder() / "app.slice" / own_unit;
    std::filesystem::create_directories(own);
    // The folder exists but has no memory.events yet, so there is nothing to tell.
    EXPECT_EQ(platform::own_memory_note(), std::nullopt);
    // A plain "oom" line does not stand in for "oom_kill"; without the latter there is still no
    // note.
    support::write_file(own / "memory.events", "low 0\nhigh 0\noom 0\n");
    EXPECT_EQ(platform::own_memory_note(), std::nullopt);
    support::write_file(own / "memory.events", "oom 0\noom_kill 0\n");
    // A count of zero is still reported, and a missing memory.peak makes just the peak unknown.
    EXPECT_EQ(platform::own_memory_note(), "the app's own unit: 0 out-of-memory kill(s), peak unknown");
    support::write_file(own / "memory.peak", "734003200\n");
    // 734 003 200 bytes divided by 1 048 576 is exactly 700.
    EXPECT_EQ(platform::own_memory_note(), "the app's own unit: 0 out-of-memory kill(s), peak 700 MB");
}

}  // namespace
}  // namespace corvane::agents::resources::linux
