// One runner round over 16 sampled sessions (the enforcer answering the
// same signals each time, on the blocking pool) against the bare governor
// decision over those signals: what the round adds is the hop to the pool
// and back, the locking and the copying of the samples.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/resources/runner/runner.h"
#include "rt/runtime.h"

namespace {

namespace resources = corvane::agents::resources;
namespace runner = resources::runner;

constexpr std::uint64_t gib = 1'073'741'824;

resources::Signals sixteen_sessions() {
    resources::Signals signals{.pool_memory_bytes = 4 * gib,
                               .memory_pressure_some = 1.0,
                               .cpu_pressure_some = 5.0,
                               .free_disk_bytes = 100 * gib,
                               .memory_events = resources::MemoryEvents{},
                               .now_ms = 0};
    for (int i = 0; i < 16; ++i)
        signals.sessions.push_back(resources::SessionSignals{.memory_bytes = (i + 1) * 100'000'000ull,
                                                             .cpu_percent = 10.0 * i,
                                                             .processes = 40,
                                                             .written_bytes = 1'000'000ull * i,
                                                             .sid = fmt::format("session-{:02}", i),
                                                             .top_process = "/usr/bin/node",
                                                             .slowed = false});
    return signals;
}

class SameSignals final : public resources::Enforcer {
public:
    explicit SameSignals(resources::Signals signals) : signals_{std::move(signals)} {}
    resources::Signals signals() override {
        signals_.now_ms += 2'000;
        return signals_;
    }

private:
    resources::Signals signals_;
};

class QuietHost final : public runner::Host {
public:
    std::optional<std::string> key_of(const std::string&) override { return std::nullopt; }
    bool mark(const std::string&, const std::string&) override { return false; }
    boost::asio::awaitable<void> close(std::string, resources::LimitEvent, runner::NextKind) override { co_return; }
    boost::asio::awaitable<std::expected<runner::Restarted, std::string>> restart(std::string, std::string) override {
        co_return std::unexpected(std::string{"not here"});
    }
    void hold(const std::string&, bool) override {}
    void park(const std::string&) override {}
    void stopped_again(const std::string&) override {}
    void admission(bool) override {}
};

resources::GovernorLimits limits() { return resources::GovernorLimits::for_mode(resources::Mode::personal, 16 * gib, 8); }
resources::Capabilities watching() {
    return resources::Capabilities::uniform(resources::State{resources::State::Kind::monitored});
}

void BM_RunnerRoundOverSixteenSessions(benchmark::State& state) {
    corvane::rt::Runtime runtime{corvane::rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "bench"}};
    SameSignals enforcer{sixteen_sessions()};
    QuietHost host;
    // The quiet host restarts itself: the state's restart is never asked.
    runner::ResourcesState resources_state{runner::Wiring::load_with(limits(), watching(), std::nullopt, false),
                                           runner::Restart{}};
    for (auto _ : state) {
        auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()),
                                          runner::step(host, 1'700'000'000, resources_state, enforcer, runtime),
                                          boost::asio::use_future);
        done.get();
    }
}

void BM_BareDecideOverTheSameSignals(benchmark::State& state) {
    auto signals = sixteen_sessions();
    const auto held = limits();
    const auto view = watching();
    resources::governor::GovernorState governor;
    for (auto _ : state) {
        signals.now_ms += 2'000;
        benchmark::DoNotOptimize(resources::governor::decide(governor, signals, held, view));
    }
}

}  // namespace

BENCHMARK(BM_RunnerRoundOverSixteenSessions);
BENCHMARK(BM_BareDecideOverTheSameSignals);
BENCHMARK_MAIN();
