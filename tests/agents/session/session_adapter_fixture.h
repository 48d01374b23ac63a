#pragma once

// A waiting session on the scripted adapter: the recording sink, a manual
// clock, an open engine connection, and the session's own event pump, which
// a test may hold back to feed the events itself.

#include <atomic>
#include <chrono>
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

#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {

using Json = nlohmann::ordered_json;
using support::RecordingSink;

inline TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }
inline TurnOrigin request(std::uint64_t id) {
    TurnOrigin::Request request;
    request.request = id;
    return TurnOrigin{std::move(request)};
}
inline Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }
inline CorvaneToolsState brokered(std::string server) {
    CorvaneToolsState::Brokered tools;
    tools.server = std::move(server);
    return CorvaneToolsState{std::move(tools)};
}

class AdapterSessionTest : public ::testing::Test {
protected:
    enum class Pump { running, held };

    explicit AdapterSessionTest(std::string folder_prefix = "corvane-adapter-session")
        : folder{std::move(folder_prefix)} {}

    // The pump reads from before the engine opens, so requests the engine
    // sends while its session is made are answered (between turns) too.
    // With `Pump::held` the receiver waits in `held` for run_pump.
    void start(Json scenario = Json::object(), std::function<void(SessionSetup&)> edit = nullptr,
               Pump pump_mode = Pump::running) {
        end_session();
        adapter.emplace(std::move(scenario));
        SessionSetup setup;
        setup.clock = clock;
        setup.runtime = &runtime;
        setup.cwd = folder.path();
        if (edit) edit(setup);
        auto made = support::make_session(std::move(setup));
        session = made.session;
        sink = made.sink;
        // Only the creation's journal line so far; what the pump records from
        // here on is the tests' own.
        sink->clear();
        auto [sender, receiver] = acp::event_channel();
        auto kept = sender;
        held.reset();
        if (pump_mode == Pump::running)
            run_pump(std::move(receiver));
        else
            held.emplace(std::move(receiver));
        auto argv = adapter->argv();
        acp::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                            .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = session->cwd};
        connection.reset();
        auto opened = support::run_task(runtime, open_engine(std::move(spec), std::move(sender)),
                                        std::chrono::seconds{30});
        if (opened) connection.emplace(std::move(*opened));
        ASSERT_TRUE(connection) << "the scripted adapter did not open";
        session->inner.with([&](Inner& in) {
            in.state = State::waiting;
            in.acp = connection->first.handle();
            in.acp_session_id = connection->second;
            in.events = kept;
        });
    }
    void TearDown() override { end_session(); }

    // A session that is never closed keeps its own sender, so its pump's
    // channel never ends and the pump's frame would outlive the runtime
    // (with the session it holds). Ends them as a closed session does.
    void end_session() {
        if (!session) return;
        session->inner.with([](Inner& in) {
            in.closing = true;
            in.events.reset();
        });
        if (connection) support::run_task(runtime, connection->first.close(), std::chrono::seconds{20});
        if (pumped.valid()) {
            EXPECT_EQ(pumped.wait_for(std::chrono::seconds{10}), std::future_status::ready);
        }
        pumped = {};
    }

    void run_pump(acp::EventReceiver receiver) {
        pumped = support::start(runtime, pump(session, std::move(receiver), std::make_shared<std::atomic<bool>>(false)));
    }

    // Takes an input for dispatch by hand and runs its turn task to its end.
    void run_taken(Json content, TurnOrigin origin) {
        session->inner.with([&](Inner& in) {
            in.busy = true;
            in.dispatching = origin;
        });
        support::run_task(runtime, Session::run_turn(session, std::move(content), std::move(origin)),
                          std::chrono::seconds{30});
    }
    std::vector<journal::JournalLine> lines(std::string_view kind) const {
        std::vector<journal::JournalLine> out;
        for (auto& line : sink->lines())
            if (line.kind == kind) out.push_back(line);
        return out;
    }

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

private:
    static boost::asio::awaitable<std::optional<std::pair<acp::Connection, std::string>>> open_engine(
        acp::SpawnSpec spec, acp::EventSender events) {
        auto cwd = spec.cwd;
        auto connected = co_await acp::connect(std::move(spec), std::move(events));
        if (!connected) co_return std::nullopt;
        auto ready = co_await connected->initialize();
        if (!ready) co_return std::nullopt;
        auto created = co_await connected->new_session(std::move(cwd));
        if (!created) co_return std::nullopt;
        auto id = (*created->value).at("sessionId").get<std::string>();
        co_return std::pair{std::move(*connected), std::move(id)};
    }
};

}  // namespace corvane::agents::session::testing
