#pragma once

// The agent side's stop paths driven the way the program drives them: an
// application with the agents state and the sign-in state, live sessions
// in it, real sleeping children in their own groups standing for adapters
// and sign-in children, and a manual clock timing the phases.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/process/process.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/lifecycle/session_lifecycle_fixture.h"
#include "agents/session/object/object.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "shutdown/shutdown.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents {
class AgentsState;
class SessionsState;
namespace inbox {
struct InboxState;
}
}

namespace corvane::agents::testing {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view api_base = "https://api.example";

process::OwnedChild sleeper();
session::TurnOrigin platform_request(std::uint64_t id, std::optional<std::string> attempt = std::nullopt);
session::QueuedInput input(session::TurnOrigin origin);

class StopTest : public ::testing::Test {
protected:
    StopTest();
    ~StopTest() override;

    void SetUp() override;
    void TearDown() override;

    // The landed quit with the agent side's hooks as setup connects them,
    // the phases timed by the manual clock.
    void connect_quit(shutdown::Budgets budgets = {});
    void request(shutdown::ExitPlan plan);
    [[nodiscard]] bool wait_exit();

    // A live session in the agents state, with no adapter yet.
    std::shared_ptr<session::Session> add_session(std::string sid,
                                                  std::optional<session::AgentProvenance> provenance = {},
                                                  session::SessionAnchor anchor = {});
    // Its adapter: the scripted one behind a shell that ignores SIGTERM and
    // lingers after it, so no close ever finishes.
    void open_hung(session::Session& session);
    // A plain sleeping group as the session's adapter group.
    pid_t give_group(session::Session& session);
    pid_t add_login_child(engines::EngineId engine);
    // Every message logged so far, kept across calls.
    const std::vector<std::string>& logged();
    bool logged(std::string_view message);
    std::vector<Json> outbox_items();

    support::LogCapture& logs = support::LogCapture::install();
    std::vector<std::string> lines;
    support::TempDir data{"corvane-stop"};
    rt::ManualClock clock;
    session::testing::TestEnforcer enforcer;
    support::AdapterScenario scenario{Json::object()};
    std::vector<process::OwnedChild> children;
    std::vector<session::Live> lives;
    std::vector<std::shared_ptr<support::RecordingSink>> sinks;
    std::unique_ptr<framework::App> app;
    rt::Runtime* runtime = nullptr;
    AgentsState* state = nullptr;
    SessionsState* sessions = nullptr;
    inbox::InboxState* inbox_state = nullptr;
    std::atomic<bool> exited{false};
    std::atomic<bool> said_goodbye{false};
    bool quitting = false;
};

}  // namespace corvane::agents::testing
