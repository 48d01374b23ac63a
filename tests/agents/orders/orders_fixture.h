#pragma once

// The program's parts the orders worker needs, on the fake platform: the
// sign-in with a stored refresh token, machine presence's state and client,
// the agent side's state in a temporary data folder, the repository
// orders' owner installed as start-up installs it, and recording doubles
// around the owners, each noting its call in `log`.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/orders/records/records.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/recording_entry.h"

namespace corvane {
namespace framework {
class App;
}
namespace auth {
class AuthState;
}
namespace machine {
class MachineState;
}
namespace support {
class LogCapture;
}
}  // namespace corvane

namespace corvane::agents::orders {

class OrdersFixture : public ::testing::Test {
public:
    static constexpr std::string_view version = "1.1.0";

    OrdersFixture();
    ~OrdersFixture() override;

    void SetUp() override;
    void TearDown() override;

    void build(bool headless);

    auth::AuthState& auth();
    machine::MachineState& machine();
    std::filesystem::path ledger_file() const;
    std::string ledger_bytes() const;

    // One worker run to its end.
    void beat(std::vector<Order> orders);
    void beat(const Order& order);

    // The bodies of the result posts so far.
    std::vector<std::string> posts() const;
    void replies(std::initializer_list<int> statuses);

    support::TempDir config_home;
    support::TempDir data;
    support::TempDir home;
    support::FakePlatform platform;
    support::CallLog log;
    support::LogCapture& logs;
    std::unique_ptr<framework::App> app;
    // Goes before the runtime its sleepers run on.
    rt::ManualClock clock;
};

}  // namespace corvane::agents::orders
