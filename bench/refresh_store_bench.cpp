// What one round of the durable input queue costs (accept, receipt, result,
// acknowledge: four whole-file rewrites) against the floor: the same four
// byte strings written with bare write, fsync, rename and folder flush, in a
// folder on the same file system. The queue holds 0, 2,000 or 20,000 settled
// inputs, compacted as settling leaves them; each round's own input is
// pruned again afterwards (outside the timing), so every round sees the same
// queue.
//
// The floor's bytes come from a twin store driven through the same round
// with a file layer that only records what it is given; the first round
// checks that the timed store's file holds the twin's last bytes. Every
// iteration runs one round of each side, taking turns at going first; each
// repetition reports its means, and the end prints the medians over the
// repetitions and their ratio.
//
// Pruning is measured apart, under the queue's lock as the program runs it:
// 2,000 and 20,000 settled inputs of a session no longer open (every tenth
// request under two attempts), once with a fetch open, when the pass only
// notes them, and once with none, when the pass drops them and writes what
// is left. The file layer records instead of writing, so the figure is the
// pass's own work. The end prints the cost per record and the ratio of the
// larger queue's cost per record over the smaller's, which is to stay
// within 1.3: one index of attempts per pass keeps it linear.

#include "agents/queue/refresh_store/refresh_store.h"

#include <benchmark/benchmark.h>

#include "support/core.h"

#include "bare_write.h"
#include "in_turn.h"
#include "timing.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using corvane::bench::thread_cpu;
using corvane::bench::wall;
using corvane::bench::median;
namespace fs = std::filesystem;
using namespace corvane::agents::refresh_store;

const AgentProvenance source{1, "https://corvane.test", 5};
// The seeded inputs stay with a live session; each round's input goes to
// another one, so pruning against the live session drops it again.
const std::string live_sid = "s";
const std::string round_sid = "r";

TurnOrigin request(std::uint64_t number) {
    TurnOrigin::Request r;
    r.request = number;
    r.attempt = "a";
    return TurnOrigin{r};
}

std::vector<Json> blocks() { return {Json{{"type", "text"}, {"text", std::string(2000, 'x')}}}; }

// An input as a finished round leaves it.
Input settled_input(std::uint64_t number) {
    Input in;
    in.origin = request(number);
    in.id = *input_id(in.origin);
    in.sid = live_sid;
    in.custody_sid = live_sid;
    in.source = source;
    in.blocks = blocks();
    in.state = InputState::completed;
    in.acknowledged_turn = number;
    compact(in);
    return in;
}

// Keeps what the store hands to write() instead of touching the disk.
class Recorder final : public corvane::durable::FileOps {
public:
    Recorder() : null_{::open("/dev/null", O_WRONLY | O_CLOEXEC)} {}
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    ~Recorder() { ::close(null_); }

    int open(const fs::path&, int, mode_t) override {
        writes.emplace_back();
        return ::dup(null_);
    }
    ssize_t write(int, const void* bytes, std::size_t size) override {
        writes.back().append(static_cast<const char*>(bytes), size);
        return static_cast<ssize_t>(size);
    }
    int fsync(int) override { return 0; }
    int rename(const fs::path&, const fs::path&) override { return 0; }
    int open_dir(const fs::path&) override { return ::dup(null_); }
    int fsync_dir(int) override { return 0; }
    int create_directories(const fs::path&) override { return 0; }

    std::vector<std::string> writes;

private:
    int null_;
};

bool round_of(Store& store, std::uint64_t number) {
    const auto origin = request(number);
    return store.accept(round_sid, source, blocks(), origin).has_value() &&
           store.receipt(source, origin, "dispatched", round_sid).has_value() &&
           store.result(source, round_sid, origin, std::nullopt, true).has_value() &&
           store.acknowledge(source, round_sid, origin, number).has_value();
}

using corvane::bench::bare_write;

