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
//
// Then texts built to grow, at 1 MiB and 2 MiB, each against the plain scan
// of the same bytes: plain text that quotes JSON carried in a string (a
// value, then escaped quotes and an escape that stands for a byte of it,
// repeated) through `scrub`, the same text as a tool's `rawOutput` in a
// journal line through `scrub_line`, and a run of continuation bytes
// between two copies of a value that begins with one, as one stream chunk;
// and the cost at 2 MiB against the cost at 1 MiB.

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

template <typename Work>
double millis(Work&& work) {
    const double started = wall();
    work();
    return (wall() - started) * 1e3;
}

// The value of the growing texts: it begins with a continuation byte.
constexpr std::string_view growing_value = "\x80Zabcdefgh";
constexpr std::size_t growing_sizes[] = {std::size_t{1} << 20, std::size_t{2} << 20};

// A value, then JSON carried in a string whose escapes read as one of the
// value's bytes, repeated to `size`.
std::string quoting_text(std::size_t size) {
    std::string out = "Zabcdefgh x \"";
    while (out.size() + 1 < size) out += R"({\"k\":\"v\u0061\"} )";
    out.resize(size - 1);
    out += '"';
    return out;
}

// The value, continuation bytes, the value again: `size` bytes.
std::string continued_text(std::size_t size) {
    std::string out{growing_value};
    out.append(size - 2 * growing_value.size(), '\x81');
    out += growing_value;
    return out;
}

struct Growing {
    std::map<std::size_t, std::vector<double>> plain, line, chunk, quoting_scan, continued_scan;
};

void BM_Growing(benchmark::State& state, Growing& figures) {
    const auto size = static_cast<std::size_t>(state.range(0));
    secrets::released::end_all();
    secrets::hide(growing_value);
    secrets::hide("Zabcdefgh");
    const std::vector<std::string_view> views{growing_value, "Zabcdefgh"};
    const secrets::Matcher matcher{views};
    const auto quoting = quoting_text(size);
    const auto continued = continued_text(size);
    const Json tool{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"rawOutput", quoting}};
    const auto scan = [&](const std::string& text) {
        std::string out;
        benchmark::DoNotOptimize(secrets::scrub_into(matcher, text, out));
        benchmark::DoNotOptimize(out);
    };
    for (auto _ : state) {
        figures.quoting_scan[size].push_back(millis([&] { scan(quoting); }));
        figures.plain[size].push_back(millis([&] { benchmark::DoNotOptimize(secrets::scrub(quoting)); }));
        figures.line[size].push_back(
            millis([&] { benchmark::DoNotOptimize(secrets::scrub_line("bench-0", "update", tool, secrets::ChunkText::stored)); }));
        figures.continued_scan[size].push_back(millis([&] { scan(continued); }));
        secrets::Streams pump{"bench-0"};
        const auto line = chunk(continued);
        figures.chunk[size].push_back(millis([&] { benchmark::DoNotOptimize(pump.update(line)); }));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

struct Figures {
    std::map<int, std::vector<double>> stream, stateless, json_line, floor, escaped, plain;
    std::size_t escaped_bytes = 0;
};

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
    Growing growing;
    for (const auto size : growing_sizes)
        benchmark::RegisterBenchmark("Growing", BM_Growing, std::ref(growing))
            ->Arg(static_cast<std::int64_t>(size))
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [size, plain] : growing.plain) {
        const double quoting_scan = median(growing.quoting_scan[size]);
        const double continued_scan = median(growing.continued_scan[size]);
        std::printf("growing text %zu MiB: scrub %.2f ms (%.2fx plain scan) | scrub_line %.2f ms (%.2fx plain scan) | plain scan "
                    "%.2f ms | stream chunk %.2f ms (%.2fx plain scan) | plain scan %.2f ms\n",
                    size >> 20, median(plain), median(plain) / quoting_scan, median(growing.line[size]),
                    median(growing.line[size]) / quoting_scan, quoting_scan, median(growing.chunk[size]),
                    median(growing.chunk[size]) / continued_scan, continued_scan);
    }
    if (growing.plain.size() == std::size(growing_sizes)) {
        const auto one = growing_sizes[0];
        const auto two = growing_sizes[1];
        const auto grew = [&](auto& figures) { return median(figures[two]) / median(figures[one]); };
        std::printf("growing text, 2 MiB over 1 MiB: scrub %.2fx | scrub_line %.2fx | stream chunk %.2fx | plain scans %.2fx, %.2fx\n",
                    grew(growing.plain), grew(growing.line), grew(growing.chunk), grew(growing.quoting_scan),
                    grew(growing.continued_scan));
    }
    if (figures.stream.empty()) return 0;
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
