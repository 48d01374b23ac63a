// What one private job costs the receipt store: its five steps (accept,
// acknowledge, dispatch, finish, settle), each opening the file afresh,
// checking the whole document and rewriting it crash-safely, over a scope
// holding 0, 256 or 1,000 finished receipts. The floor of each step is the
// least the same work needs: nlohmann::json::parse of the file as the step
// found it, dump of what it wrote, and bench/bare_write.h's write of those
// bytes. Settling removes the job again, so every round sees the same file.
// Every iteration runs one round of each side, taking turns at going first;
// the end prints the medians over the repetitions and their ratio.

#include "agents/personal_jobs/records/state.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/core.h"

#include "bare_write.h"
#include "in_turn.h"
#include "timing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using corvane::bench::wall;
using corvane::bench::median;
namespace fs = std::filesystem;
namespace lanes = corvane::agents::personal_jobs;
using corvane::bench::bare_write;

const lanes::Scope scope{"https://api.example.com", 42, "m-1"};
const std::string prompt(2000, 'p');
const lanes::Final result{.state = lanes::FinalState::completed, .text = std::string(1000, 't'),
                          .usage = lanes::Json{{"state", "reported"}, {"input_tokens", 10}, {"output_tokens", 4}}};

// Pads the number to the twelve digits of the last group, so uuid(1) ends in 000000000001 and
// distinct numbers give distinct ids.
std::string uuid(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// The second id is offset by 500,000 to stay apart from the job ids: the seeded jobs 1 to 1,000
// pair with 500,001 to 501,000, and the rounds' jobs start at 1,000,001.
lanes::Binding binding_of(std::uint64_t job, std::string lane) {
    return lanes::Binding{uuid(job), 1, uuid(500'000 + job), 1, std::move(lane), 1, "s-1"};
}

std::string contents(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Serves twice: as running sums, with times in seconds, and then as one repetition's means, with
// times in milliseconds.
struct Means {
    double ours = 0;
    double floor = 0;
    double bytes = 0;
};
// Filled by JobSteps, one entry a repetition, and read by main after the run. The key is the
// number of held receipts, so the lines print in rising order.
std::map<std::int64_t, std::vector<Means>> repetitions;

void JobSteps(benchmark::State& state) {
    const auto held = state.range(0);
    const corvane::support::TempDir folder{"corvane-lanes-bench"};
    const auto data_dir = folder.path() / "data";
    const auto file = lanes::Store::path_of(data_dir, scope);
    const auto floor_folder = folder.path() / "floor";
    const auto floor_target = floor_folder / "receipts.json";
    const auto floor_temporary = floor_folder / "receipts.tmp";
    fs::create_directories(floor_folder);
    fs::create_directories(file.parent_path());

    lanes::Data seeded{.version = 1, .scope = scope, .config = lanes::Config::defaults(), .receipts = {}};
    for (std::int64_t i = 0; i < held; ++i) {
        auto binding = binding_of(static_cast<std::uint64_t>(i + 1), "deep");
        // Each seeded receipt is acknowledged, dispatched and has its final result, so the rounds
        // carry it along without working on it. Its lane is "deep", while the rounds' jobs use
        // "quick".
        seeded.receipts.emplace(binding.job, lanes::Receipt{.binding = binding,
                                                            .policy = "ask",
                                                            .prompt = prompt,
                                                            .acknowledged = true,
                                                            .dispatch_intent = true,
                                                            .final_result = result,
                                                            .delivery_refused = false});
    }
    // The temporary stream closes at the end of this statement, so the whole document is in the
    // file before the first step reads it.
    std::ofstream{file, std::ios::binary} << lanes::compact(lanes::to_json(seeded)).value();
    lanes::State lanes_state;

    Means sum;
    bool ours_first = true;
    std::uint64_t job = 1'000'000;
    for (auto _ : state) {
        const auto binding = binding_of(++job, "quick");
        using Step = std::function<lanes::Result<>(lanes::Store&)>;
        // The order is the job's life, and each step builds on the receipt the one before it left.
        // The lambdas hold binding by reference, so they are good only within this iteration.
        const std::array<Step, 5> steps{
            [&](lanes::Store& s) { return s.accept(binding, "ask", prompt); },
            [&](lanes::Store& s) { return s.acknowledge(binding, "ask", prompt); },
            [&](lanes::Store& s) { return s.dispatch(binding, prompt, "ask"); },
            [&](lanes::Store& s) { return s.finish(binding, result); },
            [&](lanes::Store& s) { return s.settled(binding, result); },
        };
        // What each step found and wrote, for the floor: a dry run on a
        // copy of the file, outside the timing.
        std::array<std::string, 6> files;
        // files[i] is what step i found and files[i + 1] what it wrote, hence six entries for five
        // steps.
        files[0] = contents(file);
        const auto saved = files[0];
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (!lanes_state.with_store(data_dir, scope, steps[i])) throw std::runtime_error("a dry step failed");
            files[i + 1] = contents(file);
        }
        // The timed round repeats the same job, so it needs the dry run to have removed it.
        // Otherwise accept would meet a receipt that is already there.
        if (files[5] != saved) throw std::runtime_error("the round did not leave the file as it found it");
        std::array<nlohmann::ordered_json, 5> written;
        // Parsed outside the timing, so the floor is charged only for the dump. The ordered type
        // keeps the members in the order the store wrote them.
        for (std::size_t i = 0; i < written.size(); ++i) written[i] = nlohmann::ordered_json::parse(files[i + 1]);

        const auto run_ours = [&] {
            const double start = wall();
            for (const auto& step : steps)
                if (!lanes_state.with_store(data_dir, scope, step)) throw std::runtime_error("a step failed");
            sum.ours += wall() - start;
            // Only the store's side becomes the benchmark's reported time; the floor shows up in
            // the counters.
            state.SetIterationTime(wall() - start);
        };
        const auto run_floor = [&] {
            const double start = wall();
            for (std::size_t i = 0; i < written.size(); ++i) {
                // The file is read from disk again for each step, as a store opened afresh has to
                // do.
                benchmark::DoNotOptimize(nlohmann::json::parse(contents(file)));
                const auto bytes = written[i].dump();
                bare_write(floor_folder, floor_target, floor_temporary, bytes);
            }
            sum.floor += wall() - start;
        };
        // ours_first starts true in each repetition and flips every round, so of four rounds each
        // side goes first in two.
        corvane::bench::in_turn(ours_first, run_ours, run_floor);
        // Starts at 1 because files[0] was there before the round. The five sizes are divided by 5
        // below to give the bytes of one write.
        for (std::size_t i = 1; i < files.size(); ++i) sum.bytes += static_cast<double>(files[i].size());
    }
    const auto rounds = static_cast<double>(state.iterations());
    // Sums in seconds become milliseconds a round: 0.1 s over 4 rounds is 25 ms.
    const Means mean{sum.ours / rounds * 1e3, sum.floor / rounds * 1e3, sum.bytes / rounds / 5};
    repetitions[held].push_back(mean);
    state.counters["ours_ms"] = mean.ours;
    state.counters["floor_ms"] = mean.floor;
    state.counters["ratio"] = mean.floor > 0 ? mean.ours / mean.floor : 0.0;
    state.counters["file_bytes"] = mean.bytes;
}

// Four rounds make one repetition's mean, and seven repetitions give main seven means for each
// receipt count.
BENCHMARK(JobSteps)
    ->Arg(0)
    ->Arg(256)
    ->Arg(1000)
    ->Iterations(4)
    ->UseManualTime()
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nper private job of five store steps, medians over the repetitions (ms):\n");
    for (const auto& [held, reps] : repetitions) {
        std::vector<double> ours, floor, bytes;
        for (const auto& m : reps) {
            ours.push_back(m.ours);
            floor.push_back(m.floor);
            bytes.push_back(m.bytes);
        }
        // The ratio divides the two medians, so it need not equal the median of the repetitions'
        // own ratios. A zero floor prints as 0.
        std::printf("  %5lld receipts, %9.0f B a write, %zu reps: ours %8.3f | floor %8.3f | ratio %.2fx\n",
                    static_cast<long long>(held), median(bytes), reps.size(), median(ours), median(floor),
                    median(floor) > 0 ? median(ours) / median(floor) : 0.0);
    }
    return 0;
}
