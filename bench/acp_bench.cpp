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
//     line parsed and turned into a numbered event. Starts nothing.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

#include "agents/acp/acp.h"
#include "agents/acp/core.h"
#include "rt/runtime.h"

extern char** environ;

namespace {

namespace acp = corvane::agents::acp;
namespace asio = boost::asio;
namespace fs = std::filesystem;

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

void BM_RouteSessionUpdates(benchmark::State& state) {
    const std::string stream = recorded_stream();
    if (stream.empty()) {
        state.SkipWithError("the recorded stream is missing");
        return;
    }
    auto core = std::make_shared<acp::Core>(nullptr);
    auto [sender, receiver] = acp::event_channel();
    std::int64_t lines_routed = 0;
    std::vector<std::string> lines;
    for (auto _ : state) {
        acp::LineBuffer buffer;
        for (std::size_t offset = 0; offset < stream.size(); offset += acp::read_buffer_size) {
            buffer.feed(std::string_view{stream}.substr(offset, acp::read_buffer_size), lines);
            for (const auto& line : lines) {
                { auto passage = core->gate.try_lock(); }
                core->dispatch(line, sender);
                ++lines_routed;
            }
            lines.clear();
        }
        while (auto event = receiver.try_receive()) benchmark::DoNotOptimize(event);
    }
    state.counters["lines_per_second"] = benchmark::Counter(static_cast<double>(lines_routed), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_RouteSessionUpdates);

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "handshake") == 0) return run_handshake(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
