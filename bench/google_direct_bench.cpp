// What a direct run adds around one Google tool call: a run whose one
// "gmail_get" answers a 4 MiB raw message (lock, ownership check, direct
// copy, spawn, handshake, the call, teardown) against the same extension
// script driven over bare pipes with one JSON parse of the reply. Each side
// and their ratio are reported in one run, in milliseconds.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/google/direct.h"
#include "agents/google/keys.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/google_account.h"
#include "support/tasks.h"

namespace {

namespace google = corvane::agents::google;
namespace process = corvane::agents::process;
namespace support = corvane::support;
namespace rt = corvane::rt;
namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// 4 << 20 is 4,194,304. The scenario asks for a raw text of this size, and each run must report
// exactly this number to count.
constexpr std::size_t message_bytes = std::size_t{4} << 20;
constexpr std::string_view origin = "https://api.example.com";

double millis(Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); }

// Both sides send these same params, so the script has the same work to do for each.
const Json get_call{{"name", "gmail_get"}, {"arguments", {{"messageId", "m1"}, {"format", "raw"}}}};

// Sends one message as one line, the newline being what ends a message on this pipe. A pipe may
// take only part of a long line, so the loop goes on with the rest until nothing is left.
bool write_all(int fd, std::string line) {
    line += '\n';
    for (std::string_view rest = line; !rest.empty();) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The next line of `fd`, through `buffer`.
std::optional<std::string> read_line(int fd, std::string& buffer) {
    char chunk[8192];
    for (;;) {
        // Bytes past the newline stay in the buffer for the next call, so the caller must pass the
        // same buffer for every read of one pipe. If the pipe ends before a newline comes, the
        // result is empty even when part of a line was read.
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            auto line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        // At 8 KiB a read, the 4 MiB reply takes at least 512 rounds.
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// The script alone in the same folder and environment: the handshake, the
// call and one parse of its reply.
std::optional<Clock::duration> bare_call(const std::filesystem::path& node, const std::filesystem::path& folder,
                                         const corvane::agents::shellenv::ShellEnv& shell) {
    // Building the command and starting the process are inside the span, as the measured run also
    // starts the script itself.
    const auto started = Clock::now();
    auto command = google::direct_command(node, folder, shell.child_env({}), google::default_switch_list());
    auto child = process::platform::spawn(command);
    if (!child) return std::nullopt;
    auto input = child->take_stdin();
    auto output = child->take_stdout();
    std::string buffer;
    const Json init{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                    {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
    // The reply to initialize is awaited before anything else is sent, as the protocol has the
    // client wait for it.
    if (!write_all(input->get(), init.dump()) || !read_line(output->get(), buffer)) return std::nullopt;
    // A notification carries no id and gets no reply, so nothing is read after it.
    if (!write_all(input->get(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) return std::nullopt;
    const Json call{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", get_call}};
    if (!write_all(input->get(), call.dump())) return std::nullopt;
    // The next line is taken as the reply to the call, so the script must not print anything else
    // before it.
    const auto reply = read_line(output->get(), buffer);
    if (!reply) return std::nullopt;
    // With exceptions turned off, a bad reply yields a discarded value to test for. Only the outer
    // message is parsed here; the measured run parses the tool's text inside it as well.
    const auto parsed = Json::parse(*reply, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return Clock::now() - started;
}

void BM_DirectRunOfOneGet(benchmark::State& state) {
    const support::TempDir home{"corvane-google-bench"};
    const auto data = home / "data";
    const auto local = rt::random_hex();
    // The account id, origin and number given here are repeated in the direct call below and have
    // to agree with it.
    support::connect_google_account(data, local, origin, 1, "bench key", std::string{support::sample_token},
                                    support::KeyIn::direct_copy);
    support::GoogleScenario scenario{home.path()};
    scenario.set(Json{{"tools", {{"gmail_get", {{"id", "m1"}, {"raw", {{"$fill", message_bytes}}}}}}}});
    const auto shell = support::node_shell(home.path());

    auto made = corvane::framework::App::create({});
    if (!made) {
        state.SkipWithError("no application");
        return;
    }
    auto app = std::move(*made);
    app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "bench"});
    app->manage<corvane::machine::MachineState>();
    // The coroutine reads `shell` through the lambda object it was called on, since captures are
    // not copied into a coroutine's frame. That lambda must therefore outlive every call made to
    // it.
    app->manage<google::Host>(google::Host{
        .data_dir = data,
        .shellenv = [shell]() -> asio::awaitable<corvane::agents::shellenv::ShellEnv> { co_return shell; },
        .version = "1",
    });
    const auto node = google::node_of(shell);
    double ours = 0;
    double bare = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto answer = support::run_task(
            app->state<rt::Runtime>(),
            google::direct_call(*app, local, std::string{origin}, 1, google::default_switch_list(),
                                [](google::Mcp& mcp) -> asio::awaitable<std::size_t> {
                                    const std::chrono::seconds limit{60};
                                    auto result = co_await mcp.request("tools/call", get_call, limit);
                                    // Each failure in this callback returns 0, which can never
                                    // equal message_bytes, so the one check after the run catches
                                    // them all.
                                    if (!result) co_return 0;
                                    const auto text = google::tool_text(*result);
                                    if (!text) co_return 0;
                                    const auto parsed = Json::parse(*text, nullptr, false);
                                    // The object test comes first because indexing other kinds of
                                    // value throws, and the string test because get_ref throws on
                                    // a mismatched type.
                                    if (!parsed.is_object() || !parsed.contains("raw") || !parsed["raw"].is_string())
                                        co_return 0;
                                    // Hands back just the length, which spares a copy of the 4 MiB
                                    // text out of the run.
                                    co_return parsed["raw"].get_ref<const std::string&>().size();
                                }),
            std::chrono::seconds{60});
        const auto took = Clock::now() - started;
        if (!answer || *answer != message_bytes) {
            state.SkipWithError("the direct run did not answer");
            // Leaves the loop instead of returning, so the runtime is still shut down below.
            break;
        }
        // Uses the account's own direct folder after the run has ended, so the two sides do not
        // compete for it.
        const auto plain = bare_call(*node, *google::direct_dir(data, local), shell);
        if (!plain) {
            state.SkipWithError("the bare script did not answer");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        ours += millis(took);
        bare += millis(*plain);
    }
    app->state<rt::Runtime>().shutdown();
    const auto average = benchmark::Counter::kAvgIterations;
    state.counters["run_ms"] = benchmark::Counter(ours, average);
    state.counters["bare_ms"] = benchmark::Counter(bare, average);
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_DirectRunOfOneGet)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

// The application needs a display, as the program has one.
int main(int argc, char** argv) {
    ::setenv("NO_AT_BRIDGE", "1", 0);
    benchmark::Initialize(&argc, argv);
    // Lives on the stack of main so that it is there before the first benchmark creates its
    // application and stays until the last has finished.
    corvane::support::Display display;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
