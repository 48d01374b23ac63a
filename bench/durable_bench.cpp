// What the crash-safe write costs over the bare minimum of the same steps:
// both sides write a private temporary file, flush it, rename it over the
// target and flush the folder, so the difference is write_atomic's own
// bookkeeping. Both run in a temporary folder on the same file system.

#include "durable/durable.h"

#include <benchmark/benchmark.h>

#include "support/core.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

void bare_write(const fs::path& folder, const fs::path& target, const fs::path& temporary, const std::string& bytes) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0 ||
        ::close(fd) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0)
        throw std::runtime_error("bare write failed");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0 || ::close(dir) != 0) throw std::runtime_error("bare folder flush failed");
}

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
