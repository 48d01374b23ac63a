// What a person's "remove" of an allowed site costs when the file holds
// 1,000 workspaces of 20 places each: the table changed and serialised
// under its lock, then the whole file written crash-safely. The floor is
// bench/bare_write.h's write of the same bytes. A place not on the list is
// removed, so every round writes the same file. Rounds take turns at going
// first; the end prints both means and their ratio.

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "agents/browser_tools/state.h"
#include "support/core.h"

#include "bare_write.h"
#include "in_turn.h"
#include "timing.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using corvane::bench::wall;
namespace fs = std::filesystem;
namespace tools = corvane::agents::browser_tools;
namespace asio = boost::asio;

// The seeded table keys and the environment handed to the state both take this value, so the two
// agree on the origin.
constexpr std::string_view origin = "https://corvane.example";

// Stands in for the program around the state: each answer is fixed and immediate, so a timed
// remove waits on no network or journal.
class QuietEnv final : public tools::ToolsEnv {
public:
    void journal(std::string_view, nlohmann::ordered_json) override {}
    std::optional<tools::SessionFacts> session(std::string_view) override { return std::nullopt; }
    // The leading :: is needed, since a bare origin in here would name this member function.
    std::string origin() override { return std::string{::origin}; }
    asio::awaitable<std::expected<std::vector<tools::MockupSite>, std::string>> mockup_sites(std::uint64_t) override {
        co_return std::vector<tools::MockupSite>{};
    }
    asio::awaitable<std::expected<std::string, std::string>> gate_pass(std::uint64_t, std::string,
                                                                      std::string) override {
        co_return std::unexpected(std::string{"none"});
    }
};

// Times add up in seconds over the rounds and outlive the benchmark function, because main prints
// them after the run.
struct Sums {
    double ours = 0;
    double floor = 0;
    double rounds = 0;
    std::size_t bytes = 0;
} sums;

void RemoveOverAThousandWorkspaces(benchmark::State& state) {
    const corvane::support::TempDir folder{"corvane-browser-bench"};
    const auto file = folder / "agents" / "browser_sites.json";
    const auto floor_folder = folder / "floor";
    fs::create_directories(file.parent_path());
    fs::create_directories(floor_folder);
    tools::SitesFile table;
    // Workspace 500 gets site-00.workspace-500.example:443 to site-19.workspace-500.example:443,
    // so the place removed below matches none of its entries.
    for (std::uint64_t gid = 1; gid <= 1000; ++gid) {
        auto& places = table.sites[tools::sites_key(origin, gid)];
        for (int n = 0; n < 20; ++n) places.push_back(fmt::format("site-{:02}.workspace-{}.example:443", n, gid));
    }
    // One string serves as the seed file, the floor's payload and the reference for the final
    // check.
    const auto bytes = table.bytes();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // state gets its path.
    std::ofstream{file, std::ios::binary} << bytes;
    tools::BrowserToolsState browser{tools::NewOptions{.env = std::make_shared<QuietEnv>(), .sites_path = file}};
    asio::io_context io;
    bool ours_first = true;
    for (auto _ : state) {
        const auto run_ours = [&] {
            const double start = wall();
            auto done = asio::co_spawn(io, browser.sites(500, "remove", "absent.example:443"), asio::use_future);
            // A run that is out of work leaves the context stopped. Without the restart, the next
            // round's run would return at once and done.get() would wait forever.
            io.restart();
            io.run();
            if (!done.get()) throw std::runtime_error("the remove failed");
            sums.ours += wall() - start;
            state.SetIterationTime(wall() - start);
        };
        // The bytes were serialised before the loop, so the floor times the write alone, in a
        // folder apart from the state's file.
        const auto run_floor = [&] {
            const double start = wall();
            corvane::bench::bare_write(floor_folder, floor_folder / "browser_sites.json",
                                       floor_folder / "browser_sites.json.tmp", bytes);
            sums.floor += wall() - start;
        };
        corvane::bench::in_turn(ours_first, run_ours, run_floor);
        sums.rounds += 1;
    }
    std::ifstream in{file, std::ios::binary};
    const std::string written{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    // The floor wrote exactly these bytes, so the comparison holds only if the removes left the
    // same content behind.
    if (written != bytes) throw std::runtime_error("the remove changed the file");
    sums.bytes = bytes.size();
}

// Manual time makes the library report what run_ours sets; the floor shows up only in main's
// closing line.
BENCHMARK(RemoveOverAThousandWorkspaces)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // For example, 0.5 s over 20 rounds gives 25 ms. If a filter leaves no rounds, the means and
    // the ratio print as zero.
    const double ours = sums.rounds > 0 ? sums.ours / sums.rounds * 1e3 : 0;
    const double floor = sums.rounds > 0 ? sums.floor / sums.rounds * 1e3 : 0;
    std::printf("\none remove over 1,000 workspaces of 20 places (%zu B a write), means (ms): ours %.3f | floor %.3f | "
                "ratio %.2fx\n",
                sums.bytes, ours, floor, floor > 0 ? ours / floor : 0.0);
    return 0;
}
