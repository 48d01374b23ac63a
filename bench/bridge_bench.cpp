// A page-to-native command round trip in a real web view under Xvfb: the
// page invokes a native echo command and waits for the answer before the
// next call. One iteration is a batch of sequential calls started by one
// script evaluation; `round_trip` is the time per call.

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "framework/app.h"
#include "framework/invocation.h"
#include "support/display.h"

namespace {

namespace framework = corvane::framework;

constexpr int batch = 100;

struct Bench {
    std::unique_ptr<framework::App> app;
    framework::Window* window = nullptr;
    int batches_done = 0;
};

void round_trip(benchmark::State& state, Bench& bench) {
    const auto size = state.range(0);
    for (auto _ : state) {
        const int before = bench.batches_done;
        bench.window->evaluate_script(fmt::format("benchRun({}, {})", batch, size));
        if (!corvane::support::pump_until([&] { return bench.batches_done > before; }, std::chrono::seconds(60))) {
            state.SkipWithError("the page stopped answering");
            return;
        }
    }
    state.counters["round_trip"] = benchmark::Counter(
        batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv) {
    // Only here, never in the program: GTK's accessibility bus, and WebKit's
    // sandbox, which refuses to start as root.
    ::setenv("NO_AT_BRIDGE", "1", 0);
    if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    benchmark::Initialize(&argc, argv);

    corvane::support::Display display;
    framework::AccessList access;
    for (const char* key : {"echo", "bench_done"})
        access.allow(key, framework::Grant{.windows = {"bench"}, .webviews = {}, .context = framework::LocalContext{}});
    auto created = framework::App::create(framework::AppConfig{
        .access = std::move(access),
        .content_security_policy = "default-src 'self'",
        .asset_root = "/corvane/bench",
        .version = CORVANE_VERSION,
    });
    if (!created) throw std::runtime_error(std::string{framework::to_message(created.error())});
    Bench bench{.app = std::move(*created)};
    bench.app->set_command_handler([&bench](framework::Invocation& call) {
        if (call.command == "echo") {
            call.reply.resolve(call.arguments);
            return framework::Handled::yes;
        }
        if (call.command == "bench_done") {
            ++bench.batches_done;
            call.reply.resolve(nullptr);
            return framework::Handled::yes;
        }
        return framework::Handled::no;
    });
    auto window = bench.app->create_window(framework::WindowBuilder{
        .label = "bench",
        .document = framework::Document::asset("bridge.html"),
    });
    if (!window) throw std::runtime_error(std::string{framework::to_message(window.error())});
    bench.window = *window;
    if (!corvane::support::pump_until([&] { return bench.batches_done > 0; }, std::chrono::seconds(60)))
        throw std::runtime_error("the bench page did not load");

    benchmark::RegisterBenchmark("BridgeRoundTrip", [&bench](benchmark::State& state) { round_trip(state, bench); })
        ->Arg(16)
        ->Arg(16 * 1024)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
