#pragma once

// A waiting session on the scripted adapter for the turn end's tests: the
// recording sink, a manual clock, and the event pump unless a test holds the
// event stream back itself.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/lifecycle.h"
#include "agents/session/object.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using support::RecordingSink;

inline TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }
inline TurnOrigin request(std::uint64_t id) {
    TurnOrigin::Request request;
    request.request = id;
    return TurnOrigin{std::move(request)};
}
inline Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }

class TurnEndTest : public ::testing::Test {
protected:
    enum class Pump { running, held };

    void start(Json scenario = Json::object(), std::function<void(SessionSetup&)> edit = nullptr,
               Pump pump_mode = Pump::running) {
        adapter.emplace(std::move(scenario));
        SessionSetup setup;
        setup.clock = clock;
        setup.runtime = &runtime;
        setup.cwd = folder.path();
        if (edit) edit(setup);
        auto made = support::make_session(std::move(setup));
        session = made.session;
        sink = made.sink;
        auto argv = adapter->argv();
        acp::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                            .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = session->cwd};
        auto [sender, receiver] = acp::event_channel();
        auto kept = sender;
        connection.reset();
        auto opened = support::run_task(runtime, open_engine(std::move(spec), std::move(sender)), 30s);
        if (opened) connection.emplace(std::move(*opened));
        ASSERT_TRUE(connection) << "the scripted adapter did not open";
        session->inner.with([&](Inner& in) {
            in.state = State::waiting;
            in.acp = connection->first.handle();
            in.acp_session_id = connection->second;
            in.events = kept;
        });
        held.reset();
        if (pump_mode == Pump::running)
            run_pump(std::move(receiver));
        else
            held.emplace(std::move(receiver));
        sink->clear();
    }
    void run_pump(acp::EventReceiver receiver) {
        rt::spawn(runtime, "test pump", pump(session, std::move(receiver), std::make_shared<std::atomic<bool>>(false)));
    }

    // Takes an input for dispatch by hand and runs its turn task to its end.
    void run_taken(Json content, TurnOrigin origin) {
        session->inner.with([&](Inner& in) {
            in.busy = true;
            in.dispatching = origin;
        });
        support::run_task(runtime, Session::run_turn(session, std::move(content), std::move(origin)), 30s);
    }
    std::vector<journal::JournalLine> lines(std::string_view kind) const {
        std::vector<journal::JournalLine> out;
        for (auto& line : sink->lines())
            if (line.kind == kind) out.push_back(line);
        return out;
    }
    std::string payload(std::string_view kind) const {
        const auto found = lines(kind);
        return found.empty() ? std::string{} : found.back().payload.dump();
    }
    std::size_t prompts() const {
        std::size_t count = 0;
        for (const auto& line : adapter->transcript())
            if (line.value("received", "") == "session/prompt") ++count;
        return count;
    }
    // Never busy without a turn task, never dispatching after the prompt.
    void expect_settled() const {
        session->inner.with([](const Inner& in) {
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            EXPECT_EQ(in.turn_origin.value_or(TurnOrigin{}), TurnOrigin{});
        });
    }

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

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    support::TempDir folder{"corvane-turn-end"};
    std::optional<support::AdapterScenario> adapter;
    std::optional<std::pair<acp::Connection, std::string>> connection;
    std::optional<acp::EventReceiver> held;
    std::shared_ptr<Session> session;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace corvane::agents::session::testing
