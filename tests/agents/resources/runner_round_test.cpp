// The runner's state and its rounds, driven by hand over a scripted
// enforcer and a recording host.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "agents/resources/runner/runner.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::resources::runner {
namespace {

// Binary gigabyte, while the log texts count decimal megabytes and drop the remainder:
// 11'166'875'648 bytes is printed as 11166 MB.
constexpr std::uint64_t gib = 1'073'741'824;

using Calls = std::vector<std::string>;

// Answers signals from a queue and records what the round asks of it.
class ScriptedEnforcer final : public Enforcer {
public:
    // Keeps a reference, so the Calls vector must outlive the enforcer. RecordingHost is given the
    // same vector, which lets a test compare the order of enforcer and host calls in one list.
    explicit ScriptedEnforcer(Calls& calls) : calls_{calls} {}
    // An empty queue yields a default Signals rather than an error, so a sample beyond the
    // scripted ones carries no scripted measurements. Sampling is not added to the call list; it
    // shows in the queue getting shorter.
    Signals signals() override {
        std::lock_guard lock{mutex_};
        if (rounds.empty()) return Signals{};
        auto next = std::move(rounds.front());
        rounds.pop_front();
        return next;
    }
    std::expected<void, std::string> apply(const PoolTargets& targets) override {
        add(fmt::format("apply {}", targets.target_bytes));
        return {};
    }
    // The call is recorded before the refusal is decided, so a refused throttle still appears in
    // the list. A change without a target is written as "pool".
    std::expected<void, std::string> throttle(const Throttle& change) override {
        add(fmt::format("throttle {}", change.target.value_or("pool")));
        if (refuse_throttles) return std::unexpected(std::string{"weights are not delegated"});
        return {};
    }
    std::expected<void, std::string> trip(std::string_view sid) override {
        add(fmt::format("trip {}", sid));
        return {};
    }
    std::deque<Signals> rounds;
    bool refuse_throttles = false;

private:
    // Takes the same mutex as signals(). It is not recursive, so this must not be called with the
    // lock already held.
    void add(std::string call) {
        std::lock_guard lock{mutex_};
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    Calls& calls_;
};

class RecordingHost final : public Host {
public:
    explicit RecordingHost(Calls& calls) : calls_{calls} {}
    // An unknown sid gives nullopt, which is how a test presents a session that the host no longer
    // holds. Lookups are left out of the call list.
    std::optional<std::string> key_of(const std::string& sid) override {
        const auto found = keys.find(sid);
        if (found == keys.end()) return std::nullopt;
        return found->second;
    }
    bool mark(const std::string& sid, const std::string& text) override {
        calls_.push_back(fmt::format("mark {} ({})", sid, text));
        return true;
    }
    boost::asio::awaitable<void> close(std::string sid, LimitEvent, NextKind next) override {
        calls_.push_back(fmt::format("close {} {}", sid, word(next)));
        // The co_return is what makes this body a coroutine; without it the function would have to
        // build and return an awaitable itself.
        co_return;
    }
    boost::asio::awaitable<std::expected<Restarted, std::string>> restart(std::string sid, std::string) override {
        calls_.push_back(fmt::format("restart {}", sid));
        // The new session is "s2" whatever was restarted, so a test that follows a restart must
        // map "s2" to the same key as the first session.
        co_return Restarted{.new_sid = "s2", .prompted = true};
    }
    void hold(const std::string& key, bool on) override { calls_.push_back(fmt::format("hold {} {}", key, on)); }
    void park(const std::string& key) override { calls_.push_back("park " + key); }
    void stopped_again(const std::string& key) override { calls_.push_back("stopped_again " + key); }
    void admission(bool open) override { calls_.push_back(fmt::format("admission {}", open)); }
    std::map<std::string, std::string> keys;

private:
    Calls& calls_;
};

class RunnerRound : public ::testing::Test {
protected:
    // The capture is held by reference and is not rebuilt with the fixture, so lines from before
    // the test are dropped here.
    void SetUp() override { logs.clear(); }
    // Queues one sample, then runs one step on it; the sample has to be in place first or
    // signals() would answer with an empty one. State is kept between calls, so successive rounds
    // build on each other. The now argument is separate from Signals::now_ms, and a test that
    // cares about time sets both.
    void round(Signals signals, std::uint64_t now = 1'700'000'000) {
        enforcer.rounds.push_back(std::move(signals));
        support::run_task(runtime, step(host, now, state, enforcer, runtime));
    }
    // Taking the lines also empties the capture, so each call returns what was logged since the
    // previous one. Messages without the "resources: " prefix are dropped.
    [[nodiscard]] std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (auto& line : logs.take())
            if (line.message.starts_with("resources: ")) out.push_back(std::move(line.message));
        return out;
    }
    // The explicit Wiring& return type keeps the lambda from returning a copy, so tests read and
    // edit the held state itself. The reference is used after with() has returned, so use it
    // between rounds, not during one.
    Wiring& wiring() {
        return state.with([](Wiring& held) -> Wiring& { return held; });
    }

