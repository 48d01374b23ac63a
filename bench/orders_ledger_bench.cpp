// One order's three ledger saves (applying, answer, done) with 1,000
// entries on file, against bare atomic writes of the same bytes. The ledger's
// own cost is its serialising; the writes' flushes dominate both.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "agents/orders/records/records.h"
#include "durable/durable.h"

namespace {

namespace orders = corvane::agents::orders;
namespace durable = corvane::durable;

// Builds the ledger both benchmarks start from, by finishing ids 1 to 1,000 directly, with no
// begin or answer call before.
orders::Ledger full_ledger() {
    orders::Ledger ledger;
    // The id also spaces the times: entry 1 gets 1'700'000'001 and entry 1,000 gets 1'700'001'000,
    // both earlier than the 1'700'100'000 at which the measured order begins.
    for (std::uint64_t id = 1; id <= 1'000; ++id)
        ledger.finish(id, 1'700'000'000 + id, orders::OrderKind::repo_clone,
                      orders::Answer::success(orders::Json{{"path", fmt::format("/home/p/work/repo-{}", id)},
                                                           {"repository", "owner/name"},
                                                           {"reused", false}}));
    return ledger;
}

// The process id keeps runs going on at the same time out of each other's folder. Both benchmarks
// of one run get the same path, and each removes it at its end, so it is created again on every
// call.
std::filesystem::path bench_folder() {
    auto folder = std::filesystem::temp_directory_path() / fmt::format("orders-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    return folder;
}

// Id 5'000 lies outside the seeded 1 to 1,000, so the measured order shares no id with an entry on
// file.
const orders::Order order{.id = 5'000, .kind = orders::OrderKind::binding_set};
const orders::Answer answer = orders::Answer::success();

void LedgerThreeSaves(benchmark::State& state) {
    const auto folder = bench_folder();
    const auto path = folder / "orders.json";
    auto ledger = full_ledger();
    for (auto _ : state) {
        // The ledger carries over between rounds, so from the second round on this begins an id
        // that the round before finished.
        ledger.begin(order, 1'700'100'000, "1.0.0");
        benchmark::DoNotOptimize(ledger.save(path));
        ledger.answer(order.id, answer);
        benchmark::DoNotOptimize(ledger.save(path));
        ledger.finish(order.id, 1'700'100'001, order.kind, answer);
        benchmark::DoNotOptimize(ledger.save(path));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(LedgerThreeSaves)->Unit(benchmark::kMillisecond);

void BareThreeWrites(benchmark::State& state) {
    const auto folder = bench_folder();
    const auto path = folder / "orders.json";
    auto ledger = full_ledger();
    std::vector<std::string> bytes;
    ledger.begin(order, 1'700'100'000, "1.0.0");
    // Each state is serialised before the next call changes the ledger, and ahead of the timed
    // loop, so the rounds below pay for the writes alone.
    bytes.push_back(orders::to_bytes(ledger));
    ledger.answer(order.id, answer);
    bytes.push_back(orders::to_bytes(ledger));
    ledger.finish(order.id, 1'700'100'001, order.kind, answer);
    bytes.push_back(orders::to_bytes(ledger));
    for (auto _ : state) {
        for (const auto& one : bytes) benchmark::DoNotOptimize(durable::write_atomic(path, one, durable::Private::yes));
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BareThreeWrites)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
