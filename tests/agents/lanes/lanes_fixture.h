#pragma once

// The program's states the private lanes meet: a runtime, the real sign-in
// state against the fake platform, machine presence ("m-1"), and the agents
// state over a temporary data folder on a manual clock; lane sessions built
// on the program's own sink, with no engine behind them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/lanes/lanes.h"
#include "agents/lanes/records/records.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"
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
namespace session {
class Session;
}
}  // namespace agents
}  // namespace corvane

namespace corvane::agents::personal_jobs::testing {

inline constexpr std::uint64_t owner = 7;
inline constexpr const char* machine_uid = "m-1";
inline constexpr std::uint64_t epoch = 7;

std::string envelope(const Json& data);
// A job id and an attempt id of their own for `n`.
std::string job_id(int n);
std::string attempt_id(int n);

class LanesTest : public ::testing::Test {
protected:
    LanesTest();
    ~LanesTest() override;

    void SetUp() override;
    void TearDown() override;

    auth::AuthState& auth();
    AgentsState& agents();
    void sign_in(std::uint64_t user = owner, std::string token = "t1");
    [[nodiscard]] Scope scope() const;
    [[nodiscard]] LaneProof proof(std::string lane = "quick", std::uint64_t revision = 1,
                                  std::string policy = "ask") const;
    [[nodiscard]] Binding binding(int n, const std::string& sid, std::string lane = "quick") const;

    // Saves `config` as the scope's settings; answers the stored revision.
    std::uint64_t configure(Config config);
    // The default settings with `enabled` lanes on grok.
    [[nodiscard]] static Config lanes(std::initializer_list<std::string_view> enabled);
    [[nodiscard]] std::vector<Receipt> receipts();
    // Runs `step` on the scope's store.
    template <typename Step>
    auto store(Step step) {
        return with_store(*app_, scope(), step);
    }

    // A live lane session on the program's sink: waiting, its tools
    // brokered, its model and permission confirmed for `proof` unless
    // `confirmed` is false.
    std::shared_ptr<session::Session> lane_session(const LaneProof& proof, std::string sid, bool confirmed = true);

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return support::run_task(runtime(), std::move(task), std::chrono::seconds{30});
    }
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const;
    [[nodiscard]] std::vector<Json> bodies(std::string_view path) const;
    rt::Runtime& runtime();

    support::TempDir config_;
    support::TempDir data_;
    support::TempDir folder_;
    support::FakePlatform platform_;
    std::unique_ptr<framework::App> app_;
    // After the application, so that its sleepers go before the runtime.
    rt::ManualClock clock_;
};

}  // namespace corvane::agents::personal_jobs::testing