    support::LogCapture& logs = support::LogCapture::install();
    support::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"}};
    // Declared before the enforcer and the host because both bind a reference to it on
    // construction, and destroyed after them. The temporary directory likewise precedes the state,
    // whose path is built from it.
    Calls calls;
    ScriptedEnforcer enforcer{calls};
    RecordingHost host{calls};
    // The recording host restarts itself: the state's restart is never asked.
    ResourcesState state{Wiring::load_with(GovernorLimits::for_mode(Mode::personal, 16 * gib, 8),
                                           Capabilities::uniform(State{State::Kind::monitored}),
                                           dir / "agents/resources_state.json", false),
                         Restart{}};
};

TEST_F(RunnerRound, NothingWatchedSamplesNothing) {
    wiring().capabilities = Capabilities::uniform(State{State::Kind::off});
    round(Signals{.memory_pressure_some = 50.0});
    // The sample still being queued proves that signals() was not called. The same pressure of 50
    // closes admission in the next test, so the empty call list comes from the controls being off.
    EXPECT_EQ(enforcer.rounds.size(), 1u);
    EXPECT_TRUE(calls.empty());
}

TEST_F(RunnerRound, AdmissionTargetAndThrottlesAreCarriedOutAndLogged) {
    round(Signals{.memory_pressure_some = 50.0, .now_ms = 0});
    // A second sample with the same pressure two seconds later adds neither a call nor a log line:
    // the change is reported once, not once per round.
    round(Signals{.memory_pressure_some = 50.0, .now_ms = 2'000});
    EXPECT_EQ(calls, (Calls{"admission false"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"resources: admission closed (memory_pressure)"}));
    EXPECT_FALSE(wiring().admission.open);
    EXPECT_EQ(wiring().admission.reason, 0);

    calls.clear();
    wiring().limits = GovernorLimits::for_mode(Mode::dedicated, 16 * gib, 8);
    // Drops what the earlier rounds left in the governor, so the next round is judged afresh under
    // the new limits and closes admission again.
    wiring().governor = {};
    enforcer.refuse_throttles = true;
    Signals hot{.pool_memory_bytes = 11'166'875'648, .memory_pressure_some = 15.0, .cpu_pressure_some = 80.0,
                .now_ms = 4'000};
    round(hot);
    // The throttle is listed although it was refused. The refusal shows up in the log instead,
    // where the weight line ends with the enforcer's own error text.
    EXPECT_EQ(calls, (Calls{"admission false", "apply 11166875648", "throttle pool"}));
    // Below the dedicated memory limit; the cpu closes admission.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "resources: admission closed (cpu_pressure)",
                           "resources: pool memory target 11166 MB",
                           "resources: pool cpu weight 25 not applied (weights are not delegated)",
                       }));
}

TEST_F(RunnerRound, ObservedControlsAreOnlyLogged) {
    wiring().capabilities = Capabilities::uniform(State{State::Kind::observe});
    // Both values are exact halves and show rounding to the even neighbour in the text: 45.5
    // becomes 46, while 12.5 becomes 12.
    round(Signals{.memory_pressure_some = 12.5, .cpu_pressure_some = 45.5});
    EXPECT_TRUE(calls.empty());
    const auto logged = lines();
    // Counts this one line instead of comparing the whole list, so other observed controls may log
    // lines of their own.
    EXPECT_EQ(std::ranges::count(logged, std::string{"resources: observed, not acted on: admission would close "
                                                     "(memory_pressure, cpu 46, memory 12)"}),
              1);
    EXPECT_TRUE(wiring().admission.open);
}

TEST_F(RunnerRound, MeasurementTexts) {
    // Covers the unit conversions: 5'600'000'000 bytes gives 5600 MB, 1234 hundredths give 12.34%,
    // and 12'999 ms is cut to 12s, not rounded to 13. Fields left unset are printed as "-".
    const LimitEvent memory{.cause = TripCause{.condition = "pool_ceiling",
                                               .pool_memory_bytes = 5'600'000'000,
                                               .table_ceiling_bytes = 5'800'000'000,
                                               .memory_pressure_full_centi = 1234,
                                               .full_for_ms = 12'999},
                            .sid = "s",
                            .measured = 5'600'000'000,
                            .limit = 5'800'000'000,
                            .control = Control::memory};
    EXPECT_EQ(measured(memory),
              "memory 5600 MB of 5800 MB (condition=pool_ceiling pool=5600MB with_cache=- ceiling=5800MB cap=- "
              "outside_full=12.34% pool_full=- full_for=12s max_rise=- oom_rise=- oom_kill_rise=- high_rise=-)");
    // Condition words reach the log verbatim only in a narrow form; others become "other". The
    // samples include a capital letter, a digit, a space and a run of 33 lower-case letters, where
    // the length alone is the reason.
    for (const char* odd : {"Oom", "oom2", "o m", "", "abcdefghijklmnopqrstuvwxyzabcdefg"}) {
        SCOPED_TRACE(odd);
        EXPECT_TRUE(cause_words(TripCause{.condition = odd}).starts_with("condition=other "));
    }
    // With no cause given, the text ends after the limit and has no parentheses. Process counts
    // are printed as they are, without a unit.
    EXPECT_EQ(measured(LimitEvent{.sid = "s", .measured = 4100, .limit = 4096, .control = Control::processes}),
              "processes 4100 of 4096");
    // A missing reading is "-", distinct from a measured one that rounds to zero, as 0.5 does
    // here.
    EXPECT_EQ(pressure_numbers(std::nullopt, 0.5), "cpu -, memory 0");
}

// Builds a sample with one session at 5000 processes, above the limit of 4096 seen in the expected
// texts, so one round is enough to stop it.
Signals processes(std::string sid, std::uint64_t now_ms) {
    Signals signals{.sessions = {SessionSignals{.sid = std::move(sid)}}, .now_ms = now_ms};
    signals.sessions[0].processes = 5000;
    return signals;
}

TEST_F(RunnerRound, AFirstStopRestartsOnceAndASecondStopsAgain) {
    // Both sessions share one key, because recovery is tracked by key: the stop of "s2" must be
    // recognised as the second one for agent:7.
    host.keys = {{"s1", "agent:7"}, {"s2", "agent:7"}};
    round(processes("s1", 0), 1000);
    // The order matters as well as the calls: the session is marked and its key held before the
    // trip, and the restart follows the close.
    EXPECT_EQ(calls, (Calls{"mark s1 (stopped to protect this computer: processes 5000 of 4096)", "hold agent:7 true",
                            "trip s1", "close s1 restart", "restart s1"}));
    // The recovery still names "s1", the session that was stopped, not the new "s2". It is kept
    // both in memory and in the saved history, and the two must agree.
    EXPECT_EQ(wiring().recoveries.at("agent:7"), (Recovery{.sid = "s1", .restarted = true}));
    EXPECT_TRUE(wiring().history.recovering.contains("agent:7"));

    calls.clear();
    // Discards the first round's lines so that the checks below see the second round alone.
    static_cast<void>(lines());
    // Both clocks move on by the same 12 seconds: now_ms from 0 to 12'000 and now from 1000 to
    // 1012.
    round(processes("s2", 12'000), 1012);
    // No restart this time. The hold is released after the close, and no park call appears because
    // the state was loaded with parking off.
    EXPECT_EQ(calls, (Calls{"mark s2 (stopped to protect this computer: processes 5000 of 4096)", "trip s2",
                            "close s2 stopped", "hold agent:7 false", "stopped_again agent:7"}));
    EXPECT_TRUE(wiring().recoveries.empty());
    EXPECT_TRUE(wiring().history.recovering.empty());
    const auto logged = lines();
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged.back().starts_with("resources: agent:7 stopped again (processes 5000 of 4096 (condition=processes"));
    EXPECT_TRUE(logged.back().ends_with("); parking is off, so it is not parked"));
    // Both trips are on disk.
    EXPECT_EQ(recovery_rules::History::load(dir / "agents/resources_state.json").trips.size(), 2u);
}

TEST_F(RunnerRound, AStopOfASessionNoLongerHereIsCountedAsAnOrphan) {
    round(processes("gone", 0));
    // The host has no key for this sid, so there is no mark, hold, close or restart. The enforcer
    // is still told to trip it, and the stop is counted and logged.
    EXPECT_EQ(calls, (Calls{"trip gone"}));
    EXPECT_EQ(wiring().orphans, 1u);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "resources: stopped gone, which holds no session here: processes 5000 of 4096 "
                           "(condition=processes pool=- with_cache=- ceiling=11166MB cap=11166MB outside_full=- "
                           "pool_full=- full_for=- max_rise=- oom_rise=- oom_kill_rise=- high_rise=-)"}));
}

