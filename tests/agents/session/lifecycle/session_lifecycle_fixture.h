#pragma once

// Live sessions over real adapters for the lifecycle tests: the scripted
// adapter (optionally wrapped in a shell that prints first or lingers after
// it), a recording sink, an enforcer that records, fails or hangs, and the
// real process groups they leave or do not leave.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/session/object/object.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::support {
class AdapterScenario;
}

namespace corvane::agents::session::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Records attaches and releases; fails the attach with `refusal`, or holds
// it until `unhang` when `hang` is set.
class TestEnforcer final : public resources::Enforcer {
public:
    std::expected<void, std::string> attach(std::string_view sid, pid_t pid) override;
    void release(std::string_view sid) override;
    void unhang();
    std::vector<std::pair<std::string, pid_t>> attached();
    std::vector<std::string> released();

    std::optional<std::string> refusal;
    bool hang = false;  // set before the session opens

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    std::vector<std::pair<std::string, pid_t>> attached_;
    std::vector<std::string> released_;
};

// A result that cannot be empty, as the task runner needs.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class LifecycleTest : public ::testing::Test {
protected:
    LifecycleTest();
    ~LifecycleTest() override;

    void SetUp() override;
    void TearDown() override;

    std::shared_ptr<Session> make(std::string sid = "s1");
    support::RecordingSink& sink(std::size_t index = 0) { return *sinks.at(index); }

    acp::SpawnSpec scripted(const support::AdapterScenario& scenario) const;
    // The scripted adapter run by a shell: `before` runs first, `after`
    // once the adapter has ended (the shell leads the group throughout).
    acp::SpawnSpec wrapped(const support::AdapterScenario& scenario, std::string before, std::string after = "") const;
    acp::SpawnSpec raw(std::string script) const;

    std::expected<Opened, OpenError> open(Session& session, OpenArgs args);
    // Opens over the spawn description and expects the handshake to succeed.
    Opened opened(Session& session, acp::SpawnSpec spec, acp::Budgets budgets = {});
    void run(boost::asio::awaitable<void> task, std::chrono::milliseconds limit = 20s);

    static bool has_connection(Session& session);
    static std::vector<std::string> live_tail(Session& session);
    std::vector<std::string> messages();
    std::vector<std::string> kinds(std::size_t index = 0);

    support::LogCapture& logs = support::LogCapture::install();
    TestEnforcer enforcer;
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    support::TempDir folder{"corvane-session-cwd"};
    std::vector<std::shared_ptr<support::RecordingSink>> sinks;
};

}  // namespace corvane::agents::session::testing
