#pragma once

// An application with the agents state on a manual clock, a signed-in
// platform session against the fake platform, and the report state: what
// live-session reports, wake bursts and the periodic tasks need.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "agents/session/records/session.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane {
namespace framework {
class App;
}
namespace rt {
class Runtime;
}
namespace support {
class LogCapture;
}
namespace agents {
class AgentsState;
class SessionsState;
namespace session {
class Session;
}
}  // namespace agents
}  // namespace corvane

namespace corvane::agents {

inline constexpr std::string_view report_path = "/api/corvane/desktop/session/report";

class WakeFixture : public ::testing::Test {
protected:
    WakeFixture();
    ~WakeFixture() override;

    void SetUp() override;
    void TearDown() override;

    AgentsState& state();

    SessionsState& sessions();
    rt::Runtime& runtime();

    static session::SessionSummary summary(std::string sid, session::State state = session::State::running);
    std::shared_ptr<session::Session> add(const session::SessionSummary& s);

    std::size_t reports() const;
    std::size_t logged(std::string_view text);
    // Until only a sleep of `step` is waiting on the manual clock.
    [[nodiscard]] bool asleep_for(std::chrono::nanoseconds step);

    // Times the machine's back-off after 429; the computer's clock when null.
    rt::Clock* machine_clock = nullptr;
    support::TempDir dir{"corvane-wake"};
    std::atomic<int> captures{0};
    support::LogCapture* logs = nullptr;
    std::unique_ptr<support::FakePlatform> platform = std::make_unique<support::FakePlatform>();
    std::unique_ptr<framework::App> app;
    // Declared after the application, so they go before its runtime does.
    rt::ManualClock auth_clock;
    rt::ManualClock clock;
};

}  // namespace corvane::agents
