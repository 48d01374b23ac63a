/*
 * These tests pin the supervision logic from the inside out: first the pure functions that build a
 * unit and judge its state, then the systemd back end, then the begin, switch and exit policy. The
 * back-end tests run against a scripted manager that records its calls, so a test sets a script,
 * acts, and compares the drained calls and log messages. Environment variables, the unit folder
 * and a marker file in the data folder carry state between steps. Many comparisons are exact, so
 * an extra call, a changed order or a reworded log line fails a test.
 */
#include <gio/gio.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/resources/model/settings/settings.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/scoped_env.h"
#include "support/fake_systemd.h"
#include "support/log_capture.h"
#include "watchdog/linux.h"
#include "watchdog/systemd.h"
#include "watchdog/watchdog.h"

namespace corvane::watchdog {
namespace {

using support::ScopedEnv;

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;

// Set up with the program's statics rather than inside a test; OwnedName later asks it for the bus
// address.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// Sixty million microseconds, the unit of g_get_real_time, so timestamps can be written as offsets
// such as now - 2 * minute_us.
constexpr std::uint64_t minute_us = 60'000'000;


// Covers both halves of the result: a quoted word ready for ExecStart, or the reason for refusing
// the path. systemd expands % and $ in a command line even within quotes, so both are doubled,
// while a backslash or double quote gets a backslash in front.
TEST(ExecWord, QuotesAndEscapesForSystemd) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> word;
        std::string_view refusal;
    };
    // U+0085 is the two bytes C2 85 in UTF-8 and is refused, while é (C3 A9) passes, so the check
    // has to look at characters and cannot simply refuse high bytes. A newline matters most: it
    // would end the ExecStart line and let the rest of the path stand as a directive of its own.
    const Case cases[] = {
        {"/opt/My Apps/corvane", "\"/opt/My Apps/corvane\"", ""},
        {"/a%b$c", "\"/a%%b$$c\"", ""},
        {"/a\\b\"c", "\"/a\\\\b\\\"c\"", ""},
        {"/été/ok", "\"/été/ok\"", ""},
        {"relative/app", std::nullopt, "the app path is not absolute"},
        {"", std::nullopt, "the app path is not absolute"},
        {"/a\tb", std::nullopt, "the app path holds a control character"},
        {"/a\x7f", std::nullopt, "the app path holds a control character"},
        {"/a\u0085b", std::nullopt, "the app path holds a control character"},
        {"/a\nExecStartPre=/bin/evil", std::nullopt, "the app path holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.path});
        auto word = linux::exec_word(c.path);
        // The ASSERT lines stop the test before the result is read from the wrong side.
        if (c.word) {
            ASSERT_TRUE(word) << word.error();
            EXPECT_EQ(*word, *c.word);
        } else {
            ASSERT_FALSE(word);
            EXPECT_EQ(word.error(), c.refusal);
        }
    }
}

// A non-empty AppImage value wins over the executable and comes back as it is, even when relative;
// refusing a relative path is left to exec_word. An empty value counts as unset. Without it, the
// executable must be absolute and outside the folders where an AppImage is mounted or unpacked,
// since such a path may be gone by the next start.
TEST(AppPath, PrefersTheAppImageAndRefusesMountedCopies) {
    struct Case {
        std::optional<std::string> appimage;
        std::string executable;
        std::optional<std::string> path;
    };
    // With "relative.AppImage" the result is that same text although the executable is absolute,
    // whereas "bin/my-corvane" with no AppImage value gives no path at all.
    const Case cases[] = {
        {"/home/p/My.AppImage", "/usr/bin/my-corvane", "/home/p/My.AppImage"},
        {"relative.AppImage", "/usr/bin/my-corvane", "relative.AppImage"},
        {std::nullopt, "/tmp/.mount_MyCorvXYZ/usr/bin/my-corvane", std::nullopt},
        {std::nullopt, "/tmp/appimage_extracted_1/my-corvane", std::nullopt},
        {"", "/usr/bin/my-corvane", "/usr/bin/my-corvane"},
        {std::nullopt, "bin/my-corvane", std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(linux::app_path(c.appimage, c.executable), c.path);
    }
}

// The one place where the unit is spelled out; the install and rewrite tests take their expected
// text from unit_text itself and would not notice a change in it. MY_CORVANE_WATCHDOG=1 is the
// variable that begin and update_exit_now look for, and the 600 second limit is the same ten
// minutes that assess uses as its window.
TEST(UnitText, IsTheUnitFileByteForByte) {
    auto text = linux::unit_text("/opt/My Corvane/my-corvane");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Unit]\n"
              "Description=My Corvane (Dedicated Agent Machine)\n"
              "PartOf=graphical-session.target\n"
              "After=graphical-session.target\n"
              "StartLimitIntervalSec=600\n"
              "StartLimitBurst=3\n"
              "\n"
              "[Service]\n"
              "Environment=APPIMAGE_EXTRACT_AND_RUN=1 MY_CORVANE_WATCHDOG=1\n"
              "ExecStart=\"/opt/My Corvane/my-corvane\"\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "RestartForceExitStatus=75\n"
              "OOMPolicy=continue\n"
              "MemoryLow=1G\n"
              "\n"
              "[Install]\n"
              "WantedBy=graphical-session.target\n");
    // The refusal from quoting the path comes through unchanged, so a bad path yields no unit
    // text.
    EXPECT_EQ(linux::unit_text("app").error(), "the app path is not absolute");
}