std::string contents(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

using Means = corvane::bench::Means;
// Per settled count, one entry per repetition.
std::map<std::int64_t, std::vector<Means>> repetitions;

void QueueRound(benchmark::State& state) {
    const auto settled = state.range(0);
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "queue" / "agents" / "context_refresh.json";
    const auto floor_folder = folder.path() / "floor" / "agents";
    const auto floor_target = floor_folder / "context_refresh.json";
    const auto floor_temporary = floor_folder / "context_refresh.tmp";
    fs::create_directories(floor_folder);

    auto store = Store::load(path);
    std::uint64_t number = 0;
    const auto seeded = store.commit([&](Data& data) {
        for (std::int64_t i = 0; i < settled; ++i) data.inputs.push_back(settled_input(++number));
    });
    if (!seeded) throw std::runtime_error(seeded.error());
    Recorder recorder;
    LoadedQueue same;
    same.data = store.data();
    same.bytes = store.size();
    Store twin{folder.path() / "twin" / "context_refresh.json", std::move(same), recorder};
    const corvane::agents::refresh_store::Sids live{live_sid};

    Means sum;
    bool checked = false;
    bool ours_first = true;
    for (auto _ : state) {
        ++number;
        recorder.writes.clear();
        if (!round_of(twin, number) || recorder.writes.size() != 4) {
            state.SkipWithError("the twin's round failed");
            break;
        }
        double ours = 0;
        const auto run_ours = [&] {
            const double cpu = thread_cpu();
            const double start = wall();
            if (!round_of(store, number)) throw std::runtime_error("the queue round failed");
            ours = wall() - start;
            sum.ours_cpu += thread_cpu() - cpu;
        };
        const auto run_floor = [&] {
            const double start = wall();
            for (const auto& bytes : recorder.writes) bare_write(floor_folder, floor_target, floor_temporary, bytes);
            sum.floor += wall() - start;
        };
        corvane::bench::in_turn(ours_first, run_ours, run_floor);
        for (const auto& bytes : recorder.writes) sum.bytes += static_cast<double>(bytes.size());
        if (!checked) {
            if (contents(path) != recorder.writes.back()) {
                state.SkipWithError("the floor's bytes differ from the queue file");
                break;
            }
            checked = true;
        }
        sum.ours += ours;
        state.SetIterationTime(ours);
        static_cast<void>(store.prune(live, 0));
        static_cast<void>(twin.prune(live, 0));
    }
    const auto rounds = static_cast<double>(state.iterations());
    const Means mean{sum.ours / rounds * 1e3, sum.ours_cpu / rounds * 1e3, sum.floor / rounds * 1e3,
                     sum.bytes / rounds / 4};
    repetitions[settled].push_back(mean);
    state.counters["ours_ms"] = mean.ours;
    state.counters["ours_cpu_ms"] = mean.ours_cpu;
    state.counters["floor_ms"] = mean.floor;
    state.counters["ratio"] = mean.floor > 0 ? mean.ours / mean.floor : 0.0;
    state.counters["file_bytes"] = mean.bytes;
}

BENCHMARK(QueueRound)
    ->Arg(0)
    ->Arg(2000)
    ->Arg(20000)
    ->Iterations(4)
    ->UseManualTime()
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

// Per settled count and pass (0 noted, 1 dropped), the median cost per
// record of each repetition, in microseconds.
std::map<std::pair<std::int64_t, std::int64_t>, std::vector<double>> prune_costs;

Data settled_of_gone_session(std::int64_t count) {
    Data data;
    for (std::int64_t i = 0; i < count; ++i) {
        auto in = settled_input(static_cast<std::uint64_t>(i / 10 * 9 + i % 10) + 1);
        if (i % 10 == 9) {
            // The request before, under a second attempt.
            TurnOrigin::Request again;
            again.request = static_cast<std::uint64_t>(i / 10 * 9 + 9);
            again.attempt = "b";
            in.origin = TurnOrigin{again};
            in.id = *input_id(in.origin);
            in.digest = fingerprint({}, in.origin);
        }
        in.sid = round_sid;
        in.custody_sid = round_sid;
        data.inputs.push_back(std::move(in));
    }
    return data;
}

void PruneSettled(benchmark::State& state) {
    const auto settled = state.range(0);
    const bool drops = state.range(1) == 1;
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto path = folder.path() / "agents" / "context_refresh.json";
    Recorder recorder;
    LoadedQueue loaded;
    loaded.data = settled_of_gone_session(settled);
    const corvane::agents::refresh_store::Sids live{live_sid};
    std::vector<double> per_record;
    for (auto _ : state) {
        Store store{path, loaded, recorder};
        if (!drops) static_cast<void>(store.open_fetch());
        recorder.writes.clear();
        const double start = wall();
        static_cast<void>(store.prune(live, 1'700'000'000));
        const double took = wall() - start;
        if (store.data().inputs.size() != (drops ? 0u : static_cast<std::size_t>(settled))) {
            state.SkipWithError("the pass did not prune as it should");
            break;
        }
        state.SetIterationTime(took);
        per_record.push_back(took / static_cast<double>(settled) * 1e6);
    }
    const auto cost = median(per_record);
    prune_costs[{settled, state.range(1)}].push_back(cost);
    state.counters["us_a_record"] = cost;
}

BENCHMARK(PruneSettled)
    ->Args({2000, 0})
    ->Args({20000, 0})
    ->Args({2000, 1})
    ->Args({20000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nper queue round of four writes, medians over the repetitions (ms):\n");
    for (const auto& [settled, reps] : repetitions) {
        std::vector<double> ours, cpu, floor, ratio;
        for (const auto& m : reps) {
            ours.push_back(m.ours);
            cpu.push_back(m.ours_cpu);
            floor.push_back(m.floor);
            ratio.push_back(m.floor > 0 ? m.ours / m.floor : 0.0);
        }
        std::printf("  %6lld settled, %9.0f B a write, %zu reps: ours %8.3f (cpu %8.3f) | floor %8.3f | ratio %.2fx "
                    "(median of per-rep ratios %.2fx)\n",
                    static_cast<long long>(settled), median([&] {
                        std::vector<double> b;
                        for (const auto& m : reps) b.push_back(m.bytes);
                        return b;
                    }()),
                    reps.size(), median(ours), median(cpu), median(floor),
                    median(floor) > 0 ? median(ours) / median(floor) : 0.0, median(ratio));
    }
    for (const std::int64_t pass : {0, 1}) {
        const auto small = prune_costs.find({2000, pass});
        const auto large = prune_costs.find({20000, pass});
        if (small == prune_costs.end() || large == prune_costs.end()) continue;
        const auto per_small = median(small->second);
        const auto per_large = median(large->second);
        std::printf("\npruning settled inputs, %s, medians over the repetitions:\n"
                    "   2000 settled %.3f us a record | 20000 settled %.3f us a record | ratio %.2fx\n",
                    pass == 0 ? "noted with a fetch open" : "dropped and written", per_small, per_large,
                    per_small > 0 ? per_large / per_small : 0.0);
    }
    return 0;
}
