/*
 * Tests the activity Probe against scripted GNOME services on a session bus: how it combines idle
 * time with lock state, and how it behaves when the bus is unreachable or restarts. Each test puts
 * up the services it needs, sets their replies and compares what Probe::read returns. A service
 * lives as long as its unique_ptr, so scopes decide what is present on the bus at each read.
 */
#include "activity/linux.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"

namespace corvane::activity::linux {
namespace {

using namespace std::chrono_literals;

// Initialised at namespace scope, before the tests run; the restart test reaches the bus through
// this reference.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

std::unique_ptr<support::ScriptedService> idle_monitor() {
    return std::make_unique<support::ScriptedService>("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                                      "org.gnome.Mutter.IdleMonitor");
}

std::unique_ptr<support::ScriptedService> screen_saver() {
    return std::make_unique<support::ScriptedService>("org.gnome.ScreenSaver", "/org/gnome/ScreenSaver",
                                                      "org.gnome.ScreenSaver");
}

TEST(ActivityProbe, ReadsIdleTimeAndLockStateFromGnome) {
    struct Case {
        std::string_view name;
        std::optional<std::string> idle;   // GetIdletime reply; none: no idle monitor
        std::optional<std::string> saver;  // GetActive reply; none: no screen saver
        std::optional<Activity> answer;
    };
    // Replies are in milliseconds and answers in seconds plus nanoseconds: 599999 becomes 599 s
    // and 999'000'000 ns. A bad lock reply falls back to unlocked, while a bad idle reply voids
    // the whole answer.
    const Case cases[] = {
        {"just under ten minutes, locked", "(uint64 599999,)", "(true,)", Activity{599, 999'000'000, true}},
        {"exactly ten minutes", "(uint64 600000,)", "(false,)", Activity{600, 0, false}},
        {"no screen saver reads as unlocked", "(uint64 1500,)", std::nullopt, Activity{1, 500'000'000, false}},
        {"a screen saver answering the wrong type", "(uint64 0,)", "(uint32 1,)", Activity{0, 0, false}},
        {"an idle time of the wrong type", "(uint32 5,)", "(true,)", std::nullopt},
        {"no idle monitor", std::nullopt, "(true,)", std::nullopt},
    };
    // One Probe serves all cases, so it has to notice services that come and go between reads.
    Probe probe;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that a case without a service does not see the previous
        // one's.
        std::unique_ptr<support::ScriptedService> idle;
        std::unique_ptr<support::ScriptedService> saver;
        if (c.idle) {
            idle = idle_monitor();
            idle->reply("GetIdletime", support::DbusReply::value(*c.idle));
        }
        if (c.saver) {
            saver = screen_saver();
            saver->reply("GetActive", support::DbusReply::value(*c.saver));
        }
        EXPECT_EQ(probe.read(), c.answer);
        // The screen saver is not asked once the idle time is missing.
        if (saver && !c.answer) {
            EXPECT_TRUE(saver->calls().empty());
        }
    }
}

TEST(ActivityProbe, ABusUnreachableAtTheFirstReadIsNeverTriedAgain) {
    auto idle = idle_monitor();
    idle->reply("GetIdletime", support::DbusReply::value("(uint64 10,)"));
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    Probe probe;
    EXPECT_EQ(probe.read(), std::nullopt);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The address is valid again, yet the same Probe still answers nothing, and the idle monitor
    // has recorded no call. The fresh Probe below succeeds, so the failure is remembered per
    // Probe.
    EXPECT_EQ(probe.read(), std::nullopt);
    EXPECT_TRUE(idle->calls().empty());
    EXPECT_EQ(Probe{}.read(), (Activity{0, 10'000'000, false}));
}

TEST(ActivityProbe, AnswersAgainSoonAfterTheBusRestarts) {
    Probe probe;
    {
        auto idle = idle_monitor();
        idle->reply("GetIdletime", support::DbusReply::value("(uint64 10,)"));
        // Makes sure the Probe had a working connection before the restart.
        ASSERT_EQ(probe.read(), (Activity{0, 10'000'000, false}));
        bus_environment.bus().restart();
    }
    auto idle = idle_monitor();
    idle->reply("GetIdletime", support::DbusReply::value("(uint64 20,)"));
    // Polls because recovery need not be immediate. The reply is 20 rather than 10, so a
    // remembered old answer cannot pass.
    EXPECT_TRUE(support::wait_until([&] { return probe.read() == Activity{0, 20'000'000, false}; }, 5s));
}

}  // namespace
}  // namespace corvane::activity::linux
