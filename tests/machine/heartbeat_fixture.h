#pragma once

// The heartbeat against the fake platform, on a manual clock, with the
// person's activity from scripted idle-monitor and screen-saver services on
// a private session bus.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "machine/owners.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/fake_platform.h"

namespace corvane::auth {
class AuthState;
}
namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Runtime;
}
namespace corvane::support {
class LogCapture;
}

namespace corvane::machine {

class MachineState;

class Heartbeat : public ::testing::Test {
protected:
    Heartbeat();
    ~Heartbeat() override;

    void SetUp() override;
    void TearDown() override;
    virtual Owners owners() { return {}; }

    MachineState& machine();
    auth::AuthState& auth();
    rt::Runtime& runtime();

    void connect_loop();
    void sign_in(std::string token = "t-1");
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const;
    [[nodiscard]] std::vector<std::string> paths() const;
    [[nodiscard]] bool beats(std::size_t count) const;
    // Only the loop sleeps, and for `step`.
    [[nodiscard]] bool asleep_for(std::chrono::nanoseconds step) const;
    [[nodiscard]] bool logged(std::string_view message);
    [[nodiscard]] std::string status_now();

    support::LogCapture& logs;
    std::vector<std::string> seen;
    support::TempDir dir{"corvane-heartbeat"};
    support::ScriptedService idle{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                  "org.gnome.Mutter.IdleMonitor"};
    support::ScriptedService saver{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"};
    std::unique_ptr<support::FakePlatform> platform = std::make_unique<support::FakePlatform>();
    std::atomic<bool> link_up{false};
    std::unique_ptr<framework::App> app;
    // After the application, so they go before its runtime does.
    rt::ManualClock auth_clock;
    rt::ManualClock clock;
};

}  // namespace corvane::machine