// assess works only on the Facts it is given, including the current time, so the edges of the time
// window can be tested exactly without a clock.
TEST(Assess, ReadsTheManagersAnswers) {
    const std::uint64_t now = 1'000 * minute_us;
    // Builds facts for an installed unit in a working session, so the cases that use it differ
    // only in the unit's run state.
    auto facts = [&](std::optional<std::string> active, std::optional<std::string> result,
                     std::optional<std::uint32_t> restarts, std::optional<std::uint64_t> changed) {
        return linux::Facts{.now = now,
                            .manager_reachable = true,
                            .graphical_session_loaded = true,
                            .display_in_environment = true,
                            .unit_file_state = "enabled",
                            .active_state = std::move(active),
                            .result = std::move(result),
                            .restarts = restarts,
                            .state_change = changed};
    };
    using R = std::optional<std::string>;
    struct Case {
        std::string_view name;
        linux::Facts facts;
        Status status;
    };
    // The manager is judged first, then the session, which needs both the target and a display; a
    // failure there leaves ok and installed false even for an enabled unit. A start limit needs
    // the failed state plus either the result start-limit-hit or at least two restarts, which
    // means three starts and so matches StartLimitBurst=3. The flag stays set however old the
    // failure is, but the reason is given only for less than ten minutes: at exactly 600,000,000
    // microseconds it is gone.
    const Case cases[] = {
        {"unreachable", linux::Facts{.now = now, .unit_file_state = "enabled", .active_state = "active"},
         Status{.reason = R{"no_user_manager"}}},
        {"no display", linux::Facts{.now = now, .manager_reachable = true, .graphical_session_loaded = true},
         Status{.reason = R{"no_graphical_session"}}},
        {"display but no target",
         linux::Facts{.now = now, .manager_reachable = true, .display_in_environment = true},
         Status{.reason = R{"no_graphical_session"}}},
        {"two restarts, any result", facts("failed", "exit-code", 2, now - minute_us),
         Status{.reason = R{"start_limit"}, .ok = true, .installed = true, .start_limit_hit = true}},
        {"start-limit-hit with no restarts", facts("failed", "start-limit-hit", 0, now - 2 * minute_us),
         Status{.reason = R{"start_limit"}, .ok = true, .installed = true, .start_limit_hit = true}},
        {"one restart is no hit", facts("failed", "exit-code", 1, now), Status{.ok = true, .installed = true}},
        {"not failed is no hit", facts("inactive", "start-limit-hit", 5, now), Status{.ok = true, .installed = true}},
        {"exactly ten minutes back is stale", facts("failed", "start-limit-hit", 0, now - 10 * minute_us),
         Status{.ok = true, .installed = true, .start_limit_hit = true}},
        {"twenty minutes back", facts("failed", "exit-code", 3, now - 20 * minute_us),
         Status{.ok = true, .installed = true, .start_limit_hit = true}},
        {"change in the future is fresh", facts("failed", "exit-code", 2, now + minute_us),
         Status{.reason = R{"start_limit"}, .ok = true, .installed = true, .start_limit_hit = true}},
        {"unknown change time is fresh", facts("failed", "start-limit-hit", std::nullopt, std::nullopt),
         Status{.reason = R{"start_limit"}, .ok = true, .installed = true, .start_limit_hit = true}},
        {"reloading is active", facts("reloading", "success", 0, now),
         Status{.ok = true, .installed = true, .active = true}},
    };
    // A change time later than now must count as fresh. Both values are unsigned, so a plain now
    // minus changed would wrap round to a huge age and make the failure look stale.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.name});
        EXPECT_EQ(linux::assess(c.facts), c.status);
    }
}

