// What scrubbing costs with values shaped as real tokens are (a vendor's
// OAuth token, a personal access token, a cloud access token) over a real
// text (the project's README, repeated to 64 KiB): one chunk of a streamed
// message through its stream, the stateless scrub of the same text, and a
// relayed JSON-RPC line carrying it (its line breaks escaped, so the line is
// read string by string) at 1, 10 and 100 known values, each against the
// floor of one copy and one pass over the chunk. Each iteration times ours and the floor, taking
// turns at going first; medians and their ratio are printed.
//
// Then a clean relayed line of 40,000 short strings, each holding a line
// break or a quote as nearly every tool call's text does (0.93 MB): read
// string by string for what the escapes make of it, against the plain scan
// of the same bytes (one pass of the values' automaton, as plain text
// takes), and the cost at 100 values against the cost at 1.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/matcher.h"
#include "agents/signin/local_secrets/released/released.h"
#include "timing.h"

namespace {

using Json = nlohmann::ordered_json;
namespace secrets = corvane::agents::local_secrets;
using corvane::bench::median;
using corvane::bench::wall;

constexpr std::size_t chunk_bytes = 64 * 1024;
constexpr int value_counts[] = {1, 10, 100};

std::string text() {
    std::ifstream file{CORVANE_BENCH_README, std::ios::binary};
    const std::string readme{std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
    std::string out;
    while (!readme.empty() && out.size() < chunk_bytes) out += readme;
    out.resize(chunk_bytes);
    return out;
}

// Values beginning as the tokens people paste do, the rest random.
std::vector<std::string> values(int count) {
    constexpr std::string_view starts[] = {"sk-ant-oat01-", "ghp_", "ya29.", "github_pat_"};
    constexpr std::size_t lengths[] = {108, 40, 180, 93};
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::mt19937 random{20261230};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        const auto kind = static_cast<std::size_t>(i) % std::size(starts);
        std::string value{starts[kind]};
        while (value.size() < lengths[kind]) value += alphabet[random() % alphabet.size()];
        out.push_back(std::move(value));
    }
    return out;
}

Json chunk(const std::string& body) {
    return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", body}}}};
}

// A tool call as the broker relays it, spaced as an engine writes it.
std::string relayed_line(const std::string& body) {
    return R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "note", "n": 123456789012345678901234, "text": )" +
           Json(body).dump() + "}}";
}

// A tool call's arguments as 40,000 strings of the text, each with an
// escape in it.
std::string escaped_line(const std::string& body) {
    std::string line = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"edit","arguments":{"lines":[)";
    std::size_t at = 0;
    for (int i = 0; i < 40'000; ++i) {
        if (i > 0) line += ',';
        std::string piece = body.substr(at, 18);
        at = (at + 18) % (body.size() - 18);
        for (char& c : piece)
            if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = ' ';
        line += '"';
        line += piece;
        line += i % 2 == 0 ? "\\n" : "\\\"";
        line += '"';
    }
    line += "]}}}";
    return line;
}

struct Figures {
    std::map<int, std::vector<double>> stream, stateless, json_line, floor, escaped, plain;
    std::size_t escaped_bytes = 0;
};

template <typename Work>
double millis(Work&& work) {
    const double started = wall();
    work();
    return (wall() - started) * 1e3;
}

void BM_Scrub(benchmark::State& state, Figures& figures) {
    const int count = static_cast<int>(state.range(0));
    secrets::released::end_all();
    const auto known = values(count);
    for (const auto& value : known) secrets::hide(value);
    const auto body = text();
    const auto line = chunk(body);
    secrets::Streams pump{"bench-0"};
    const auto stream = [&] { benchmark::DoNotOptimize(pump.update(line)); };
    const auto stateless = [&] { benchmark::DoNotOptimize(secrets::scrub(body)); };
    const auto relayed = relayed_line(body);
    const auto json_line = [&] { benchmark::DoNotOptimize(secrets::scrub_json_text("bench-0", relayed)); };
    const auto floor = [&] {
        std::string copy = body;
        benchmark::DoNotOptimize(std::memchr(copy.data(), '\0', copy.size()));
        benchmark::DoNotOptimize(copy);
    };
    const auto escaped = escaped_line(body);
    figures.escaped_bytes = escaped.size();
    const std::vector<std::string_view> views{known.begin(), known.end()};
    const secrets::Matcher matcher{views};
    const auto escaped_json = [&] { benchmark::DoNotOptimize(secrets::scrub_json_text("bench-0", escaped)); };
    const auto plain = [&] {
        std::string out;
        benchmark::DoNotOptimize(secrets::scrub_into(matcher, escaped, out));
        benchmark::DoNotOptimize(out);
    };
    bool ours_first = true;
    for (auto _ : state) {
        if (ours_first) {
            figures.stream[count].push_back(millis(stream));
            figures.stateless[count].push_back(millis(stateless));
            figures.json_line[count].push_back(millis(json_line));
            figures.floor[count].push_back(millis(floor));
            figures.escaped[count].push_back(millis(escaped_json));
            figures.plain[count].push_back(millis(plain));
        } else {
            figures.plain[count].push_back(millis(plain));
            figures.escaped[count].push_back(millis(escaped_json));
            figures.floor[count].push_back(millis(floor));
            figures.json_line[count].push_back(millis(json_line));
            figures.stateless[count].push_back(millis(stateless));
            figures.stream[count].push_back(millis(stream));
        }
        ours_first = !ours_first;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_bytes));
}

}  // namespace

int main(int argc, char** argv) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Figures figures;
    for (const int count : value_counts)
        benchmark::RegisterBenchmark("Scrub", BM_Scrub, std::ref(figures))->Arg(count)->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [count, stream] : figures.stream) {
        const double floor_ms = median(figures.floor[count]);
        const double stream_ms = median(stream);
        const double stateless_ms = median(figures.stateless[count]);
        const double json_ms = median(figures.json_line[count]);
        std::printf("%3d values, 64 KiB: stream %.4f ms (%.1fx floor) | stateless %.4f ms (%.1fx floor) | json line %.4f ms "
                    "(%.1fx floor) | floor %.4f ms\n",
                    count, stream_ms, stream_ms / floor_ms, stateless_ms, stateless_ms / floor_ms, json_ms, json_ms / floor_ms,
                    floor_ms);
    }
    const double escaped_at_one = median(figures.escaped[value_counts[0]]);
    for (const auto& [count, escaped] : figures.escaped) {
        const double escaped_ms = median(escaped);
        const double plain_ms = median(figures.plain[count]);
        std::printf("%3d values, escaped line %.2f MB: json line %.4f ms (%.2fx plain scan, %.2fx its cost at 1 value) | plain scan %.4f ms\n",
                    count, static_cast<double>(figures.escaped_bytes) / 1e6, escaped_ms, escaped_ms / plain_ms,
                    escaped_ms / escaped_at_one, plain_ms);
    }
    const int most = value_counts[std::size(value_counts) - 1];
    std::printf("escaped line, %d values over 1: json line %.2fx, plain scan %.2fx\n", most,
                median(figures.escaped[most]) / escaped_at_one,
                median(figures.plain[most]) / median(figures.plain[value_counts[0]]));
    return 0;
}
