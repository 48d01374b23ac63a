/*
 * Runs a session against a scripted engine adapter: start() builds the session, opens a connection
 * to the adapter, and only then marks the session waiting and gives it the connection's handle,
 * session id and an event sender. Events travel through a channel to the session's pump, which
 * runs at once or waits until a test calls run_pump(). Tests drive single turns with run_taken()
 * and look at the recorded journal through lines(). end_session() takes the parts down in order:
 * the session's sender, the connection, then the wait for the pump.
 */
#include "agents/session/session_adapter_fixture.h"

#include <atomic>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "agents/session/lifecycle/lifecycle.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

boost::asio::awaitable<std::optional<std::pair<acp::Connection, std::string>>> open_engine(acp::SpawnSpec spec,
                                                                                         acp::EventSender events) {
    // Copied before `spec` is moved into the connect call, since new_session() needs the folder
    // afterwards.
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

}  // namespace

TurnOrigin owner_input(std::string id) { return TurnOrigin{TurnOrigin::OwnerInput{std::move(id)}}; }
TurnOrigin request(std::uint64_t id) {
    TurnOrigin::Request request;
    request.request = id;
    return TurnOrigin{std::move(request)};
}
Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }
CorvaneToolsState brokered(std::string server) {
    CorvaneToolsState::Brokered tools;
    tools.server = std::move(server);
    return CorvaneToolsState{std::move(tools)};
}

AdapterSessionTest::AdapterSessionTest(std::string folder_prefix) : folder{std::move(folder_prefix)} {}
AdapterSessionTest::~AdapterSessionTest() = default;

void AdapterSessionTest::start(Json scenario, std::function<void(SessionSetup&)> edit, Pump pump_mode) {
    // A test may call start() again, so the earlier session is ended before its adapter is
    // replaced below.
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
    // The original sender moves into the connection, so the session's own copy is made beforehand.
    auto kept = sender;
    held.reset();
    if (pump_mode == Pump::running)
        run_pump(std::move(receiver));
    else
        held.emplace(std::move(receiver));
    auto argv = adapter->argv();
    acp::SpawnSpec spec{.program = argv[0], .args = {argv.begin() + 1, argv.end()},
                        .env = {{"PATH", "/usr/bin:/bin"}}, .cwd = session->cwd};
    // Drops a connection left from an earlier start(), so the assertion below can pass only on the
    // one opened now.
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

void AdapterSessionTest::TearDown() { end_session(); }

void AdapterSessionTest::end_session() {
    if (!session) return;
    // The pump's channel cannot end while the session holds a sender, so this comes before the
    // wait below.
    session->inner.with([](Inner& in) {
        in.closing = true;
        in.events.reset();
    });
    if (connection) support::run_task(runtime, connection->first.close(), std::chrono::seconds{20});
    // A held pump that was never run leaves no future to wait on, and waiting on an invalid one is
    // undefined.
    if (pumped.valid()) {
        EXPECT_EQ(pumped.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    }
    // The session itself is kept, so TearDown() may come through here again after a test has ended
    // it. The cleared future makes that second pass skip the wait.
    pumped = {};
}

void AdapterSessionTest::run_pump(acp::EventReceiver receiver) {
    pumped = support::start(runtime, pump(session, std::move(receiver), std::make_shared<std::atomic<bool>>(false)));
}

void AdapterSessionTest::run_taken(Json content, TurnOrigin origin) {
    session->inner.with([&](Inner& in) {
        // The turn has to find the session already busy with this origin, which is copied here
        // because it is moved into run_turn() below.
        in.busy = true;
        in.dispatching = origin;
    });
    support::run_task(runtime, Session::run_turn(session, std::move(content), std::move(origin)),
                      std::chrono::seconds{30});
}

std::vector<journal::JournalLine> AdapterSessionTest::lines(std::string_view kind) const {
    std::vector<journal::JournalLine> out;
    for (auto& line : sink->lines())
        if (line.kind == kind) out.push_back(line);
    return out;
}

}  // namespace corvane::agents::session::testing
