// How long an agent takes from spawning its adapter to the first update of
// its first turn, with nothing of the program in between: the scripted
// adapter (the published protocol SDK on the pinned Node.js) is started in
// its own process group and driven over its pipes with initialize,
// session/new and session/prompt; the clock stops at the first
// session/update line. The adapter's group is killed outside the measured
// time. Each phase is reported beside the total, in milliseconds.

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "support/acp_peer.h"
#include "support/core.h"

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds reply_limit{15'000};

Json request(int id, std::string_view method, Json params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The turn answers with one text chunk; no transcript is written, so the
// adapter does no file work of its own per message.
Json scenario() {
    const Json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hello"}}}};
    return {{"transcript", ""},
            {"sessions", {"s-1"}},
            {"prompts", {{{"steps", {{{"update", chunk}}}}, {"stopReason", "end_turn"}}}}};
}

// Reads until the answer to `id`; a notification before it is skipped.
bool answered(corvane::support::ScriptedAdapter& adapter, int id) {
    while (auto message = adapter.read_message(reply_limit)) {
        if (message->contains("id") && (*message)["id"] == id) return message->contains("result");
    }
    return false;
}

bool first_update(corvane::support::ScriptedAdapter& adapter) {
    while (auto message = adapter.read_message(reply_limit)) {
        if (message->value("method", "") == "session/update") return true;
        if (message->contains("id")) return false;  // the turn ended without an update
    }
    return false;
}

double millis(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

void BM_StartToFirstUpdate(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-acp-start"};
    const Json plan = scenario();
    const Json prompt = Json::array({{{"type", "text"}, {"text", "Say hello"}}});
    double to_initialized = 0;
    double to_session = 0;
    double to_update = 0;
    for (auto _ : state) {
        std::unique_ptr<corvane::support::ScriptedAdapter> adapter;
        const auto spawned = Clock::now();
        try {
            adapter = std::make_unique<corvane::support::ScriptedAdapter>(plan);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        if (!adapter->send(request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})) ||
            !answered(*adapter, 1)) {
            state.SkipWithError("initialize was not answered");
            return;
        }
        const auto initialized = Clock::now();
        if (!adapter->send(request(2, "session/new", {{"cwd", folder.path().string()}, {"mcpServers", Json::array()}})) ||
            !answered(*adapter, 2)) {
            state.SkipWithError("session/new was not answered");
            return;
        }
        const auto opened = Clock::now();
        if (!adapter->send(request(3, "session/prompt", {{"sessionId", "s-1"}, {"prompt", prompt}})) ||
            !first_update(*adapter)) {
            state.SkipWithError("the turn sent no session/update");
            return;
        }
        const auto updated = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(updated - spawned).count());
        to_initialized += millis(initialized - spawned);
        to_session += millis(opened - initialized);
        to_update += millis(updated - opened);
        adapter.reset();  // kills the group; not measured
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["initialize_ms"] = benchmark::Counter(to_initialized, average);
    state.counters["session_new_ms"] = benchmark::Counter(to_session, average);
    state.counters["prompt_to_update_ms"] = benchmark::Counter(to_update, average);
}
// Each iteration starts a Node.js process; a fixed count keeps the run short.
BENCHMARK(BM_StartToFirstUpdate)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
