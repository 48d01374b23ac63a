#pragma once

// A waiting session on the scripted adapter: the recording sink, a manual
// clock, an open engine connection, and the session's own event pump, which
// a test may hold back to feed the events itself.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/recording_sink.h"

namespace corvane::agents::session::testing {

using Json = nlohmann::ordered_json;
using support::RecordingSink;

TurnOrigin owner_input(std::string id);
TurnOrigin request(std::uint64_t id);
Json text(std::string_view words);
CorvaneToolsState brokered(std::string server);

class AdapterSessionTest : public ::testing::Test {
protected:
    enum class Pump { running, held };

    explicit AdapterSessionTest(std::string folder_prefix = "corvane-adapter-session");
    ~AdapterSessionTest() override;

    // The pump reads from before the engine opens, so requests the engine
    // sends while its session is made are answered (between turns) too.
    // With `Pump::held` the receiver waits in `held` for run_pump.
    void start(Json scenario = Json::object(), std::function<void(SessionSetup&)> edit = nullptr,
               Pump pump_mode = Pump::running);
    void TearDown() override;

    // A session that is never closed keeps its own sender, so its pump's
    // channel never ends and the pump's frame would outlive the runtime
    // (with the session it holds). Ends them as a closed session does.
    void end_session();

    void run_pump(acp::EventReceiver receiver);

    // Takes an input for dispatch by hand and runs its turn task to its end.
    void run_taken(Json content, TurnOrigin origin);
    std::vector<journal::JournalLine> lines(std::string_view kind) const;

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    support::TempDir folder;
    std::optional<support::AdapterScenario> adapter;
    // The engine's connection and the id of its session.
    std::optional<std::pair<acp::Connection, std::string>> connection;
    std::optional<acp::EventReceiver> held;
    std::future<void> pumped;
    std::shared_ptr<Session> session;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace corvane::agents::session::testing
