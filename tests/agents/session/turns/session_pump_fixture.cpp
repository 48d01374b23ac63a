/*
 * Runs a session's event pump on a real runtime with no engine behind it. start() builds the
 * session, opens an event channel and hands its receiving end to the pump; push() then sends
 * updates as an engine would. Because the pump works on other threads, a test calls sync() before
 * it reads the session or the sink. stop() closes the channel and waits for the pump, and it also
 * runs before a new start and at teardown.
 */
#include "agents/session/turns/session_pump_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <variant>

#include "rt/oneshot.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {

using namespace std::chrono_literals;

Json chunk(std::string_view text, Json meta) {
    Json update{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
    if (!meta.is_null()) update["_meta"] = std::move(meta);
    return update;
}
Json tool_call(std::string_view id, std::string_view tool_name, std::string_view kind) {
    return Json{{"sessionUpdate", kind},
                {"toolCallId", id},
                {"status", "pending"},
                {"_meta", {{"claudeCode", {{"toolName", tool_name}}}}}};
}
Json usage(std::uint64_t used, std::uint64_t size) {
    return Json{{"sessionUpdate", "usage_update"}, {"used", used}, {"size", size}};
}

Pump::Pump() = default;
Pump::~Pump() = default;

void Pump::start(std::function<void(SessionSetup&)> edit) {
    stop();
    SessionSetup setup;
    setup.clock = clock;
    setup.runtime = &runtime;
    // Runs after the clock and runtime are set, so an edit may replace them too.
    if (edit) edit(setup);
    auto made = support::make_session(std::move(setup));
    session = made.session;
    sink = made.sink;
    session->inner.with([](Inner& in) { in.state = State::waiting; });
    auto [sender, receiver] = acp::event_channel();
    events.emplace(std::move(sender));
    mute = std::make_shared<std::atomic<bool>>(false);
    done = support::start(runtime, pump(session, std::move(receiver), mute));
    // Drops what building the session recorded, so counts start at zero.
    sink->clear();
}

void Pump::stop() {
    // Destroying the sender ends the channel and lets the pump finish; waiting first would time
    // out.
    events.reset();
    if (done.valid()) {
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    }
}

void Pump::TearDown() { stop(); }

void Pump::push(Json update, std::uint64_t receipt) {
    events->send(acp::Update{.params = Json{{"sessionId", "e-1"}, {"update", std::move(update)}}, .receipt = receipt});
}

void Pump::sync() {
    auto [sender, receiver] = rt::oneshot<std::monostate>();
    // The drain marker queues behind earlier updates, so its reply proves they were handled.
    ASSERT_TRUE(events->send(acp::Drain{std::move(sender)}));
    auto reached = support::run_task(runtime, receiver.receive());
    ASSERT_TRUE(reached.has_value());
}

void Pump::run_turn(std::optional<TurnOrigin> origin) {
    session->inner.with([&](Inner& in) {
        // No origin means between turns: not busy, though the turn records still start afresh.
        in.busy = origin.has_value();
        in.turn_origin = origin;
        in.begin_turn_records();
    });
}

std::vector<journal::JournalLine> Pump::lines(std::string_view kind) const {
    std::vector<journal::JournalLine> out;
    for (auto& line : sink->lines())
        if (line.kind == kind) out.push_back(line);
    return out;
}

std::size_t Pump::count(std::string_view op) const {
    const auto ops = sink->ops();
    return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
}

}  // namespace corvane::agents::session::testing
