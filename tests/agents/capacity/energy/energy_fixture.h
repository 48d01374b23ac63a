#pragma once

// The platform's energy checks in an application signed in against the fake
// platform, with the owners table as setup connects it, a ready Claude
// engine bound to the agent, and a Claude usage read the test holds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/capacity/energy/check.h"
#include "machine/owners.h"
#include "rt/clock.h"
#include "rt/watch.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::framework {
class App;
}

namespace corvane::support {
class LogCapture;
}

namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::capacity {
class CapacityState;
}

namespace corvane::agents::energy::testing {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t owner = 7;
inline constexpr std::uint64_t agent = 11;
inline constexpr std::uint64_t group = 5;
inline constexpr std::uint64_t epoch = 3;
inline constexpr std::int64_t start_secs = 1'700'000'000;
inline constexpr std::string_view claim_path = "/api/corvane/desktop/agent/energy/claim";
inline constexpr std::string_view complete_path = "/api/corvane/desktop/agent/energy/complete";

std::string request_id(int n);
std::string envelope(Json data);

// The Claude usage read of the capacity checks, held until the test opens it.
struct HeldUsage {
    std::atomic<int> reads{0};
    rt::Watch<bool> open{true};
};

class EnergyTest : public ::testing::Test {
protected:
    EnergyTest();
    ~EnergyTest() override;

    void SetUp() override;
    void TearDown() override;

    AgentsState& state();
    capacity::CapacityState& capacity_state();

    SessionsState& sessions();

    // A ready Claude engine whose default account's sign-in was just
    // checked, so a capacity check reads its usage at once.
    void claude_row();
    void bind(std::uint64_t who, std::string engine, std::string account);

    [[nodiscard]] Json claim(const std::string& request, std::uint64_t who = agent) const;
    void claims(const Json& data);
    void accepts(bool accepted = true);

    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const;
    [[nodiscard]] std::optional<RequestState> entry(const std::string& request, std::uint64_t who = agent);
    // The outcome and reason words of each complete body, in order.
    [[nodiscard]] std::vector<std::string> outcomes() const;
    // A heartbeat reply's checks through the beat's reader and entry.
    void beat(const Json& checks);
    // A push through the realtime link's router and its action.
    void push(std::uint64_t who, const std::string& request);

    support::TempDir home{"corvane-energy"};
    support::FakePlatform platform;
    support::LogCapture* logs = nullptr;
    std::shared_ptr<HeldUsage> held = std::make_shared<HeldUsage>();
    machine::Owners owners;
    std::unique_ptr<framework::App> app;
    // Destroyed before the runtime inside `app`, as its sleepers require.
    rt::ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{start_secs}}};
};

}  // namespace corvane::agents::energy::testing