// An absolute XDG_CONFIG_HOME wins; a relative one is ignored and HOME/.config is used instead.
// The first two pairs of variables sit in their own blocks so that they are gone before the next
// pair is set.
TEST(UnitFile, NeedsAnAbsoluteConfigOrHome) {
    {
        ScopedEnv config{"XDG_CONFIG_HOME", "/cfg"};
        ScopedEnv home{"HOME", "/home/p"};
        EXPECT_EQ(linux::systemd::unit_file(), std::filesystem::path{"/cfg/systemd/user/my-corvane.service"});
    }
    {
        ScopedEnv config{"XDG_CONFIG_HOME", "relative/cfg"};
        ScopedEnv home{"HOME", "/home/p"};
        EXPECT_EQ(linux::systemd::unit_file(),
                  std::filesystem::path{"/home/p/.config/systemd/user/my-corvane.service"});
    }
    // Empty counts as unset for both variables. No path can then be built, and write_unit reports
    // that as an error.
    ScopedEnv config{"XDG_CONFIG_HOME", ""};
    ScopedEnv home{"HOME", ""};
    EXPECT_EQ(linux::systemd::unit_file(), std::nullopt);
    EXPECT_EQ(linux::systemd::write_unit("x").error(), "no home folder for the unit");
}

// Only the exact value "1" means supervised: "true" and "1 " both lead to a plain restart. Under
// supervision the state decides between an exit left to the unit and, once the unit has been
// unregistered, a relaunch. Without supervision the unregistered flag changes nothing.
TEST(ExitPlans, UpdateExitFollowsTheSupervisor) {
    using Kind = shutdown::ExitPlan::Kind;
    struct Case {
        std::optional<std::string> variable;
        bool unregistered;
        Kind kind;
    };
    const Case cases[] = {
        {"1", false, Kind::supervised_exit}, {"1", true, Kind::relaunch},     {"true", false, Kind::restart},
        {std::nullopt, true, Kind::restart}, {"1 ", false, Kind::restart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable.value_or("unset"));
        // update_exit_now receives only the state; the supervision marker reaches it through the
        // environment, so it has to be set before the call.
        ScopedEnv supervised{"MY_CORVANE_WATCHDOG", c.variable};
        WatchdogState state;
        state.set_unregistered(c.unregistered);
        EXPECT_EQ(update_exit_now(state), shutdown::ExitPlan::of(c.kind));
    }
    // The path stays one argument and is not quoted, because the list goes to the program without
    // a shell. The "--" ends the options, so whatever follows is taken as the command, and the
    // timer starts it five seconds later.
    EXPECT_THAT(relaunch_args("/opt/a b/app"),
                ElementsAre("--user", "--collect", "--no-block", "--on-active=5",
                            "--setenv=APPIMAGE_EXTRACT_AND_RUN=1", "--", "/opt/a b/app"));
}

// A missing file is normal and gives the defaults silently; a file that cannot be used gives the
// same defaults but leaves one log message.
TEST(ResourceSettings, DefaultsForMissingOrUnreadableFiles) {
    using agents::resources::settings::Mode;
    using agents::resources::settings::Settings;
    // The capture is shared by the tests in this program, so messages from earlier ones are
    // dropped first.
    auto& logs = support::LogCapture::install();
    logs.clear();
    support::TempDir folder;
    EXPECT_EQ(Settings::load(folder / "resources.json"), Settings{});
    EXPECT_THAT(logs.take_messages(), IsEmpty());

    support::write_file(folder / "resources.json", R"({"version":1,"mode":"dedicated","enforce":false})");
    EXPECT_EQ(Settings::load(folder / "resources.json"), (Settings{.version = 1, .mode = Mode::dedicated, .enforce = false}));

    // Valid JSON is not enough. The file is rejected as a whole, so nothing from it is mixed into
    // the defaults.
    support::write_file(folder / "resources.json", R"({"mode":"shared"})");
    EXPECT_EQ(Settings::load(folder / "resources.json"), Settings{});
    auto messages = logs.take_messages();
    // Checked with ASSERT because the next lines index the first message. They compare only its
    // start and end and leave the reason in brackets open.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("agents: resources.json unreadable (")) << messages[0];
    EXPECT_TRUE(messages[0].ends_with("); using Personal Computer")) << messages[0];
}