// --- The state on its own ---

TEST(RunnerState, LoadingLiftsSavedParksAndEndsRecoveries) {
    auto& logs = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "agents/resources_state.json";
    recovery_rules::History saved;
    saved.recovering["agent:3"] = 10;
    saved.quarantined["agent:9"] = {.at = 5};
    saved.quarantined["agent:10"] = {.at = 6};
    ASSERT_TRUE(saved.save(path));
    // Cleared after saving, so the comparison below covers what loading logs.
    logs.clear();
    auto wiring = Wiring::load_with({}, {}, path, false);
    EXPECT_TRUE(wiring.history.quarantined.empty());
    EXPECT_TRUE(wiring.history.recovering.empty());
    // The file is rewritten too, not just the loaded copy, so a later load finds no park or
    // recovery left over.
    EXPECT_EQ(recovery_rules::History::load(path), recovery_rules::History{});
    // agent:10 comes before agent:9 although it was added later: keys are ordered as text, and '1'
    // sorts before '9'. The ended recovery of agent:3 leaves no line.
    EXPECT_EQ(logs.take_messages(), (std::vector<std::string>{
                                        "resources: parking is off \u2014 lifted the saved park for agent:10",
                                        "resources: parking is off \u2014 lifted the saved park for agent:9",
                                    }));
}

