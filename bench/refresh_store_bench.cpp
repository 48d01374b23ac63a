// What one round of the durable input queue costs (enqueue, take,
// acknowledge: three whole-file rewrites) against three bare write, fsync
// and rename cycles of the same bytes, for a small and a large queue. The
// queue keeps each finished input (compacted) until pruning, so its file grows
// by a few hundred bytes a round.

#include "agents/refresh_store.h"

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
using namespace corvane::agents::refresh_store;

const AgentProvenance source{1, "https://corvane.test", 5};

TurnOrigin request(std::uint64_t number) {
    TurnOrigin::Request r;
    r.request = number;
    r.attempt = "a";
    return TurnOrigin{r};
}

std::vector<Json> blocks() { return {Json{{"type", "text"}, {"text", std::string(2000, 'x')}}}; }

// A store holding `settled` finished inputs besides the ones the rounds add.
Store filled(const fs::path& path, std::int64_t settled) {
    auto store = Store::load(path);
    auto seeded = store.commit([&](Data& data) {
        for (std::int64_t i = 0; i < settled; ++i) {
            Input in;
            in.id = "owner:" + std::to_string(i);
            in.sid = "s";
            in.source = source;
            in.blocks = blocks();
            in.origin = TurnOrigin{TurnOrigin::OwnerInput{std::to_string(i)}};
            in.state = "awaiting_reply";
            data.inputs.push_back(std::move(in));
        }
    });
    if (!seeded) throw std::runtime_error(seeded.error());
    return store;
}

void QueueRound(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    auto store = filled(folder.path() / "agents" / "context_refresh.json", state.range(0));
    std::uint64_t n = 0;
    for (auto _ : state) {
        const auto origin = request(++n);
        if (!store.accept("s", source, blocks(), origin)) state.SkipWithError("accept failed");
        if (!store.receipt(source, origin, "dispatched", "s")) state.SkipWithError("take failed");
        if (!store.result(source, "s", origin, std::nullopt, true)) state.SkipWithError("acknowledge failed");
    }
    state.counters["file_bytes"] = static_cast<double>(store.size());
}
BENCHMARK(QueueRound)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

void BareRound(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "context_refresh.json";
    const auto temporary = folder.path() / "context_refresh.tmp";
    auto store = filled(folder.path() / "seed.json", state.range(0));
    const auto bytes = *encode(store.data());
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
                ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
                state.SkipWithError("bare write failed");
        }
    }
    state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BareRound)->Arg(0)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
