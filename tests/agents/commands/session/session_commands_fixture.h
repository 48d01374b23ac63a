#pragma once

// The page commands on sessions against the real agents state and sign-in
// state: index rows as a stopped session leaves them, and live sessions
// started over the scripted adapter, each with a recording sink unless the
// test gives its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/records/session.h"
#include "support/core.h"
#include "owner.h"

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
namespace support {
class AdapterScenario;
class RecordingSink;
}  // namespace support
namespace agents {
class AgentsState;
class SessionsState;
namespace session {
class Session;
class SessionSink;
}  // namespace session
namespace journal {
struct JournalLine;
}
}  // namespace agents
}  // namespace corvane

namespace corvane::agents::commands::testing {

using Json = nlohmann::ordered_json;
using session::SessionAnchor;

inline constexpr std::string_view api = "https://api.corvane.example";

extern const SessionAnchor item;
extern const SessionAnchor agent;
extern const SessionAnchor my_agent;

session::AgentProvenance provenance(std::uint64_t user = owner, std::string origin = std::string{api});

Json model_option(const char* current);
Json mode_option(const char* current);
Json start_options();

class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest();
    ~SessionCommandsTest() override;

    void SetUp() override;
    void TearDown() override;

    rt::Runtime& runtime();
    AgentsState& state();
    SessionsState& sessions();
    auth::AuthState& auth();

    void sign_in(std::uint64_t user);
    void sign_out();

    // A row of the session index, as a stopped session leaves it.
    void index(const std::string& sid, const SessionAnchor& anchor,
               std::optional<session::AgentProvenance> from = std::nullopt, std::uint64_t started = 100,
               bool standby = false);

    // A live session over the scripted adapter, registered as a start does.
    std::shared_ptr<session::Session> start(const std::string& sid, const support::AdapterScenario& scenario,
                                            SessionAnchor anchor = item,
                                            std::optional<session::AgentProvenance> from = std::nullopt,
                                            std::chrono::nanoseconds option_budget = std::chrono::seconds{15},
                                            std::shared_ptr<session::SessionSink> own_sink = nullptr);

    static Json scenario_json(Json prompts = Json::array(), Json requests = Json::object());
    static support::AdapterScenario scenario(Json prompts = Json::array(), Json requests = Json::object());

    std::vector<journal::JournalLine> lines(const std::string& sid, std::string_view kind);

    std::expected<Json, std::string> list();
    std::expected<Json, std::string> history(const std::string& sid, std::optional<std::uint64_t> after = {});
    std::expected<Json, std::string> set_option(const std::string& sid, const std::string& id, Json value);

    static std::vector<std::string> sids(const Json& rows);

    support::TempDir home_{"corvane-session-commands"};
    std::filesystem::path data_ = home_.path() / "data";
    support::TempDir folder_{"corvane-session-commands-cwd"};
    std::unique_ptr<framework::App> app_;
    std::map<std::string, std::shared_ptr<support::RecordingSink>> sinks_;
    std::vector<std::shared_ptr<session::Session>> started_;
};

}  // namespace corvane::agents::commands::testing
