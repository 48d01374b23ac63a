// Two uses.
//
//   acp_bench handshake -- <adapter command line>
//     Starts the adapter as the program would (this tool's environment, an
//     empty temporary working folder), sends "initialize" and then, when
//     that was answered, "session/new", printing one JSON line per answer:
//     {"initialize": result} or {"initialize": {"error": {...}}}, the same
//     for "session/new". Closes the adapter with its whole group. Exits 0
//     exactly when "initialize" answered protocol version 1.
//
//   acp_bench [benchmark options]
//     How fast the client's reader and handlers parse and route a stream of
//     session/update lines (bench/acp_updates.jsonl, a turn of a coding
//     agent): 8 KiB pieces split into lines, the gate passed per line, each
//     line parsed and turned into a numbered event. Beside it, in the same
//     run, the floor: the library's own parser on the same lines, split
//     beforehand. Prints both medians and their ratio. Starts nothing.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/acp/core.h"
#include "rt/runtime.h"

extern char** environ;

namespace {

namespace acp = corvane::agents::acp;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// A repetition routes the stream (400 lines) this many times on each side.
constexpr int passes_per_repetition = 5;
constexpr int repetitions = 21;

// ---- handshake

acp::Json answer_line(std::string_view what, const std::expected<acp::Json, acp::ProtocolError>& answer) {
    acp::Json line = acp::Json::object();
    if (answer) {
        line[std::string{what}] = *answer;
    } else {
        line[std::string{what}] = {{"error", acp::error_json(answer.error())}};
    }
    return line;
}

asio::awaitable<int> handshake(acp::SpawnSpec spec) {
    const auto cwd = spec.cwd;
    auto [sender, events] = acp::event_channel();
    auto connected = co_await acp::connect(std::move(spec), std::move(sender));
    if (!connected) {
        std::cerr << "acp_bench: " << connected.error() << "\n";
        co_return 2;
    }
    auto& connection = *connected;
    auto initialized = co_await connection.initialize();
    std::cout << answer_line("initialize", initialized).dump(-1, ' ', false, acp::Json::error_handler_t::replace) << std::endl;
    const bool version_one = initialized && initialized->is_object() && initialized->contains("protocolVersion") &&
                             (*initialized)["protocolVersion"] == 1;
    if (initialized) {
        auto created = co_await connection.new_session(cwd);
        std::expected<acp::Json, acp::ProtocolError> shown =
            created ? std::expected<acp::Json, acp::ProtocolError>{*created->value}
                    : std::unexpected(created.error());
        std::cout << answer_line("session/new", shown).dump(-1, ' ', false, acp::Json::error_handler_t::replace)
                  << std::endl;
    }
    co_await connection.close();
    co_return version_one ? 0 : 1;
}

int run_handshake(int argc, char** argv) {
    int first = 2;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc) {
        std::cerr << "usage: acp_bench handshake -- <adapter command line>\n";
        return 2;
    }
    std::string folder_pattern = (fs::temp_directory_path() / "acp-bench-XXXXXX").string();
    if (::mkdtemp(folder_pattern.data()) == nullptr) {
        std::cerr << "acp_bench: no temporary folder\n";
        return 2;
    }
    const fs::path folder{folder_pattern};

    // The child starts in the temporary folder: a relative program path is
    // taken from here.
    std::string program = argv[first];
    if (program.find('/') != std::string::npos) program = fs::absolute(program).string();
    acp::SpawnSpec spec{.program = std::move(program), .args = {argv + first + 1, argv + argc}, .cwd = folder};
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text{*entry};
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            spec.env.emplace_back(std::string{text.substr(0, equals)}, std::string{text.substr(equals + 1)});
    }

    int code = 2;
    {
        corvane::rt::Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "acp_bench"}};
        auto done = asio::co_spawn(asio::make_strand(runtime.executor()), handshake(std::move(spec)), asio::use_future);
        code = done.get();
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return code;
}

// ---- routing benchmark

std::string recorded_stream() {
    std::ifstream file{CORVANE_ACP_BENCH_STREAM, std::ios::binary};
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

using Clock = std::chrono::steady_clock;

// One pass of the client's own path: the stream in read-sized pieces through
// the line splitter, the gate and the dispatcher, the events then taken.
// Returns the lines routed.
[[gnu::noinline]] std::size_t route_once(const std::string& stream, acp::Core& core, const acp::EventSender& sender,
                                         acp::EventReceiver& receiver, std::vector<std::string_view>& lines) {
    std::size_t routed = 0;
    acp::LineBuffer buffer;
    for (std::size_t offset = 0; offset < stream.size(); offset += acp::read_buffer_size) {
        buffer.feed(std::string_view{stream}.substr(offset, acp::read_buffer_size), lines);
        for (const auto& line : lines) {
            { auto passage = core.gate.try_lock(); }
            core.dispatch(line, sender);
            ++routed;
        }
        lines.clear();
    }
    while (auto event = receiver.try_receive()) benchmark::DoNotOptimize(event);
    return routed;
}

// The floor: the same lines, split beforehand, each parsed by the library
// alone into the same value type.
[[gnu::noinline]] std::size_t parse_once(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        auto value = acp::Json::parse(line);
        benchmark::DoNotOptimize(value);
    }
    return lines.size();
}

template <typename Pass>
double lines_per_second(Pass&& pass) {
    const auto started = Clock::now();
    std::size_t lines = 0;
    for (int i = 0; i < passes_per_repetition; ++i) lines += pass();
    return static_cast<double>(lines) / std::chrono::duration<double>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct Figures {
    std::vector<double> ours;  // lines per second, one per repetition
    std::vector<double> bare;
};

// Every iteration is one repetition of each side, taking turns at going
// first, so both see the same machine.
void BM_RouteSessionUpdates(benchmark::State& state, Figures& figures) {
    const std::string stream = recorded_stream();
    if (stream.empty()) {
        state.SkipWithError("the recorded stream is missing");
        return;
    }
    std::vector<std::string> split;
    {
        acp::LineBuffer buffer;
        buffer.feed(stream, split);
    }
    auto core = std::make_shared<acp::Core>(nullptr);
    auto [sender, receiver] = acp::event_channel();
    std::vector<std::string_view> lines;
    const auto ours = [&] { return route_once(stream, *core, sender, receiver, lines); };
    const auto bare = [&] { return parse_once(split); };
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            figures.ours.push_back(lines_per_second(ours));
            figures.bare.push_back(lines_per_second(bare));
        } else {
            figures.bare.push_back(lines_per_second(bare));
            figures.ours.push_back(lines_per_second(ours));
        }
        ours_first = !ours_first;
    }
    const double routed = median(figures.ours);
    const double parsed = median(figures.bare);
    state.counters["lines_per_second"] = routed;
    state.counters["bare_parse_lines_per_second"] = parsed;
    state.counters["ratio"] = parsed > 0 ? routed / parsed : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "handshake") == 0) return run_handshake(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures figures;
    benchmark::RegisterBenchmark("RouteSessionUpdates", BM_RouteSessionUpdates, std::ref(figures))
        ->Iterations(repetitions)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!figures.ours.empty()) {
        const double routed = median(figures.ours);
        const double parsed = median(figures.bare);
        std::printf("\nsession/update lines per second, medians of %zu interleaved repetitions: routed by the client "
                    "%.0f | bare parse %.0f | ratio %.2fx\n",
                    figures.ours.size(), routed, parsed, parsed > 0 ? routed / parsed : 0.0);
    }
    return 0;
}
