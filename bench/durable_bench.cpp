// What the crash-safe write costs over the bare minimum of the same steps:
// both sides write a private temporary file, flush it, rename it over the
// target and flush the folder, so the difference is write_atomic's own
// bookkeeping. Both run in a temporary folder on the same file system.

#include "durable/durable.h"

#include <benchmark/benchmark.h>

#include "support/core.h"

#include "bare_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

using corvane::bench::bare_write;

void BM_WriteAtomic(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto target = folder.path() / "state.json";
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        if (!corvane::durable::write_atomic(target, bytes, corvane::durable::Private::yes))
            state.SkipWithError("write_atomic failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_BareWriteFsyncRenameFsyncFolder(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto target = folder.path() / "state.json";
    const auto temporary = folder.path() / "state.json.tmp";
    const std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) bare_write(folder.path(), target, temporary, bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_WriteAtomic)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWriteFsyncRenameFsyncFolder)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