// The back end and the policy against the scripted manager, with the unit
// folder in a temporary config home.
class WithManager : public testing::Test {
protected:
    // The body runs after the members are built, so anything logged while they were set up is
    // dropped too.
    WithManager() { logs.clear(); }

    // The path that unit_file gives for this fixture, worked out separately so that the tests do
    // not rely on unit_file being right.
    std::filesystem::path unit_path() const { return config.path() / "systemd/user/my-corvane.service"; }

    // The order of the members matters: config_home reads config.path() while it is being built,
    // so config must come first. Destruction runs backwards, which releases the variable before
    // the folder goes, and the back end before the manager.
    support::LogCapture& logs = support::LogCapture::install();
    support::TempDir config;
    support::TempDir data;
    ScopedEnv config_home{"XDG_CONFIG_HOME", config.path().string()};
    // Keeps the tests unsupervised whatever the surrounding environment says. A test that needs
    // supervision puts a second ScopedEnv on top.
    ScopedEnv supervised{"MY_CORVANE_WATCHDOG", std::nullopt};
    support::FakeSystemd manager;
    linux::systemd::Systemd systemd;
};

TEST_F(WithManager, StatusCollectsEveryFact) {
    // status takes no time argument, so the scripted change time has to be relative to the real
    // clock to fall inside the ten minute window.
    const auto now = static_cast<std::uint64_t>(g_get_real_time());
    manager.set_script({.environment = {"WAYLAND_DISPLAY=wayland-0"},
                        .unit_file_state = "enabled",
                        .unit = support::FakeUnitState{
                            .active_state = "failed", .result = "exit-code", .restarts = 2, .state_change = now - minute_us}});
    EXPECT_EQ(systemd.status(), (Status{.reason = "start_limit", .ok = true, .installed = true, .start_limit_hit = true}));
    // Pins the whole conversation in order: is the manager there, is the session there, is the
    // unit file enabled, and last the run state of the unit, whose four properties are read after
    // GetUnit.
    EXPECT_THAT(manager.take_calls(),
                ElementsAre("Get org.freedesktop.systemd1.Manager Version", "LoadUnit graphical-session.target",
                            "Get org.freedesktop.systemd1.Unit LoadState",
                            "Get org.freedesktop.systemd1.Manager Environment",
                            "GetUnitFileState my-corvane.service", "GetUnit my-corvane.service",
                            "Get org.freedesktop.systemd1.Unit ActiveState",
                            "Get org.freedesktop.systemd1.Service Result",
                            "Get org.freedesktop.systemd1.Service NRestarts",
                            "Get org.freedesktop.systemd1.Unit StateChangeTimestamp"));

    // Unknown unit and file state stay unknown; the session test still holds.
    manager.set_script({.graphical_load_state = "not-found", .environment = {"WAYLAND_DISPLAY=wayland-0"}});
    EXPECT_EQ(systemd.status(), Status{.reason = "no_graphical_session"});
    // The default script has a session and a display but no unit, so the status is ok with nothing
    // installed. The scripts that follow name only what departs from this.
    manager.set_script({});
    EXPECT_EQ(systemd.status(), Status{.ok = true});
    manager.set_script({.reachable = false});
    EXPECT_EQ(systemd.status(), Status{.reason = "no_user_manager"});
}

