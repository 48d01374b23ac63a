// What one rewrite of a full watch record costs (200 held rows, 2,000 ids
// read) against the floor: the same bytes written with bare write, fsync,
// rename and folder flush, in a folder on the same file system.
//
// Two rounds: a poll keeping 25 new messages (`Watching::keep`: 25 ids
// remembered and 25 rows held, the oldest of each dropped), and the
// settling of a batch of 25 that was not sorted (`settle_batch`: the rows
// stay held, rescheduled). The floor's bytes come from a twin record put
// through the same round first; the first round checks that the timed file
// holds the twin's bytes. Every iteration runs ours and the floor once each,
// taking turns at going first; each repetition reports its means, and the
// end prints the medians over the repetitions and their ratio.


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/mail/watch/record.h"
#include "agents/mail/watch/sort.h"
#include "agents/mail/watch/workers.h"
#include "bare_write.h"
#include "in_turn.h"
#include "timing.h"
#include "support/core.h"

namespace {

using corvane::bench::thread_cpu;
using corvane::bench::wall;
using corvane::bench::median;
namespace fs = std::filesystem;
namespace watch = corvane::agents::watch;
using Json = nlohmann::ordered_json;

constexpr std::int64_t start_time = 1'772'366'400;
constexpr std::size_t batch_size = 25;
const std::string account(32, 'a');

// A held row as the account reader leaves it.
Json held_row(std::size_t n) {
    return Json{{"id", fmt::format("18e{:013x}", n)},
                {"thread_id", fmt::format("18e{:013x}", n)},
                {"from", "\"Ann Example\" <ann@example.org>"},
                {"subject", fmt::format("Quarterly numbers, draft {} for review before Friday", n)},
                {"labels", {"INBOX", "UNREAD", "CATEGORY_UPDATES", "IMPORTANT"}},
                {"date", "Mon, 2 Mar 2026 10:00:00 +0000"},
                {"snippet", std::string(160, 's')},
                {"to", {{{"name", "Me"}, {"email", "me@example.org"}}, {{"name", "Bo"}, {"email", "bo@example.org"}}}}};
}

watch::Record full_record() {
    watch::Record record;
    record.cursor = start_time - 60;
    for (std::size_t n = 0; n < watch::most_seen; ++n) record.seen.push_back(fmt::format("18d{:013x}", n));
    std::vector<Json> rows;
    for (std::size_t n = 0; n < watch::most_held; ++n) rows.push_back(held_row(n));
    record.hold(rows, start_time - 3'600);
    return record;
}

std::vector<std::string> first_ids(const watch::Record& record) {
    std::vector<std::string> ids;
    for (const auto& entry : record.pending) {
        if (ids.size() == batch_size) break;
        ids.push_back(*watch::id_of(entry.row));
    }
    return ids;
}

using Means = corvane::bench::Means;
std::map<std::string, std::vector<Means>> repetitions;

// One round on the record file at `path`, at `now`.
using Round = std::function<void(const fs::path& path, std::int64_t now)>;

void measure(benchmark::State& state, const std::string& name, const Round& round) {
    const corvane::support::TempDir folder{"corvane-bench"};
    const auto ours_path = folder.path() / "ours" / "google" / "watch" / (account + ".json");
    const auto twin_path = folder.path() / "twin" / "google" / "watch" / (account + ".json");
    const auto floor_folder = folder.path() / "floor";
    const auto floor_target = floor_folder / (account + ".json");
    const auto floor_temporary = floor_folder / (account + ".json.tmp");
    fs::create_directories(floor_folder);
    const auto record = full_record();
    if (!record.save(ours_path) || !record.save(twin_path)) throw std::runtime_error("the record could not be saved");

    Means sum;
    bool checked = false;
    bool ours_first = true;
    std::int64_t now = start_time;
    for (auto _ : state) {
        ++now;
        round(twin_path, now);
        const auto bytes = corvane::support::read_file(twin_path);
        double ours = 0;
        const auto run_ours = [&] {
            const double cpu = thread_cpu();
            const double start = wall();
            round(ours_path, now);
            ours = wall() - start;
            sum.ours_cpu += thread_cpu() - cpu;
        };
        const auto run_floor = [&] {
            const double start = wall();
            corvane::bench::bare_write(floor_folder, floor_target, floor_temporary, bytes);
            sum.floor += wall() - start;
        };
        corvane::bench::in_turn(ours_first, run_ours, run_floor);
        if (!checked) {
            if (corvane::support::read_file(ours_path) != bytes) {
                state.SkipWithError("the floor's bytes differ from the record file");
                break;
            }
            checked = true;
        }
        sum.bytes += static_cast<double>(bytes.size());
        sum.ours += ours;
        state.SetIterationTime(ours);
    }
    const auto rounds = static_cast<double>(state.iterations());
    const Means mean{sum.ours / rounds * 1e3, sum.ours_cpu / rounds * 1e3, sum.floor / rounds * 1e3,
                     sum.bytes / rounds};
    repetitions[name].push_back(mean);
    state.counters["ours_ms"] = mean.ours;
    state.counters["ours_cpu_ms"] = mean.ours_cpu;
    state.counters["floor_ms"] = mean.floor;
    state.counters["ratio"] = mean.floor > 0 ? mean.ours / mean.floor : 0.0;
    state.counters["file_bytes"] = mean.bytes;
}

// A batch of 25 the platform did not take: every row stays, rescheduled.
void SettleBatch(benchmark::State& state) {
    const auto ids = first_ids(full_record());
    const watch::Sorted outcome = watch::Failed{"unreachable"};
    measure(state, "settle_batch", [&ids, &outcome](const fs::path& path, std::int64_t now) {
        watch::settle_batch(path, account, ids, outcome, now);
    });
}

BENCHMARK(SettleBatch)->Iterations(8)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMillisecond);

// The data folder of a record file google/watch/<account>.json.
fs::path data_dir_of(const fs::path& path) { return path.parent_path().parent_path().parent_path(); }

// A poll that read 25 new messages, each round others.
void KeepPoll(benchmark::State& state) {
    std::map<fs::path, watch::Watching> workers;
    measure(state, "keep", [&workers](const fs::path& path, std::int64_t now) {
        auto found = workers.find(path);
        if (found == workers.end()) found = workers.emplace(path, watch::Watching::load(data_dir_of(path), account)).first;
        const auto first = watch::most_held + static_cast<std::size_t>(now - start_time) * batch_size;
        std::vector<std::string> ids;
        std::vector<Json> rows;
        for (std::size_t n = first; n < first + batch_size; ++n) {
            rows.push_back(held_row(n));
            ids.push_back(*watch::id_of(rows.back()));
        }
        found->second.keep(account, now, ids, rows, now);
    });
}

BENCHMARK(KeepPoll)->Iterations(8)->UseManualTime()->Repetitions(7)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nper rewrite of a record of %zu held rows and %zu ids, medians over the repetitions (ms):\n",
                watch::most_held, watch::most_seen);
    for (const auto& [name, reps] : repetitions) {
        std::vector<double> ours, cpu, floor, bytes;
        for (const auto& m : reps) {
            ours.push_back(m.ours);
            cpu.push_back(m.ours_cpu);
            floor.push_back(m.floor);
            bytes.push_back(m.bytes);
        }
        std::printf("  %-14s %8.0f B, %zu reps: ours %8.3f (cpu %8.3f) | floor %8.3f | ratio %.2fx\n", name.c_str(),
                    median(bytes), reps.size(), median(ours), median(cpu), median(floor),
                    median(floor) > 0 ? median(ours) / median(floor) : 0.0);
    }
    return 0;
}
