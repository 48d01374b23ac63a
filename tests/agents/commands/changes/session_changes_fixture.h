#pragma once

// The program's states the session change commands meet (sign-in against
// the fake platform, machine presence, the agents state over a temporary
// data folder), plus live sessions over the scripted adapter registered as
// a start registers them, each with a recording sink.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/inbox/inbox_fixture.h"
#include "agents/session/records/session.h"

namespace corvane {
namespace support {
class AdapterScenario;
class RecordingSink;
}  // namespace support
namespace agents {
namespace session {
class Session;
}
namespace journal {
struct JournalLine;
}
}  // namespace agents
}  // namespace corvane

namespace corvane::agents::testing {

using session::SessionAnchor;

extern const SessionAnchor item_anchor;
extern const SessionAnchor agent_anchor;

template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class SessionChangesTest : public InboxTest {
protected:
    SessionChangesTest();
    ~SessionChangesTest() override;

    void SetUp() override;
    void TearDown() override;

    rt::Runtime& runtime();

    static Json scenario_json(Json requests = Json::object());

    // A live session over the scripted adapter, registered as a start does.
    std::shared_ptr<session::Session> start(const std::string& sid, const support::AdapterScenario& scenario,
                                            SessionAnchor anchor = item_anchor,
                                            std::optional<session::AgentProvenance> from = std::nullopt,
                                            std::chrono::nanoseconds resume_budget = std::chrono::seconds{30},
                                            engines::EngineId engine = engines::EngineId::codex,
                                            session::CorvaneToolsState tools = {});

    // A row of the session index, as a session leaves it.
    void index(const std::string& sid, const SessionAnchor& anchor,
               std::optional<session::AgentProvenance> from = std::nullopt, std::string state = "exited",
               std::optional<std::string> label = std::nullopt);

    std::vector<journal::JournalLine> lines(const std::string& sid, std::string_view kind);

    support::TempDir cwd_{"corvane-session-changes-cwd"};
    std::map<std::string, std::shared_ptr<support::RecordingSink>> sinks_;
    std::vector<std::shared_ptr<session::Session>> started_;
};

}  // namespace corvane::agents::testing
