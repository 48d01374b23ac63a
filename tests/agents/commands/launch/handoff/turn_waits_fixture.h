#pragma once

// A signed-in application against the fake platform with the program's
// sink waits installed, a manual clock for the capacity waits, a scripted
// account usage read and a recording admission hook.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "agents/capacity/usage/read.h"
#include "agents/capacity/usage/usage.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::framework {
class App;
}
namespace corvane::rt {
class Runtime;
}
namespace corvane::agents {
class AgentsState;
class SessionsState;
}
namespace corvane::agents::session {
struct AgentProvenance;
struct SessionSummary;
}  // namespace corvane::agents::session

namespace corvane::agents::commands {

struct SinkSetup;
struct TurnGuards;
class WebViewSink;

inline constexpr std::uint64_t group_id = 5;
inline constexpr std::uint64_t agent_id = 9;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}
boost::asio::awaitable<bool> boxed_void(boost::asio::awaitable<void> task);

usage::AvailabilityBlock quota_block();
usage::AvailabilityBlock fresh_block();
inline const std::optional<usage::AvailabilityBlock> none{};
std::string settings_reply();

class TurnWaitsTest : public ::testing::Test {
protected:
    TurnWaitsTest();
    ~TurnWaitsTest() override;

    void SetUp() override;
    void TearDown() override;

    AgentsState& state();

    SessionsState& sessions();
    TurnGuards& guards();
    rt::Runtime& runtime();

    enum class Usage { ok, failed, hangs };
    boost::asio::awaitable<usage::Read> read_usage();

    // A ready Claude account "default" whose sign-in was just checked, so
    // that a capacity check reads its usage only.
    void claude_account();

    session::AgentProvenance provenance() const;
    static session::SessionSummary item_summary(std::string engine = "codex");
    session::SessionSummary agent_summary(std::string engine = "claude-agent") const;

    std::shared_ptr<WebViewSink> sink();
    std::shared_ptr<WebViewSink> sink(SinkSetup setup);
    std::optional<usage::AvailabilityBlock> admit(WebViewSink& with, session::SessionSummary summary);
    std::optional<usage::AvailabilityBlock> capacity_failed(session::SessionSummary summary);

    std::vector<support::RecordedRequest> requests_to(std::string_view path) const;

    support::TempDir home{"corvane-turn-waits"};
    support::TempDir config_home{"corvane-turn-waits-config"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    // Destroyed before the runtime inside `app`, as its sleepers require.
    rt::ManualClock clock;
    std::atomic<int> usage_reads{0};
    std::atomic<Usage> usage_answer{Usage::ok};

    std::mutex mutex;
    std::optional<usage::AvailabilityBlock> admission_answer;  // set before asking
    std::vector<bool> paid_asked;                              // guarded by mutex
};

}  // namespace corvane::agents::commands
