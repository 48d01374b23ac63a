// What the session journals cost over their bare floors, printed as ratios
// at the end of one run: a transcript append against opening, writing and
// closing the same bytes; an index save of 10,000 rows against the atomic
// write of the same bytes; a process snapshot against reading the same
// /proc files.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "agents/recovery/journal/journal.h"
#include "agents/recovery/marked/platform/platform.h"
#include "agents/recovery/journal/transcript.h"
#include "durable/durable.h"
#include "support/core.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::agents;

// Both append benchmarks use this one line, so they write the same JSON text.
const journal::JournalLine line{.seq = 1,
                                .at = 1'700'000'000,
                                .kind = "update",
                                .payload = {{"sessionUpdate", "agent_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", std::string(200, 'x')}}}}};

// The journal is opened again in each iteration, so the figure includes opening it as well as
// turning the line into JSON.
void BM_TranscriptAppend(benchmark::State& state) {
    const corvane::support::TempDir dir{"corvane-bench"};
    for (auto _ : state) {
        auto journal = journal::Journal::open(dir.path(), "s1");
        if (!journal || !journal->append(line)) state.SkipWithError("append failed");
    }
}

void BM_TranscriptAppendBare(benchmark::State& state) {
    const corvane::support::TempDir dir{"corvane-bench"};
    // O_CREAT makes the file but not its parent folders, so these must exist before the loop.
    fs::create_directories(dir / "agents" / "journals");
    const auto path = journal::journal_path(dir.path(), "s1");
    // Serialised once outside the loop: the floor pays for the system calls alone.
    const auto bytes = journal::to_json(line).dump() + "\n";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // A short write counts as a failure too, since the floor must write as many bytes as the
        // line has.
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0)
            state.SkipWithError("bare append failed");
    }
}

journal::Index index_of(std::size_t rows) {
    journal::Index index;
    for (std::size_t i = 0; i < rows; ++i) {
        journal::IndexEntry entry;
        // Adding to a twelve-digit base keeps the ids the same length: row 7 ends in 100000000007,
        // so the rows stay equally wide in the file.
        entry.sid = "0f8e6a1c-5b1d-4c9e-9a7f-" + std::to_string(100'000'000'000 + i);
        entry.engine = "codex";
        entry.model = "gpt-5";
        entry.cwd = "/home/person/code/project";
        entry.anchor = {{"kind", "agent"}, {"group", 12}, {"agent", 34}};
        entry.state = session::State::exited;
        entry.title = "A conversation title";
        entry.started = 1'700'000'000 + i;
        entry.ended = 1'700'000'100 + i;
        // Reads entry.sid, so it has to come before the entry is moved into the index.
        entry.set_extra("work", entry.sid);
        index.sessions.push_back(std::move(entry));
    }
    return index;
}

// The index is built once, and each iteration saves it whole to the same path, replacing the
// previous save.
void BM_IndexSave(benchmark::State& state) {
    const corvane::support::TempDir dir{"corvane-bench"};
    const auto index = index_of(static_cast<std::size_t>(state.range(0)));
    const auto path = dir / "agents" / "index.json";
    for (auto _ : state)
        if (!index.save(path)) state.SkipWithError("save failed");
}

void BM_IndexSaveBare(benchmark::State& state) {
    const corvane::support::TempDir dir{"corvane-bench"};
    // Serialising happens before the loop, so the ratio to BM_IndexSave shows what the save adds
    // to the atomic write.
    const auto bytes = journal::serialize(index_of(static_cast<std::size_t>(state.range(0))));
    fs::create_directories(dir / "agents");
    const auto path = dir / "agents" / "index.json";
    for (auto _ : state)
        if (!corvane::durable::write_atomic(path, bytes, corvane::durable::Private::no))
            state.SkipWithError("write failed");
}

void BM_ProcessSnapshot(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(marked::platform::processes());
}

// Reads until the stream ends instead of asking for the size, because /proc files report a size of
// zero. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream file{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{file}, std::istreambuf_iterator<char>{}};
}

void BM_ProcessSnapshotBare(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t bytes = 0;
        bytes += slurp("/proc/uptime").size();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator{"/proc", error}) {
            const auto name = entry.path().filename().string();
            // Process folders have all-digit names: "1234" passes, while "self" and "uptime" are
            // skipped.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            for (const char* file : {"stat", "cmdline", "environ"}) bytes += slurp(entry.path() / file).size();
            // With an error code, read_symlink returns an empty path instead of throwing when a
            // process has ended or its links may not be read, so such a link adds nothing.
            for (const char* link : {"exe", "cwd"}) bytes += fs::read_symlink(entry.path() / link, error).native().size();
        }
        // Using the total keeps the reads' results from being optimised away.
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_TranscriptAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranscriptAppendBare)->Unit(benchmark::kMicrosecond);
// The argument becomes part of the name, "BM_IndexSave/10000", which is how main looks the run up.
BENCHMARK(BM_IndexSave)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexSaveBare)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessSnapshotBare)->Unit(benchmark::kMillisecond);

// Keeps each run's real time per iteration, in nanoseconds, by name.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as means are passed over. Under repetitions the runs share a name, so
        // the last one stays in the map.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime() *
                                                                                 multiplier(run.time_unit);
        // Hands the runs on to the base class, so the usual console table is still printed.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;

private:
    // Adjusted times come in the benchmark's own unit, so they are scaled to nanoseconds: 2.5 ms
    // becomes 2,500,000. Without this, benchmarks registered in different units could not be
    // compared.
    static double multiplier(benchmark::TimeUnit unit) {
        switch (unit) {
            case benchmark::kNanosecond: return 1;
            case benchmark::kMicrosecond: return 1e3;
            case benchmark::kMillisecond: return 1e6;
            case benchmark::kSecond: return 1e9;
        }
        return 1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so whatever is left is a mistake and ends the run
    // before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    // These names must match the registered ones, argument included. A pair that does not match is
    // dropped from the table without a message.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_TranscriptAppend", "BM_TranscriptAppendBare"},
        {"BM_IndexSave/10000", "BM_IndexSaveBare/10000"},
        {"BM_ProcessSnapshot", "BM_ProcessSnapshotBare"},
    };
    std::printf("\n%-22s %14s %14s %8s\n", "", "ns", "bare ns", "ratio");
    for (const auto& [measured, bare] : pairs) {
        const auto one = recorder.times.find(measured);
        const auto floor = recorder.times.find(bare);
        // A filter on the command line can leave out either half of a pair, and a floor of zero
        // cannot be divided by.
        if (one == recorder.times.end() || floor == recorder.times.end() || floor->second <= 0) continue;
        std::printf("%-22s %14.0f %14.0f %8.2f\n", measured, one->second, floor->second, one->second / floor->second);
    }
    return 0;
}
