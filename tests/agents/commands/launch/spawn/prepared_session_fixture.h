#pragma once

// A real application around one prepared start: the agents state over a
// fake grok program on a private PATH whose "agent stdio" runs the scripted
// adapter, a signed-in fake platform, and recording doubles for the start's
// neighbours. The bodies live in prepared_session_fixture.cpp, compiled once
// for every test that starts from here.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::framework {
class App;
}
namespace corvane::support {
class AdapterScenario;
struct RecordingStartServices;
}  // namespace corvane::support
namespace corvane::agents::session {
class Session;
struct SessionSummary;
}  // namespace corvane::agents::session
namespace corvane::agents::model_selection {
class StartFailure;
}
namespace corvane::agents::profiles {
struct Profile;
}

namespace corvane::agents::commands {

struct AgentLaunch;
struct StartRequest;
struct StartSeed;

class PreparedSessionTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    PreparedSessionTest();
    ~PreparedSessionTest() override;

    void SetUp() override;
    void TearDown() override;

    void program(const std::string& name, const std::string& body);
    // grok signed in, whose protocol side is the scripted adapter.
    void grok_adapter(const support::AdapterScenario& scenario);
    // Claude Code as its installed adapter carries it, signed in; "node"
    // runs the scripted adapter whatever entry it is given.
    void claude_adapter(const support::AdapterScenario& scenario);

    static StartRequest persona_start();
    static Json adapter_ok();
    static constexpr const char* good_grant =
        R"({"status":true,"data":{"ownership_epoch":0,"token":"gt","group":{"name":"g1"},"actions":["read"],"server":{"url":"https://mcp"}}})";

    std::shared_ptr<session::Session> live_session(const std::string& sid);
    // Closes the session and waits until its adapter group is gone.
    void close(const std::shared_ptr<session::Session>& session);
    // No adapter of this test's is left running.
    bool adapters_gone();

    // The platform's agent 9 of workspace 5 on grok's shared account, and
    // its binding in the accounts registry.
    AgentLaunch agent_launch();
    static StartRequest agent_start();
    // Agent 9 running on its bound account through the admitted start, as
    // the source of a hand-off.
    std::shared_ptr<session::Session> source(std::string engine = "grok");
    std::expected<session::SessionSummary, model_selection::StartFailure> start_agent(AgentLaunch launch);
    std::expected<session::SessionSummary, model_selection::StartFailure> start_agent(AgentLaunch launch,
                                                                                      StartSeed seed);
    // How often the fake engine was asked to speak the protocol.
    std::size_t adapter_runs();
    std::size_t requests_to(std::string_view path);
    std::size_t registered();

    // A page that reports every session list it is sent.
    void open_page();
    std::size_t reported(std::string_view name) const;

    // A context-refresh successor's seed, preparing `target`.
    static StartSeed standby_seed(const std::string& operation, const std::string& target);
    static profiles::Profile account(std::string id, std::filesystem::path folder);

    static StartRequest item_start();

    std::expected<session::SessionSummary, model_selection::StartFailure> start(StartRequest request);

    support::TempDir home{"corvane-prepared-session"};
    support::TempDir bin{"corvane-bin"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;

private:
    std::unique_ptr<support::RecordingStartServices> owned_doubles_;

protected:
    support::RecordingStartServices& doubles;
    std::vector<std::pair<std::string, std::string>> reports;  // page reports: name, value as JSON text
};

}  // namespace corvane::agents::commands
