#pragma once

// A web-view sink in an application with the agents and sign-in states, its
// events recorded, and live sessions started over the scripted adapter.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/session/records/session.h"

namespace corvane {
namespace framework {
class App;
struct AppConfig;
}  // namespace framework
namespace rt {
class Runtime;
struct RuntimeOptions;
}
namespace auth {
class AuthState;
}
namespace durable {
class FileOps;
}
namespace support {
class LogCapture;
}
namespace agents {
class AgentsState;
namespace capacity {
class CapacityState;
}
class SessionsState;
namespace context_refresh {
class RefreshState;
}
}
}  // namespace corvane

namespace corvane::agents::commands::testing {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

inline constexpr const char* api = "https://corvane.test";

class WebViewSinkTest : public ::testing::Test {
protected:
    WebViewSinkTest();
    ~WebViewSinkTest() override;

    void SetUp() override;
    void TearDown() override;

    // The application's configuration; a page test gives its own.
    virtual framework::AppConfig app_config();
    // The runtime's workers and blocking pool.
    virtual rt::RuntimeOptions runtime_options();
    // The file calls of the durable input queue.
    virtual durable::FileOps& queue_ops();

    [[nodiscard]] std::filesystem::path data_dir() const;
    rt::Runtime& runtime();
    AgentsState& state();
    capacity::CapacityState& capacity_state();
    SessionsState& sessions();
    context_refresh::RefreshState& refresh();
    auth::AuthState& auth();

    void sign_in(std::uint64_t user);

    // A sink whose events are recorded; `setup`'s data folder and emitter
    // are filled in when empty.
    std::shared_ptr<WebViewSink> sink(SinkSetup setup = {});

    // The adapter's answers to the prompts of the sessions started from now
    // on, one per prompt (the scripted adapter's "prompts").
    void script_prompts(Json prompts);

    // A session over the scripted adapter, running with `sink`.
    std::shared_ptr<session::Session> start(std::shared_ptr<WebViewSink> with, session::SessionAnchor anchor = {},
                                            std::optional<session::AgentProvenance> provenance = std::nullopt,
                                            std::string sid = "s1", std::optional<std::uint64_t> invocation = {});

    // The "agent:update" payloads recorded so far.
    std::vector<Json> updates();
    // Updates whose kind is `kind`.
    std::vector<Json> updates_of(std::string_view kind);

    support::LogCapture& logs;
    std::unique_ptr<framework::App> app_;

private:
    struct Parts;  // the folders, the adapter's scenario, the sessions and the recorded events
    std::unique_ptr<Parts> parts_;
};

}  // namespace corvane::agents::commands::testing