// Installing goes through writing the file, reloading, enabling and clearing an earlier failure.
// It does not start the unit; that is left to start.
TEST_F(WithManager, InstallWritesEnablesAndClearsAFailure) {
    manager.set_script({.unit = support::FakeUnitState{.active_state = "failed", .result = "start-limit-hit"}});
    ASSERT_TRUE(systemd.install("/opt/corvane/app"));
    EXPECT_EQ(support::read_file(unit_path()), *linux::unit_text("/opt/corvane/app"));
    auto calls = manager.take_calls();
    // Only the last three calls are pinned, so the checks made before the file is written can
    // change without breaking this test.
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_THAT(tail, ElementsAre("Reload", "EnableUnitFiles my-corvane.service persistent force",
                                  "ResetFailedUnit my-corvane.service"));
    EXPECT_THAT(calls, Not(Contains(testing::StartsWith("StartUnit"))));
    // The fake manager reacts to ResetFailedUnit, which shows that the old failure really is
    // cleared and would no longer read as a start limit.
    EXPECT_EQ(manager.script().unit->active_state, "inactive");

    // A refused call ends the install, and the error starts with the member that failed.
    manager.set_script({.failures = {{"EnableUnitFiles", "denied"}}});
    EXPECT_EQ(systemd.install("/opt/corvane/app").error(), "EnableUnitFiles: denied");
}

// The refusals use the same words as the reasons from assess. All checks, the one on the path
// included, come before the write, so a failed install leaves no unit file behind.
TEST_F(WithManager, InstallWithoutAUserManagerWritesNothing) {
    manager.set_script({.reachable = false});
    EXPECT_EQ(systemd.install("/opt/corvane/app").error(), "no_user_manager");
    // An explicitly empty environment takes away the display that the default script provides.
    manager.set_script({.environment = {}});
    EXPECT_EQ(systemd.install("/opt/corvane/app").error(), "no_graphical_session");
    EXPECT_FALSE(std::filesystem::exists(unit_path()));
    manager.set_script({});
    EXPECT_EQ(systemd.install("app").error(), "the app path is not absolute");
    EXPECT_FALSE(std::filesystem::exists(unit_path()));
}

// Disabling is best effort: its failure is logged, but the file is still deleted, the manager
// reloaded and success returned. Stopping there would leave a unit on disk that the user asked to
// be rid of.
TEST_F(WithManager, RemoveDeletesAndReloadsEvenWhenDisableFails) {
    support::write_file(config.path() / "placeholder", "");
    std::filesystem::create_directories(unit_path().parent_path());
    support::write_file(unit_path(), "old");
    manager.set_script({.unit_file_state = "enabled", .failures = {{"DisableUnitFiles", "no such unit"}}});
    ASSERT_TRUE(systemd.remove());
    EXPECT_FALSE(std::filesystem::exists(unit_path()));
    EXPECT_THAT(manager.take_calls(), ElementsAre("DisableUnitFiles my-corvane.service persistent", "Reload"));
    EXPECT_THAT(logs.take_messages(), Contains("watchdog: DisableUnitFiles: no such unit"));

    // Nothing is left to delete this time. A missing file is no error, and both calls still go
    // out, so removing twice is fine.
    manager.set_script({});
    ASSERT_TRUE(systemd.remove());
    EXPECT_THAT(manager.take_calls(), ElementsAre("DisableUnitFiles my-corvane.service persistent", "Reload"));
}

// The error has the form "member: message", which begin later puts behind "hand-off failed: " in
// the log.
TEST_F(WithManager, StartNamesTheFailedMember) {
    ASSERT_TRUE(systemd.start());
    EXPECT_THAT(manager.take_calls(), ElementsAre("StartUnit my-corvane.service replace"));
    manager.set_script({.failures = {{"StartUnit", "unit masked"}}});
    EXPECT_EQ(systemd.start().error(), "StartUnit: unit masked");
}

