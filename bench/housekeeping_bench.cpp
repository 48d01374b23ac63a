// What the clean-up's walks cost over a bare lstat walk of the same tree:
// measure_until over 100,000 files (its deadline check every 256 entries
// and its metadata reads), and a dry orphan-journal pass over 5,000
// transcripts (the listing, the index lookups and the removal accounting).

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents/disk/housekeeping/build_output.h"
#include "agents/disk/housekeeping/journals.h"
#include "support/core.h"

namespace {

namespace hk = corvane::agents::housekeeping;
using Clock = std::chrono::steady_clock;

// The baseline: readdir and lstat of every entry, nothing else.
std::uint64_t lstat_walk(const std::string& root) {
    // Walks with its own stack instead of recursion. A folder that cannot be opened or an entry
    // that cannot be read is skipped, so the sum covers what was reachable.
    std::uint64_t bytes = 0;
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
        // The name is moved out before pop_back destroys the element, and before later pushes can
        // reallocate the vector.
        const auto dir = std::move(stack.back());
        stack.pop_back();
        DIR* handle = ::opendir(dir.c_str());
        if (handle == nullptr) continue;
        while (const dirent* entry = ::readdir(handle)) {
            const std::string_view name{entry->d_name};
            // Following these two would bring the walk back to the same folder or its parent, and
            // it would not end.
            if (name == "." || name == "..") continue;
            auto path = dir + "/" + entry->d_name;
            struct stat info {};
            // lstat describes a symbolic link itself, so a link to a folder is counted by its own
            // size and not entered.
            if (::lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                stack.push_back(std::move(path));
            } else {
                bytes += static_cast<std::uint64_t>(info.st_size);
            }
        }
        ::closedir(handle);
    }
    return bytes;
}

// Integer division picks the folder: with 1,000 per folder, file 2,500 lands in d2/f2500, and
// 100,000 files make 100 folders.
void fill(const std::filesystem::path& root, std::size_t files, std::size_t per_folder) {
    for (std::size_t i = 0; i < files; ++i)
        corvane::support::write_file(root / fmt::format("d{}", i / per_folder) / fmt::format("f{}", i), "x");
}

void BM_MeasureOverLstatWalk(benchmark::State& state) {
    const corvane::support::TempDir tree{"corvane-bench"};
    fill(tree.path(), static_cast<std::size_t>(state.range(0)), 1'000);
    Clock::duration measuring{};
    Clock::duration walking{};
    for (auto _ : state) {
        const auto start = Clock::now();
        // The deadline is an hour away so that it does not cut the walk short, while the cost of
        // checking it is still paid.
        benchmark::DoNotOptimize(hk::measure_until(tree.path(), Clock::now() + std::chrono::hours(1)));
        const auto measured = Clock::now();
        benchmark::DoNotOptimize(lstat_walk(tree.path().string()));
        // The middle reading ends one span and starts the other, so both sides are timed within
        // each iteration over the same tree.
        walking += Clock::now() - measured;
        measuring += measured - start;
    }
    if (walking.count() > 0)
        state.counters["ratio"] = static_cast<double>(measuring.count()) / static_cast<double>(walking.count());
}

void BM_OrphanPassOverLstatWalk(benchmark::State& state) {
    const corvane::support::TempDir data{"corvane-bench"};
    const auto journals = data / "agents/journals";
    corvane::agents::journal::Index index;
    const auto count = static_cast<std::size_t>(state.range(0));
    for (std::size_t i = 0; i < count; ++i) {
        const auto sid = fmt::format("session-{:05}", i);
        corvane::support::write_file(journals / (sid + ".jsonl"), "{}\n");
        // Even numbers get an index entry and odd ones do not, so 5,000 transcripts give 2,500
        // known sessions and 2,500 orphans.
        if (i % 2 == 0) {
            corvane::agents::journal::IndexEntry entry;
            entry.sid = sid;
            index.sessions.push_back(std::move(entry));
        }
    }
    const std::uint64_t later = 4'000'000'000;  // every transcript is old
    Clock::duration pruning{};
    Clock::duration walking{};
    for (auto _ : state) {
        const auto start = Clock::now();
        // A dry pass leaves the transcripts in place, so later iterations and the walk below meet
        // the same files.
        benchmark::DoNotOptimize(hk::prune_orphans(data.path(), index, {}, later, true));
        const auto pruned = Clock::now();
        benchmark::DoNotOptimize(lstat_walk(journals.string()));
        walking += Clock::now() - pruned;
        pruning += pruned - start;
    }
    // The ratio is of the summed times, and is left out if the walks took no measurable time.
    if (walking.count() > 0)
        state.counters["ratio"] = static_cast<double>(pruning.count()) / static_cast<double>(walking.count());
}

BENCHMARK(BM_MeasureOverLstatWalk)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrphanPassOverLstatWalk)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
