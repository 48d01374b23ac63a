// What the program adds around an engine step and a one-shot job. A step
// runs through `answer` (scratch folder, the scripted adapter, the
// conversation and the paced relay to a door that records the parts)
// against the same adapter driven bare over its pipes; a one-shot job runs
// through `run_at` against a bare spawn of the same fake Gemini tool. Each
// side and their ratio are reported in one run, in milliseconds.


#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/service.h"
#include "agents/connection/oneshot/run.h"
#include "agents/connection/process/process.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/tasks.h"

namespace {

namespace step = corvane::agents::engine_step;
namespace oneshot = corvane::agents::oneshot;
namespace support = corvane::support;
namespace rt = corvane::rt;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The same id goes into the order and into the working folder that the scripted init message
// reports, so the folder named there is the one under the steps folder for this very step.
const std::string step_id = "0123456789abcdef0123456789abcdef";

double millis(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// Takes every part; tool calls are not part of the measured step.
class RecordingDoor final : public step::Door {
public:
    // Counts the part and drops its body without suspending, so the door itself adds next to
    // nothing to the measured time. Returning true tells the step that the part was taken.
    boost::asio::awaitable<bool> part(Json body) override {
        ++parts;
        static_cast<void>(body);
        co_return true;
    }
    // Answers at once with a failure instead of leaving a step that does call a tool waiting for
    // its deadline.
    boost::asio::awaitable<step::CallAnswer> call(const step::Call&, Clock::time_point) override {
        co_return step::CallAnswer{step::CallAnswer::Failed{}};
    }
    int parts = 0;
};

// Builds the plan the scripted adapter plays, used for both sides so they do the same work. It
// offers one session, s-1, sends the init message as a notification on session/new, and answers a
// prompt with a single "Hello" chunk before stopping with end_turn. The session id in the
// notification has to stay the one listed under sessions.
Json scenario(const std::filesystem::path& cwd) {
    const Json init{{"type", "system"},   {"subtype", "init"},         {"cwd", cwd.string()},
                    {"skills", Json::array()}, {"slash_commands", Json::array()}, {"plugins", Json::array()},
                    {"tools", Json::array()},  {"mcp_servers", Json::array()}};
    const Json chunk = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Hello"}}}};
    return {{"transcript", ""},
            {"sessions", {"s-1"}},
            {"sessionNew",
             {{{"steps", {{{"notify", {{"method", "_claude/sdkMessage"},
                                        {"params", {{"sessionId", "s-1"}, {"message", init}}}}}}}}}}},
            {"prompts", {{{"steps", {{{"update", chunk}}}}, {"stopReason", "end_turn"}}}}};
}

Json request(int id, std::string_view method, Json params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Reads until the reply with this id comes, passing over whatever else arrives first. For the
// prompt with id 3, the "Hello" update carries no such id and is skipped, then the reply ends the
// loop. An error reply has no result and gives false. The 15 seconds apply to each read, not to
// the whole wait.
bool answered(support::ScriptedAdapter& adapter, int id) {
    while (auto message = adapter.read_message(std::chrono::seconds{15})) {
        if (message->contains("id") && (*message)["id"] == id) return message->contains("result");
    }
    return false;
}

// The adapter alone: initialize, session/new, prompt, its reply.
std::optional<Clock::duration> bare_step(const Json& plan, const std::filesystem::path& cwd) {
    // Taken before the adapter is constructed, so bringing it up counts here as it does in the
    // step through `answer`.
    const auto started = Clock::now();
    support::ScriptedAdapter adapter{plan};
    const Json prompt = Json::array({{{"type", "text"}, {"text", "Say hello"}}});
    if (!adapter.send(request(1, "initialize", {{"protocolVersion", 1}, {"clientCapabilities", Json::object()}})) ||
        !answered(adapter, 1))
        return std::nullopt;
    if (!adapter.send(request(2, "session/new", {{"cwd", cwd.string()}, {"mcpServers", Json::array()}})) ||
        !answered(adapter, 2))
        return std::nullopt;
    if (!adapter.send(request(3, "session/prompt", {{"sessionId", "s-1"}, {"prompt", prompt}})) || !answered(adapter, 3))
        return std::nullopt;
    // The time is read before the adapter's destructor runs, so taking the adapter down is not
    // part of the bare figure.
    return Clock::now() - started;
}

// Runs the full step and the bare adapter one after the other in each iteration. Only the step's
// span is handed to the benchmark as its time; the bare span shows up in the counters alone.
void BM_StepThroughAnswer(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "bench"}};
    rt::SystemClock clock;
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        // A new root for each iteration keeps a step from finding anything an earlier one left
        // behind. It is made before the clock starts, so its cost is not measured.
        const support::TempDir root{"corvane-step-bench"};
        const auto steps = root / "engine/steps";
        // Symbolic links in the root are resolved, so the reported folder is a real path. The weak
        // form also accepts a path whose last parts do not exist.
        const auto cwd = std::filesystem::weakly_canonical(root.path()) / "engine/steps" / step_id;
        const support::AdapterScenario adapter{scenario(cwd)};
        auto argv = adapter.argv();
        step::Launch launch{.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}}};
        step::Order order{.step = step_id, .engine = "claude-agent", .profile = "default", .model = "default",
                          .system = "s", .prompt = "Say hello", .seconds = 60, .answer_max = 1000};
        RecordingDoor door;
        const auto started = Clock::now();
        const auto outcome = support::run_task(
            runtime, step::answer(std::move(launch), door, steps, std::move(order), step::AnswerDeps{runtime, clock}),
            std::chrono::seconds{60});
        const auto took = Clock::now() - started;
        // A step that ends in another way may be quicker or slower than a real one, so it stops
        // the benchmark instead of entering the average.
        if (!std::holds_alternative<step::Outcome::Done>(outcome.value)) {
            state.SkipWithError("the step did not answer");
            return;
        }
        const auto plain = bare_step(scenario(cwd), root.path());
        if (!plain) {
            state.SkipWithError("the bare adapter did not answer");
            return;
        }
        // SetIterationTime takes seconds, while the sums below are kept in milliseconds.
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        ours += millis(took);
        bare += millis(*plain);
    }
    const auto average = benchmark::Counter::kAvgIterations;
    // The sums are divided by the iteration count when reported, but the ratio needs no such
    // division because both sums cover the same iterations. Ten iterations adding up to 500 ms and
    // 400 ms report 50, 40 and 1.25.
    state.counters["answer_ms"] = benchmark::Counter(ours, average);
    state.counters["bare_ms"] = benchmark::Counter(bare, average);
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_StepThroughAnswer)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_OneshotJob(benchmark::State& state) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "bench"}};
    rt::SystemClock clock;
    const support::TempDir fake{"corvane-oneshot-bench"};
    const auto tool = fake / "gemini";
    // The script reads its input to the end before it answers, so a caller still writing the
    // prompt does not meet a closed pipe. Its structured output carries the "label" that the job's
    // schema requires.
    support::write_script(tool, R"(cat > /dev/null
echo '{"event":"result","result":{"status":"SUCCESS","structured_output":{"label":"ok"}}}'
)");
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        const support::TempDir data{"corvane-oneshot-data"};
        // Built anew in each iteration because run_at takes the job by move.
        oneshot::Job job{.setting = {"gemini-3.8-flash", "low"}, .prompt = "Sort", .data = "mail",
                         .schema = Json{{"required", {"label"}}}, .limit = std::chrono::seconds{30}, .purpose = "sort"};
        const auto started = Clock::now();
        const auto answer = support::run_task(
            runtime, oneshot::run_at(std::move(job),
                                     oneshot::Place{.data_dir = data.path(), .tool = tool,
                                                    .env = {{"PATH", "/usr/bin:/bin"}}, .clock = &clock},
                                     {}));
        const auto took = Clock::now() - started;
        if (!std::holds_alternative<corvane::agents::acp::JsonBox>(answer)) {
            state.SkipWithError("the job did not answer");
            return;
        }
        const auto spawned = Clock::now();
        // With no input, the script's cat ends at once, and its output is discarded. The floor is
        // therefore starting the tool and waiting for its end, with no prompt written and no
        // answer read.
        corvane::agents::process::Command command{.program = tool.string(), .stdin_mode = corvane::agents::process::Stdio::null,
                                                  .stdout_mode = corvane::agents::process::Stdio::null};
        auto child = corvane::agents::process::platform::spawn(command);
        if (!child) {
            state.SkipWithError("the fake tool did not start");
            return;
        }
        // The wait goes through the same runtime as the job, so the cost of handing a task to it
        // is in both figures.
        const auto waited = support::run_task(runtime, child->wait_bounded(std::chrono::seconds{10}));
        if (!waited) {
            state.SkipWithError("the fake tool did not end");
            return;
        }
        const auto plain = Clock::now() - spawned;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        ours += millis(took);
        bare += millis(plain);
    }
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["run_ms"] = benchmark::Counter(ours, average);
    state.counters["bare_ms"] = benchmark::Counter(bare, average);
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
// The count is fixed, so the benchmark does not pick one from the manual times, which leave out
// the bare spawn.
BENCHMARK(BM_OneshotJob)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