// An unsupervised, dedicated start hands over to the unit if it is installed, not already active
// and not held back by a fresh start limit. In the other cases the process goes on by itself, and
// apart from the active unit the log says why.
TEST_F(WithManager, BeginHandsOverOrStaysUnsupervised) {
    const auto now = static_cast<std::uint64_t>(g_get_real_time());
    struct Case {
        std::string_view name;
        support::FakeManagerScript script;
        BeginOutcome outcome;
        bool marker;
        std::vector<std::string> messages;
    };
    // The two start-limit cases show that marker and outcome are separate. At two minutes the
    // limit is fresh, so begin goes on unsupervised; at twenty it is stale, so it hands over. Both
    // leave the marker, since start_limit_hit does not expire, and announce can still tell the
    // user.
    const Case cases[] = {
        {"enabled and inactive",
         {.unit_file_state = "enabled", .unit = support::FakeUnitState{}},
         BeginOutcome::handed_off,
         false,
         {"watchdog: handed off to my-corvane.service"}},
        {"already active",
         {.unit_file_state = "enabled", .unit = support::FakeUnitState{.active_state = "active"}},
         BeginOutcome::go_on,
         false,
         {}},
        {"not installed", {.unit_file_state = "disabled"}, BeginOutcome::go_on, false,
         {"watchdog: running unsupervised: not_installed"}},
        {"no user manager", {.reachable = false}, BeginOutcome::go_on, false,
         {"watchdog: running unsupervised: no_user_manager"}},
        {"start limit two minutes ago",
         {.unit_file_state = "enabled",
          .unit = support::FakeUnitState{.active_state = "failed", .result = "start-limit-hit",
                                         .state_change = now - 2 * minute_us}},
         BeginOutcome::go_on,
         true,
         {"watchdog: running unsupervised: start_limit"}},
        {"start limit twenty minutes ago",
         {.unit_file_state = "enabled",
          .unit = support::FakeUnitState{.active_state = "failed", .result = "start-limit-hit",
                                         .state_change = now - 20 * minute_us}},
         BeginOutcome::handed_off,
         true,
         {"watchdog: handed off to my-corvane.service"}},
        {"start fails",
         {.unit_file_state = "enabled", .unit = support::FakeUnitState{}, .failures = {{"StartUnit", "masked"}}},
         BeginOutcome::go_on,
         false,
         {"watchdog: hand-off failed: StartUnit: masked", "watchdog: running unsupervised: hand_off_failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string{c.name});
        // The cases share one data folder, so a marker from the case before would otherwise be
        // counted for this one.
        std::filesystem::remove(data / start_limit_marker);
        manager.set_script(c.script);
        logs.clear();
        const BeginInput input{.dedicated = true, .bus_name = "com.example.Test.SingleInstance", .data_folder = data.path()};
        EXPECT_EQ(begin(systemd, input), c.outcome);
        EXPECT_EQ(std::filesystem::exists(data / start_limit_marker), c.marker);
        EXPECT_EQ(logs.take_messages(), c.messages);
        if (c.marker) {
            EXPECT_EQ(support::read_file(data / start_limit_marker), "start-limit-hit\n");
        }
    }
}

// These starts must pass through without a manager call or a log line, although the script
// describes a unit that would otherwise be handed the app.
TEST_F(WithManager, BeginLeavesDeepLinksPersonalAndHeadlessAlone) {
    manager.set_script({.unit_file_state = "enabled", .unit = support::FakeUnitState{}});
    // Drops whatever was recorded so far, so that the empty list at the end speaks for begin
    // alone.
    static_cast<void>(manager.take_calls());
    // The deep link may stand anywhere among the arguments: the second case has it behind another
    // one.
    const BeginInput cases[] = {
        {.dedicated = true, .arguments = {"corvane://"}},
        {.dedicated = true, .arguments = {"--x", "corvane://auth?code=1"}},
        {.dedicated = false},
        {.dedicated = true, .headless = true},
    };
    for (const auto& input : cases) {
        EXPECT_EQ(begin(systemd, input), BeginOutcome::go_on);
    }
    // A deep link is also left alone under supervision, so it does not wait for the lock or touch
    // the unit.
    ScopedEnv supervised_now{"MY_CORVANE_WATCHDOG", "1"};
    EXPECT_EQ(begin(systemd, BeginInput{.dedicated = true, .arguments = {"corvane://x"}}), BeginOutcome::go_on);
    EXPECT_THAT(manager.take_calls(), IsEmpty());
    EXPECT_THAT(logs.take_messages(), IsEmpty());
}

// Owns a name on the test bus, as a still-ending instance would.
class OwnedName {
public:
    explicit OwnedName(const char* name) {
        // A private connection instead of the shared session one, so that closing it affects this
        // name and nothing else in the process.
        connection_ = g_dbus_connection_new_for_address_sync(
            bus_environment.bus().address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // The call takes over the floating parameter tuple, while the reply belongs to this code
        // and has to be released.
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
    }
    // Closing comes first because the bus gives up a name when its owner disconnects; dropping the
    // reference is only the local clean-up.
    ~OwnedName() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    // A copy would close and release the same connection a second time.
    OwnedName(const OwnedName&) = delete;
    OwnedName& operator=(const OwnedName&) = delete;

private:
    GDBusConnection* connection_ = nullptr;
};

// When the unit names another path than the running app, begin writes it anew and reloads the
// manager. It neither enables nor starts the unit, because this process is already the one being
// supervised.
TEST_F(WithManager, SupervisedBeginRewritesAMovedUnitOnce) {
    ScopedEnv supervised_now{"MY_CORVANE_WATCHDOG", "1"};
    // Makes app_path fall back to the test program's own path, so a value left in the environment
    // cannot change the expected text.
    ScopedEnv no_appimage{"APPIMAGE", std::nullopt};
    const auto here = app_path();
    ASSERT_TRUE(here);
    std::filesystem::create_directories(unit_path().parent_path());
    support::write_file(unit_path(), *linux::unit_text("/old/place/my-corvane"));
    // Nobody owns this name on the bus, so the wait for the lock does not add a message.
    const BeginInput input{.dedicated = true, .bus_name = "com.example.Free.SingleInstance", .data_folder = data.path()};

    EXPECT_EQ(begin(systemd, input), BeginOutcome::go_on);
    EXPECT_EQ(support::read_file(unit_path()), *linux::unit_text(*here));
    EXPECT_THAT(manager.take_calls(), ElementsAre("Reload"));
    EXPECT_THAT(logs.take_messages(), ElementsAre("watchdog: unit rewritten for the app's new path"));

    // The file now matches the running path, so a second start writes nothing and sends no Reload.
    EXPECT_EQ(begin(systemd, input), BeginOutcome::go_on);
    EXPECT_THAT(manager.take_calls(), IsEmpty());
    EXPECT_THAT(logs.take_messages(), IsEmpty());
}

// A supervised start waits for an earlier instance to give up its name, but not for ever: after
// the budget it logs the fact and goes on.
TEST_F(WithManager, SupervisedBeginGivesUpOnAHeldLock) {
    ScopedEnv supervised_now{"MY_CORVANE_WATCHDOG", "1"};
    OwnedName held{"com.example.Held.SingleInstance"};
    // Polling every 20 ms within 1,000 ms allows about fifty tries and keeps the test short; the
    // message reports the budget as 1s.
    const BeginInput input{.dedicated = true,
                           .bus_name = "com.example.Held.SingleInstance",
                           .data_folder = data.path(),
                           .budgets = {.lock_wait = std::chrono::milliseconds{1'000}, .lock_poll = std::chrono::milliseconds{20}}};
    EXPECT_EQ(begin(systemd, input), BeginOutcome::go_on);
    EXPECT_THAT(logs.take_messages(), ElementsAre("watchdog: the single-instance lock is still held after 1s"));
}

// The flag follows what really happened. Unregistering needs no path and sets it, a failed
// registration leaves it as it was, and only a successful one clears it. update_exit_now depends
// on this to choose between relaunch and supervised exit.
TEST_F(WithManager, SwitchedKeepsTheUnregisteredFlag) {
    WatchdogState state;
    ASSERT_TRUE(switched(state, systemd, false, std::nullopt));
    EXPECT_TRUE(state.unregistered());
    EXPECT_FALSE(switched(state, systemd, true, std::nullopt));
    EXPECT_TRUE(state.unregistered());
    ASSERT_TRUE(switched(state, systemd, true, "/opt/corvane/app"));
    EXPECT_FALSE(state.unregistered());
    // The same rule from the other side: the flag is already clear here, and the failed attempt
    // does not set it again.
    manager.set_script({.reachable = false});
    EXPECT_FALSE(switched(state, systemd, true, "/opt/corvane/app"));
    EXPECT_THAT(logs.take_messages(),
                ElementsAre("watchdog: unregistered", "watchdog: not registered: the app's path is unknown",
                            "watchdog: registered", "watchdog: not registered: no_user_manager"));
}

// finish_exit turns the two plans that need outside help into a final one. Plans of the other
// kinds come back unchanged and without a manager call.
TEST_F(WithManager, FinishExitCarriesOutHandOffAndRelaunch) {
    using shutdown::ExitPlan;
    using Kind = ExitPlan::Kind;
    support::TempDir bin;
    // A recording systemd-run that ends with the status the test writes.
    support::write_file(bin / "systemd-run",
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/args\"\nexit $(/bin/cat \"${0%/*}/status\")\n");
    // Without the execute bit the script could not be run as a program.
    std::filesystem::permissions(bin / "systemd-run", std::filesystem::perms::owner_all);
    // PATH holds only this folder, so the real systemd-run cannot be reached. That is also why the
    // script calls cat by its full path; printf is built into the shell.
    ScopedEnv path{"PATH", bin.path().string()};

    EXPECT_EQ(finish_exit(ExitPlan::exit_with(3), systemd, "/app"), ExitPlan::exit_with(3));
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::restart), systemd, "/app"), ExitPlan::of(Kind::restart));
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::supervised_exit), systemd, "/app"), ExitPlan::of(Kind::supervised_exit));
    EXPECT_THAT(manager.take_calls(), IsEmpty());

    // Once the unit has started, this process ends with 0. If the start is refused, the plan falls
    // back to a restart so that the app still comes back.
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::hand_off), systemd, "/app"), ExitPlan::exit_with(0));
    EXPECT_THAT(manager.take_calls(), ElementsAre("StartUnit my-corvane.service replace"));
    manager.set_script({.failures = {{"StartUnit", "masked"}}});
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::hand_off), systemd, "/app"), ExitPlan::of(Kind::restart));

    support::write_file(bin / "status", "0");
    // The script writes one argument per line, so the path with a space on a single line proves
    // that it was not split. The plan becomes exit status 0, which Restart=on-failure does not
    // answer with a restart, so the app is not started twice.
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::relaunch), systemd, "/opt/a b/app"), ExitPlan::exit_with(0));
    EXPECT_EQ(support::read_file(bin / "args"),
              "--user\n--collect\n--no-block\n--on-active=5\n--setenv=APPIMAGE_EXTRACT_AND_RUN=1\n--\n/opt/a b/app\n");
    // A failed systemd-run and an unknown path both fall back to the supervised exit; the log
    // tells the two apart.
    support::write_file(bin / "status", "1");
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::relaunch), systemd, "/app"), ExitPlan::of(Kind::supervised_exit));
    EXPECT_EQ(finish_exit(ExitPlan::of(Kind::relaunch), systemd, std::nullopt), ExitPlan::of(Kind::supervised_exit));
    EXPECT_THAT(logs.take_messages(),
                ElementsAre("watchdog: hand-off failed: StartUnit: masked",
                            "watchdog: hand-off failed: systemd-run: exit status: 1",
                            "watchdog: hand-off failed: the app's path is unknown"));
}