TEST(RunnerState, StartChecksParksAndRecoveries) {
    support::TempDir dir;
    // Parking is on here, so the parks added below stay in force.
    auto wiring = Wiring::load_with({}, {}, dir / "agents/resources_state.json", true);
    wiring.history.quarantined["agent:+4"] = {.at = 50, .control = Control::processes, .measured = 9, .limit = 8};
    wiring.history.quarantined["agent:-3"] = {.at = 50};
    wiring.history.quarantined["session:x"] = {.at = 50};
    wiring.history.trips.push_back({.key = "agent:+4", .at = 50, .cause = TripCause{.condition = "fork_bomb"}});
    // "agent:+4" parses as 4, while "agent:-3" and "session:x" name no agent number and are left
    // out of this list and of parks().
    EXPECT_EQ(wiring.quarantined_agents(), (std::vector<std::uint64_t>{4}));
    ASSERT_EQ(wiring.parks().size(), 1u);
    EXPECT_EQ(wiring.parks()[0], (ParkSnapshot{.agent = 4, .since = 50, .control = Control::processes, .measured = 9,
                                               .limit = 8, .condition = std::nullopt}));
    EXPECT_EQ(wiring.may_start("agent:+4", true).refusal, "resource_limit");
    // The caller must give the time at which the park began. 51 does not match 50, so the park
    // stays and the next call can still clear it.
    EXPECT_FALSE(wiring.clear_park("agent:+4", 51));
    EXPECT_TRUE(wiring.clear_park("agent:+4", 50));

    wiring.history.recovering["agent:5"] = 60;
    wiring.recoveries["agent:5"] = Recovery{.sid = "s1"};
    // With true as the second argument the recovery stays open; with false, as below, the start
    // ends it and removes it from memory, history and the saved file.
    EXPECT_FALSE(wiring.may_start("agent:5", true).ended_recovery);
    EXPECT_TRUE(wiring.history.recovering.contains("agent:5"));
    EXPECT_TRUE(wiring.may_start("agent:5", false).ended_recovery);
    EXPECT_TRUE(wiring.recoveries.empty());
    EXPECT_FALSE(recovery_rules::History::load(dir / "agents/resources_state.json").recovering.contains("agent:5"));
    // The recovery has already ended, so there is none left to update and the result is false.
    EXPECT_FALSE(wiring.restarted("agent:5", false));
}

TEST(RunnerState, AgentKeys) {
    // The rest of the key must be all digits after at most one '+', and must fit in 64 bits: the
    // 21-digit number is refused because the largest value has 20 digits.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"agent:42", 42}, {"agent:+42", 42}, {"agent:", std::nullopt}, {"agent:+", std::nullopt},
        {"agent:-3", std::nullopt}, {"agent:4x", std::nullopt}, {"agent:123456789012345678901", std::nullopt},
        {"agent:++1", std::nullopt}, {"session:7", std::nullopt},
    };
    for (const auto& [key, agent] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(agent_of(key), agent);
    }
}

}  // namespace
}  // namespace corvane::agents::resources::runner
