#pragma once

// Steering against the fake platform and the scripted adapter: a signed-in
// application with the agents state, and a Claude session running request
// 50's turn that advertises steering.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/session/steering/poll/poll.h"
#include "agents/session/steering/records.h"
#include "agents/session/turns/session_turn_control_fixture.h"
#include "auth/state.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::steering::testing {

using session::testing::Json;

inline constexpr std::uint64_t owner = 7;
inline constexpr std::uint64_t epoch = 3;
inline constexpr const char* steers_path = "/api/corvane/desktop/agent/steers";
inline constexpr const char* claim_path = "/api/corvane/desktop/agent/steer/claim";

std::string envelope(Json data);
Receipt receipt(std::uint64_t request, std::uint64_t steer, acp::SteeringOutcome outcome, std::string reason);
Json claimed(std::uint64_t steer);

class Steering : public session::testing::TurnControlTest {
protected:
    Steering();
    ~Steering() override;

    void SetUp() override;
    void TearDown() override;

    auth::AuthState& auth();
    void sign_in(std::uint64_t user, std::string token);

    // A Claude agent session that advertises steering, running request 50's
    // turn (acknowledged as the platform's turn 1) on the given engine steps.
    void running_turn(Json scenario, engines::EngineId engine = engines::EngineId::claude);
    static Json scenario(Json steering_answer, Json turn_steps = Json::array({{{"wait", "cancel"}}}));
    static Json delivery(std::uint64_t id, std::uint64_t steer);
    void offer(Json deliveries, std::vector<Json> claims);
    void poll(Budgets budgets = {});
    std::vector<Receipt> receipts() const;
    std::vector<support::RecordedRequest> claims() const;
    // The steering answer wait, asleep on the session's clock.
    bool answer_wait_sleeps();

    support::TempDir config_{"corvane-steering-config"};
    support::TempDir data_{"corvane-steering-data"};
    support::FakePlatform platform_;
    std::unique_ptr<framework::App> app_;
};

}  // namespace corvane::agents::steering::testing
