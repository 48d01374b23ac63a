// What the guarded replacement of a person's 1 MiB .claude.json costs over
// the program's own crash-safe write of the same bytes: the commit also
// re-reads and compares the file around a backup, writes that backup and
// parses the result to accept it. "ratio" is commit time over write time,
// both measured in turn on the same file system.

#include "mcp_connections/config.h"
#include "mcp_connections/platform.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "durable/durable.h"
#include "support/core.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace mcp = corvane::mcp_connections;

const mcp::ConnectionEntry entry{.api_key = "bench-key", .mcp_url = "https://mcp.example/mcp"};

// A .claude.json just under the limit once the entry is in.
std::string claude_json() {
    std::string text = "{\n  \"projects\": {\n";
    for (int i = 0; text.size() < mcp::max_file_bytes - 4096; ++i)
        text += "    \"/home/me/work/project-" + std::to_string(i) + "\": {\"allowedTools\": [], \"history\": [\"" +
                std::string(200, 'h') + "\"]},\n";
    text += "    \"/last\": {}\n  }\n}\n";
    return text;
}

struct Fixture {
    corvane::support::TempDir home{"corvane-bench"};
    fs::path file = home.path() / ".claude.json";
    std::string before = claude_json();
    std::string after = mcp::Config::parse(mcp::ClientId::claude_code, before)->insert(entry).value();
    mcp::platform::Accept accept = [](std::string_view bytes) {
        return mcp::Config::exact_entry(mcp::ClientId::claude_code, bytes, entry);
    };

    Fixture() { ::chmod(home.path().c_str(), 0700); }
    // The person's file as it was, without the backups earlier rounds left.
    void reset() const {
        for (const auto& item : fs::directory_iterator{home.path()}) fs::remove(item.path());
        corvane::support::write_file(file, before);
    }
    bool commit() const {
        auto target = mcp::platform::Target::prepare(file, mcp::platform::CreateFolders::no);
        return target && target->commit(after, accept).has_value();
    }
    bool write_atomic() const {
        return corvane::durable::write_atomic(file, after, corvane::durable::Private::yes).has_value();
    }
};

// One write a round, from the person's file as it was.
void write_rounds(benchmark::State& state, bool (Fixture::*write)() const) {
    const Fixture fixture;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.reset();
        state.ResumeTiming();
        if (!(fixture.*write)()) state.SkipWithError("the write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture.after.size()));
}

void BM_TargetCommit(benchmark::State& state) { write_rounds(state, &Fixture::commit); }
void BM_DurableWriteOfTheSameBytes(benchmark::State& state) { write_rounds(state, &Fixture::write_atomic); }

void BM_CommitOverWriteAtomic(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const Fixture fixture;
    Clock::duration committing{};
    Clock::duration writing{};
    for (auto _ : state) {
        fixture.reset();
        const auto start = Clock::now();
        const bool committed = fixture.commit();
        const auto middle = Clock::now();
        fixture.reset();
        const auto written_at = Clock::now();
        const bool written = fixture.write_atomic();
        const auto end = Clock::now();
        if (!committed || !written) state.SkipWithError("a write failed");
        committing += middle - start;
        writing += end - written_at;
    }
    if (writing.count() > 0)
        state.counters["ratio"] = static_cast<double>(committing.count()) / static_cast<double>(writing.count());
}

BENCHMARK(BM_TargetCommit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DurableWriteOfTheSameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitOverWriteAtomic)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
