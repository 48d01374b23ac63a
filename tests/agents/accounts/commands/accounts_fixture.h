#pragma once

// The program's parts an account, binding or folder command needs, on the
// fake platform: the sign-in, machine presence's client, the agent side's
// state in a temporary data folder, and recording doubles of the
// neighbours that have not landed, each noting its call in `log`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "support/recording_entry.h"
#include "support/tasks.h"

namespace corvane {
namespace framework {
class App;
}
namespace rt {
class Runtime;
}
namespace auth {
class AuthState;
}
namespace agents {
class AgentsState;
class SessionsState;
}
}  // namespace corvane

namespace corvane::agents::commands {

class AccountsFixture : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;
    static constexpr std::string_view list_path = "/api/corvane/workspace/agents";

    AccountsFixture();
    ~AccountsFixture() override;

    void SetUp() override;
    void TearDown() override;

    auth::AuthState& auth();
    AgentsState& agents();
    SessionsState& sessions();
    void sign_in(std::string token = "tok");
    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return support::run_task(app_runtime(), std::move(task));
    }
    static Json row(std::uint64_t id);
    static Json row(std::uint64_t id, Json extra);
    static Json listing(Json rows);
    // Every owned-agents read of the test answers `rows`.
    void owns(Json rows);
    // The calls logged since the last take.
    std::vector<std::string> take();
    std::size_t asked() const;

    support::TempDir config_home;
    support::TempDir data;
    support::FakePlatform platform;
    support::CallLog log;
    std::size_t taken = 0;
    int fences = 0;
    int refuse_fence = 0;  // the fence call (from 1) that refuses; 0 for none
    std::unique_ptr<framework::App> app;
    // Goes before the runtime its sleepers run on.
    rt::ManualClock clock;

private:
    rt::Runtime& app_runtime();
};

}  // namespace corvane::agents::commands