// The marker is a promise to tell the user once. It goes away only after the banner has been
// shown, so a failed attempt is repeated at the next announce.
TEST(Announce, ShowsTheBannerOnceTheMarkerIsThere) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    support::TempDir data;
    std::vector<std::string> banners;
    bool fail = true;
    // The hook records the banner before it decides whether to fail, so failed attempts count as
    // well. It captures banners and fail by reference, which is why both are declared before the
    // state.
    WatchdogState state{{.notify_show = [&](const Banner& banner) -> std::expected<void, std::string> {
        banners.push_back(banner.title + " / " + banner.body);
        if (fail) return std::unexpected(std::string{"no service"});
        return {};
    }}};

    announce(state, data.path());
    EXPECT_THAT(banners, IsEmpty());

    mark_crash_loop(data.path());
    announce(state, data.path());
    EXPECT_TRUE(std::filesystem::exists(data / start_limit_marker));
    EXPECT_THAT(logs.take_messages(), ElementsAre("watchdog: start-limit banner not shown: no service"));
    fail = false;
    announce(state, data.path());
    EXPECT_FALSE(std::filesystem::exists(data / start_limit_marker));
    // Two entries: the wildcard stands for the attempt that failed, the text for the one that got
    // through.
    EXPECT_THAT(banners, ElementsAre(testing::_,
                                     "My Corvane stopped restarting itself / It crashed three times in ten minutes, so "
                                     "the watchdog stopped restarting it. The app log says why it crashed."));

    // A directory in the marker's place does not count as a marker, and neither does a missing
    // data folder; the count stays at two.
    std::filesystem::create_directory(data / start_limit_marker);
    announce(state, data.path());
    EXPECT_EQ(banners.size(), 2u);
    announce(state, std::nullopt);
    EXPECT_EQ(banners.size(), 2u);
}

}  // namespace
}  // namespace corvane::watchdog
