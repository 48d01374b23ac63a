// The pure rules of resource protection: the mode's limits, the governor's
// decision, the recovery rules and their texts, and the two files.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents/resources/governor/governor.h"
#include "agents/resources/limits.h"
#include "agents/resources/recovery_rules/recovery_rules.h"
#include "agents/resources/model/settings/settings.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::resources {
namespace {

constexpr std::uint64_t gib = 1'073'741'824;

// The reserve is the larger of a share of memory and a fixed minimum: 35 percent or 4 GiB for
// personal, 20 percent or 3 GiB for dedicated. The share divides by 100 first: 17,179,869,184 /
// 100 = 171,798,691, times 35 is 6,012,954,185. The ceiling is the remaining memory, and the
// target floor is half of that, rounded down.
TEST(GovernorLimits, WorkedValues) {
    struct Case {
        const char* name;
        Mode mode;
        std::uint64_t ram;
        std::uint32_t cpus;
        std::optional<std::uint64_t> cap;
        std::uint64_t reserve, ceiling, floor, slots, agent_cpus, session_processes;
    };
    // Both 16 GiB rows share one enforced cap, since it follows the personal reserve in either
    // mode. With 4 GiB the personal reserve would leave nothing, yet the ceiling stays at 1 GiB
    // while the cap is absent. With no memory reported, ceiling and floor are 0, but start slots
    // and agent CPUs keep their minimums of 2 and 1.
    const Case cases[] = {
        {"16 GiB personal", Mode::personal, 16 * gib, 8, 11'166'875'648, 6'012'954'185, 11'166'914'999,
         5'583'457'499, 2, 6, 4096},
        {"16 GiB dedicated", Mode::dedicated, 16 * gib, 8, 11'166'875'648, 3'435'973'820, 13'743'895'364,
         6'871'947'682, 2, 7, 8192},
        {"8 GiB personal", Mode::personal, 8 * gib, 4, 4 * gib, 4 * gib, 4 * gib, 2 * gib, 2, 3, 4096},
        {"4 GiB personal", Mode::personal, 4 * gib, 1, std::nullopt, 4 * gib, gib, gib / 2, 2, 1, 4096},
        {"1 CPU dedicated", Mode::dedicated, 4 * gib, 1, std::nullopt, 3 * gib, gib, gib / 2, 2, 1, 8192},
        {"no memory", Mode::personal, 0, 1, std::nullopt, 4 * gib, 0, 0, 2, 1, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto limits = GovernorLimits::for_mode(c.mode, c.ram, c.cpus);
        EXPECT_EQ(limits.enforced_cap_bytes, c.cap);
        EXPECT_EQ(limits.ceiling_reserve_bytes, c.reserve);
        EXPECT_EQ(limits.table_ceiling_bytes, c.ceiling);
        EXPECT_EQ(limits.target_floor_bytes, c.floor);
        EXPECT_EQ(limits.start_slots, c.slots);
        EXPECT_EQ(limits.agent_cpus, c.agent_cpus);
        EXPECT_EQ(limits.session_process_limit, c.session_processes);
        // The pool's process limit is tied to the session's, so two sessions at their own limit
        // fill it.
        EXPECT_EQ(limits.pool_process_limit, 2 * c.session_processes);
    }
    // Start slots go from 2 at 8 CPUs to 3 at 9 and 6 at 12, and 16 CPUs still give 6. Dedicated
    // mode leaves one CPU out of the agents' share, hence 15 of 16.
    const auto big = GovernorLimits::for_mode(Mode::dedicated, 64 * gib, 16);
    EXPECT_EQ(big.start_slots, 6u);
    EXPECT_EQ(big.agent_cpus, 15u);
    EXPECT_EQ(big.table_ceiling_bytes, 54'975'581'396u);
    EXPECT_EQ(GovernorLimits::for_mode(Mode::dedicated, 64 * gib, 9).start_slots, 3u);
    EXPECT_EQ(GovernorLimits::for_mode(Mode::dedicated, 64 * gib, 12).start_slots, 6u);
}

// --- The governor ---

using governor::Admission;
using governor::Decision;
using governor::GovernorState;
using governor::Observed;

// With every control monitored the governor's decisions are carried out: they close admission,
// throttle and stop. Tests that need a weaker state overwrite single entries of the view.
Capabilities acting() { return Capabilities::uniform(State{State::Kind::monitored}); }

// Measurements left unset count as unknown, not as zero, so a test sets only the signals its rule
// should react to.
SessionSignals session(std::string sid, std::optional<std::uint64_t> memory = std::nullopt) {
    return SessionSignals{.memory_bytes = memory, .sid = std::move(sid)};
}

// The state carries over from round to round within a test, and that is how growth, waiting times
// and earlier stops are known. Rounds must therefore be given in order of now_ms. These limits
// have a ceiling of 11,166,914,999 bytes and a floor of 5,583,457,499.
struct Governor : ::testing::Test {
    GovernorLimits limits = GovernorLimits::for_mode(Mode::personal, 16 * gib, 8);
    Capabilities view = acting();
    GovernorState state;
    Decision round(Signals signals) { return governor::decide(state, signals, limits, view); }
};

// Missing signals must never count as low or high ones: admission stays open, and no pool target
// is stored that a later round would take for an earlier decision.
TEST_F(Governor, NothingMeasuredDecidesNothing) {
    const auto decision = round(Signals{});
    EXPECT_TRUE(decision.admission_open);
    EXPECT_FALSE(decision.admission_changed);
    EXPECT_FALSE(decision.apply);
    EXPECT_FALSE(decision.trip);
    EXPECT_TRUE(decision.throttles.empty());
    EXPECT_TRUE(decision.observed.empty());
    EXPECT_FALSE(state.pool_target);
}

TEST_F(Governor, PoolMemoryClosesAndThirtySecondsOfCalmReopen) {
    const auto target = static_cast<double>(limits.table_ceiling_bytes);
    // Rounded up so that the value is not a fraction of a byte under the threshold: 0.85 of the
    // ceiling is 9,491,877,749.15, so 9,491,877,750 is the first whole number that closes.
    const auto closing = static_cast<std::uint64_t>(std::ceil(0.85 * target));
    auto closed = round(Signals{.pool_memory_bytes = closing, .now_ms = 0});
    EXPECT_TRUE(closed.admission_changed);
    EXPECT_FALSE(closed.admission_open);
    EXPECT_EQ(closed.admission_reason, Admission::pool_memory);
    // Calm from the round at 2 s; open in the round that completes 30 s.
    for (std::uint64_t now = 2'000; now < 32'000; now += 2'000) {
        SCOPED_TRACE(now);
        const auto calm = round(Signals{.pool_memory_bytes = 0, .now_ms = now});
        EXPECT_FALSE(calm.admission_open);
        EXPECT_FALSE(calm.admission_changed);
    }
    // The calm began at 2,000 and not at the closure at 0, so 30 s are complete at 32,000. The
    // loop's last round, at 30,000, is still 2 s short.
    const auto reopened = round(Signals{.pool_memory_bytes = 0, .now_ms = 32'000});
    EXPECT_TRUE(reopened.admission_open);
    EXPECT_TRUE(reopened.admission_changed);
    EXPECT_FALSE(reopened.admission_reason);
}

TEST_F(Governor, AnObservedClosureIsRecordedOnceAndPublishesOpen) {
    // In the observe state the governor reports what it would have done and leaves the published
    // admission alone.
    view.states[{Control::memory, Level::pool}] = State{State::Kind::observe};
    for (std::uint64_t now : {0u, 2'000u}) {
        const auto decision = round(Signals{.memory_pressure_some = 45.0, .now_ms = now});
        EXPECT_TRUE(decision.admission_open);
        EXPECT_FALSE(decision.admission_changed);
        // The closure goes on in the second round, so it is no longer news. Without that memory it
        // would be recorded again in each round under pressure.
        const std::size_t expected = now == 0 ? 1 : 0;
        ASSERT_EQ(decision.observed.size(), expected);
        if (expected) { EXPECT_EQ(std::get<Admission>(decision.observed[0].what), Admission::memory_pressure); }
    }
}

TEST_F(Governor, PoolTargetShrinksUnderPressureAndGrowsBackInSteps) {
    // Low pressure at the ceiling changes nothing.
    EXPECT_FALSE(round(Signals{.memory_pressure_some = 0.0, .now_ms = 0}).apply);
    EXPECT_FALSE(state.pool_target);
    // The target drops to what the pool uses now: 6 GiB is 6,442,450,944 bytes, which is above the
    // floor and so is taken as it is.
    const auto shrunk = round(Signals{.pool_memory_bytes = 6 * gib, .memory_pressure_some = 6.0, .now_ms = 2'000});
    ASSERT_TRUE(shrunk.apply);
    EXPECT_EQ(shrunk.apply->target_bytes, 6 * gib);
    EXPECT_EQ(shrunk.apply->io_weight, 100);
    EXPECT_EQ(shrunk.apply->pool_process_limit, 8192u);
    // Below the floor it stops at the floor, but not within 10 s.
    EXPECT_FALSE(round(Signals{.pool_memory_bytes = gib, .memory_pressure_some = 6.0, .now_ms = 10'000}).apply);
    // This is 10 s after the shrink at 2,000; the round at 10,000 came after only 8 s. The pool
    // uses 1 GiB, but the target stops at the floor.
    const auto floor = round(Signals{.pool_memory_bytes = gib, .memory_pressure_some = 6.0, .now_ms = 12'000});
    ASSERT_TRUE(floor.apply);
    EXPECT_EQ(floor.apply->target_bytes, limits.target_floor_bytes);
    // One step of growth is a tenth of the ceiling, not of the current target: 5,583,457,499 +
    // 1,116,691,499 = 6,700,148,998.
    const auto grown = round(Signals{.memory_pressure_some = 1.0, .now_ms = 22'000});
    ASSERT_TRUE(grown.apply);
    EXPECT_EQ(grown.apply->target_bytes,
              limits.target_floor_bytes + static_cast<std::uint64_t>(limits.table_ceiling_bytes * 0.1));
}

TEST_F(Governor, CpuPressureThrottlesThePoolAndTheHeaviestThenReleases) {
    // "b" and "c" tie at 90 percent, and the later one in the list is chosen.
    Signals hot{.cpu_pressure_some = 50.0, .sessions = {session("a"), session("b"), session("c")}, .now_ms = 0};
    hot.sessions[0].cpu_percent = 80;
    hot.sessions[1].cpu_percent = 90;
    hot.sessions[2].cpu_percent = 90;
    const auto first = round(hot);
    ASSERT_EQ(first.throttles.size(), 2u);
    // A throttle without a target means the whole pool, and it comes before the one for a session.
    // The I/O weight stays unset because only CPU pressure was high.
    EXPECT_EQ(first.throttles[0], (Throttle{.target = std::nullopt, .cpu_weight = 25, .io_weight = std::nullopt}));
    EXPECT_EQ(first.throttles[1], (Throttle{.target = "c", .cpu_weight = 25, .io_weight = std::nullopt}));
    Signals calm{.cpu_pressure_some = 1.0, .sessions = {session("a")}, .now_ms = 59'000};
    EXPECT_TRUE(round(calm).throttles.empty());
    // The 60 s run from the throttle at 0, not from the first calm round: that came at 59,000,
    // only one second earlier.
    calm.now_ms = 60'000;
    // "c" ended: only the pool is given back its weight.
    const auto released = round(calm);
    ASSERT_EQ(released.throttles.size(), 1u);
    EXPECT_EQ(released.throttles[0].cpu_weight, limits.pool_cpu_weight);
    EXPECT_FALSE(released.throttles[0].target);
}

TEST_F(Governor, ChoosesWhomToStop) {
    // Equal growth: the larger memory goes.
    limits.enforced_cap_bytes.reset();
    // This round only supplies the baseline. Growth needs two samples, and between them both
    // sessions gain 1 GiB, so the tie is settled by size: 3 GiB against 2 GiB.
    round(Signals{.sessions = {session("a", gib), session("b", 2 * gib)}, .now_ms = 0});
    const auto full = round(Signals{.pool_memory_bytes = limits.table_ceiling_bytes,
                                    .sessions = {session("a", 2 * gib), session("b", 3 * gib)},
                                    .now_ms = 2'000});
    ASSERT_TRUE(full.trip);
    EXPECT_EQ(full.trip->sid, "b");
    EXPECT_EQ(full.trip->cause->condition, "pool_ceiling");
    EXPECT_EQ(full.trip->limit, limits.table_ceiling_bytes);
    // An oom alarm within 120 s of that stop, "b" still sampled, stops no other.
    round(Signals{.memory_events = MemoryEvents{}, .sessions = {session("a", gib), session("b", gib)}, .now_ms = 20'000});
    // The round before set the event counters' baseline at zero, so oom_kill = 1 is a rise of one.
    // "a" has just grown by 4 GiB and would be the obvious choice, but only 20 s have passed since
    // "b" was stopped.
    const auto alarm = round(Signals{.memory_events = MemoryEvents{.oom_kill = 1},
                                     .sessions = {session("a", 5 * gib), session("b", gib)},
                                     .now_ms = 22'000});
    EXPECT_FALSE(alarm.trip);
}

TEST_F(Governor, DiskStopsTheWriterOfMoreThanHalfOnlyBelowTwoGiB) {
    // The written bytes are running totals, not amounts per round, so the first call in a sequence
    // sets the point from which growth is counted.
    const auto writes = [](std::uint64_t a, std::uint64_t b, std::uint64_t now, std::uint64_t free) {
        Signals signals{.free_disk_bytes = free, .sessions = {session("a"), session("b")}, .now_ms = now};
        signals.sessions[0].written_bytes = a;
        signals.sessions[1].written_bytes = b;
        return signals;
    };
    round(writes(0, 0, 0, 2 * gib));
    EXPECT_FALSE(round(writes(0, 100, 2'000, 2 * gib)).trip);  // exactly 2 GiB is not low
    // One byte below 2 GiB is enough to act. The measured amount is 200, everything "b" wrote
    // since the baseline, and not just the 100 added since the previous round.
    const auto stop = round(writes(0, 200, 4'000, 2 * gib - 1));
    ASSERT_TRUE(stop.trip);
    EXPECT_EQ(stop.trip->sid, "b");
    EXPECT_EQ(stop.trip->control, Control::disk_space);
    EXPECT_EQ(stop.trip->measured, 200u);

    // A fresh state is needed because the shared one already holds a stop and older samples. Here
    // each session wrote 50 of 100 bytes, exactly half, and the rule asks for more than half.
    GovernorState halves;
    static_cast<void>(governor::decide(halves, writes(0, 0, 0, gib), limits, view));
    EXPECT_FALSE(governor::decide(halves, writes(50, 50, 2'000, gib), limits, view).trip);
}

TEST_F(Governor, AStopOnAControlThatIsOffIsDroppedAndTriedAgain) {
    // The personal session limit is 4096 processes, so 5000 would lead to a stop if the control
    // were on.
    view.states[{Control::processes, Level::session}] = State{State::Kind::off};
    Signals many{.sessions = {session("a")}, .now_ms = 0};
    many.sessions[0].processes = 5000;
    EXPECT_FALSE(round(many).trip);
    // A dropped stop must leave no time behind. If it did, the state would claim a stop that never
    // happened, and later rounds could hold back because of it.
    EXPECT_FALSE(state.last_trip_at);
    view.states[{Control::processes, Level::session}] = State{State::Kind::observe};
    many.now_ms = 2'000;
    // The same excess is picked up again as soon as the control is observed. It is then reported
    // as a LimitEvent, still without stopping the session.
    const auto observed = round(many);
    EXPECT_FALSE(observed.trip);
    ASSERT_EQ(observed.observed.size(), 1u);
    EXPECT_EQ(std::get<LimitEvent>(observed.observed[0].what).measured, 5000u);
}

// --- Recovery rules ---

using recovery_rules::History;

// Sample stop whose two sizes differ after rounding to one decimal, so the texts below show which
// number went where.
LimitEvent memory_trip(std::optional<std::string> command = std::nullopt) {
    return LimitEvent{.cause = std::nullopt,
                      .sid = "s1",
                      .command = std::move(command),
                      .measured = 5'230'000'000,
                      .limit = 4'000'000'000,
                      .control = Control::memory};
}

// Memory is shown in decimal gigabytes, 5,230,000,000 bytes being 5.2 GB, while processes are
// shown as plain counts. The control alone decides the format, so changing it without the numbers
// would print bytes as processes.
TEST(RecoveryRules, Texts) {
    EXPECT_EQ(recovery_rules::failed_reply(memory_trip()), "stopped to protect this computer: memory 5.2 GB of 4.0 GB");
    auto processes = memory_trip();
    processes.control = Control::processes;
    processes.measured = 4100;
    processes.limit = 4096;
    EXPECT_EQ(recovery_rules::failed_reply(processes), "stopped to protect this computer: processes 4100 of 4096");
    // The length is given because the command holds a NUL between its arguments, and a plain C
    // string would end there. The 44 bytes are 17 of path, the NUL, 25 of option and the literal's
    // own terminator. The prompt must name only `node`, without path or arguments.
    EXPECT_EQ(
        recovery_rules::recovery_prompt(memory_trip(std::string{"/opt/app/bin/node\0--max-old-space-size=4096", 44})),
        "My Corvane stopped your previous session to protect this computer: a `node` process in your session used "
        "**5.2 GB of memory**; agents here may use **4.0 GB together** and the computer was running out. Its "
        "processes were ended; nothing was re-run. Your conversation is loaded. Before continuing: work out why it "
        "used so much (for example unbounded output, a loop, a missing limit), then choose a safer approach \u2014 "
        "bound its memory, run it in smaller pieces, or ask for help. Do not run the same command again unchanged. "
        "If you cannot find a safe way, stop and say so.");
    // A blank command has no name to show, so the text falls back to "a process" instead of
    // printing empty backquotes.
    EXPECT_NE(recovery_rules::recovery_prompt(memory_trip("   ")).find(": a process in your session used"),
              std::string::npos);
}

// The text is cut at the first white space and only then at the last slash or backslash, which is
// why "my app.exe" comes out as "my". Unicode spaces separate words too. Characters outside the
// accepted set are dropped, here ü and $, and the result ends after 40 characters.
TEST(RecoveryRules, ExeNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/python3.12 -m pytest", "python3.12"},
        {"C:\\tools\\my app.exe", "my"},
        {"   ", ""},
        {"\u00a0/bin/sh\u2003-c", "sh"},
        {std::string(45, 'x'), std::string(40, 'x')},
        {"/bin/gr\u00fc$n", "grn"},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(recovery_rules::exe_name(text), name);
    }
}

TEST(RecoveryRules, FirstTripRestartsARepeatStopsAndTheHourCounts) {
    History history;
    const auto first = recovery_rules::next_with(history, "agent:7", memory_trip("/opt/app/bin/node"), 1000, false);
    ASSERT_TRUE(std::holds_alternative<recovery_rules::Restart>(first));
    // The restart is noted under the session's key, with its time. The second trip, 10 s later,
    // finds this note and leads to a stop.
    EXPECT_EQ(history.recovering.at("agent:7"), 1000u);
    EXPECT_EQ(history.trips.at(0).exe, "node");
    EXPECT_TRUE(std::holds_alternative<recovery_rules::Stop>(
        recovery_rules::next_with(history, "agent:7", memory_trip(), 1010, false)));
    // Stopping ends the recovery, so the note goes, but the trip itself is still recorded for
    // later decisions. Its executable is unset because that event had no command.
    EXPECT_TRUE(history.recovering.empty());
    EXPECT_EQ(history.trips.size(), 2u);
    EXPECT_FALSE(history.trips[1].exe);

    // Only the earlier trip is carried over, with no recovery under way, so the repeat is
    // recognised from the list of trips alone. The last argument turns the outcome from Stop into
    // Park, which also puts the key in quarantine at the time of this trip.
    History parked = History{.trips = {history.trips[0]}, .recovering = {}, .quarantined = {}};
    const auto park = recovery_rules::next_with(parked, "agent:7", memory_trip(), 1010, true);
    ASSERT_TRUE(std::holds_alternative<recovery_rules::Park>(park));
    EXPECT_EQ(std::get<recovery_rules::Park>(park).reason, "resource_limit");
    EXPECT_EQ(parked.quarantined.at("agent:7").at, 1010u);

    // After a program restart ended the turn, an hour is the window.
    for (const auto& [age, restarts] : {std::pair{3600u, true}, std::pair{3599u, false}}) {
        SCOPED_TRACE(age);
        // The old trip is at 1000. With the recovery ended by relaunched_with(), only its age
        // decides: at 4600 it is a full 3600 s old and no longer counts, at 4599 it still does.
        History after{.trips = {history.trips[0]}, .recovering = {{"agent:7", 1000}}, .quarantined = {}};
        EXPECT_TRUE(recovery_rules::relaunched_with(after, false));
        const auto outcome = recovery_rules::next_with(after, "agent:7", memory_trip(), 1000 + age, false);
        EXPECT_EQ(std::holds_alternative<recovery_rules::Restart>(outcome), restarts);
    }
}

TEST(RecoveryRules, KeepsTheNewest256Trips) {
    History history;
    // Fills the list to its limit, oldest first. One more trip must push out "session:0" at the
    // front, leaving 256 with the new one at the back.
    for (std::uint64_t i = 0; i < 256; ++i)
        history.trips.push_back({.key = "session:" + std::to_string(i), .at = 100 + i});
    static_cast<void>(recovery_rules::next_with(history, "agent:1", memory_trip(), 500, false));
    ASSERT_EQ(history.trips.size(), 256u);
    EXPECT_EQ(history.trips.front().key, "session:1");
    EXPECT_EQ(history.trips.back().key, "agent:1");
}

// --- The files ---

TEST(StateFile, GoldenBytesAndReadingBack) {
    History history;
    // The cause sets two of its members only. The rest must still appear in the file, as null.
    history.trips.push_back({.key = "agent:7",
                             .at = 1700000000,
                             .control = Control::memory,
                             .measured = 5,
                             .limit = 4,
                             .exe = "node",
                             .cause = TripCause{.condition = "oom", .pool_memory_bytes = 9}});
    // Leaves the executable and the cause unset to show that both are written as null and not left
    // out.
    history.trips.push_back({.key = "session:a", .at = 1, .control = Control::processes, .measured = 2, .limit = 3});
    history.recovering["agent:7"] = 1700000000;
    history.quarantined["agent:9"] = {.at = 5, .control = Control::disk_space, .measured = 6, .limit = 7};
    // The comparison is byte for byte, so member order, two-space indent and the missing final
    // newline are part of the format.
    const std::string golden = R"({
  "version": 1,
  "trips": [
    {
      "key": "agent:7",
      "at": 1700000000,
      "control": "memory",
      "measured": 5,
      "limit": 4,
      "exe": "node",
      "cause": {
        "condition": "oom",
        "pool_memory_bytes": 9,
        "pool_memory_current_bytes": null,
        "table_ceiling_bytes": null,
        "enforced_cap_bytes": null,
        "memory_pressure_full_centi": null,
        "pool_memory_pressure_full_centi": null,
        "full_for_ms": null,
        "max_rise": null,
        "oom_rise": null,
        "oom_kill_rise": null,
        "high_rise": null
      }
    },
    {
      "key": "session:a",
      "at": 1,
      "control": "processes",
      "measured": 2,
      "limit": 3,
      "exe": null,
      "cause": null
    }
  ],
  "recovering": {
    "agent:7": 1700000000
  },
  "quarantined": {
    "agent:9": {
      "at": 5,
      "control": "disk_space",
      "measured": 6,
      "limit": 7
    }
  }
})";
    EXPECT_EQ(recovery_rules::serialize(history), golden);
    // Reading back must turn null into unset members, or the two histories would not be equal.
    EXPECT_EQ(recovery_rules::parse(golden), history);
    // Empty lists and maps stay on one line, while the outer object is still spread over several.
    EXPECT_EQ(recovery_rules::serialize(History{}),
              "{\n  \"version\": 1,\n  \"trips\": [],\n  \"recovering\": {},\n  \"quarantined\": {}\n}");
    // Unknown members and another version are read and then left out.
    EXPECT_EQ(recovery_rules::parse(R"({"version":7,"extra":1,"trips":[{"key":"k","at":1,"control":"io","measured":1,"limit":2,"more":true}]})")
                  ->trips.at(0)
                  .control,
              Control::io);
}

TEST(StateFile, AnUnreadableFileIsForgottenWithAWarning) {
    auto& logs = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "agents/resources_state.json";
    logs.clear();
    // A missing file and an empty object are both normal starts: they give an empty history and no
    // warning.
    EXPECT_EQ(History::load(path), History{});
    support::write_file(path, "{}");
    EXPECT_EQ(History::load(path), History{});
    EXPECT_TRUE(logs.take_messages().empty());
    // In turn: no JSON at all, an unknown control, a negative time, a missing limit, and stray
    // text after a complete object. One bad record is enough to give up the whole file.
    const char* bad[] = {
        "not json",
        R"({"trips":[{"key":"k","at":1,"control":"gpu","measured":1,"limit":2}]})",
        R"({"trips":[{"key":"k","at":-1,"control":"io","measured":1,"limit":2}]})",
        R"({"trips":[{"key":"k","at":1,"control":"io","measured":1}]})",
        R"({"recovering":{}} x)",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        support::write_file(path, text);
        EXPECT_EQ(History::load(path), History{});
        // Taking the messages also empties the capture, so the count of one holds for this text
        // alone.
        const auto lines = logs.take_messages();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("agents: resources_state.json unreadable ("));
        EXPECT_TRUE(lines[0].ends_with("); trip history and quarantines forgotten"));
        // Loading must leave the unreadable file as it was, even though its content is not used.
        EXPECT_EQ(support::read_file(path), text);
    }
}

TEST(StateFile, RefusesWithTheStrictReadersWords) {
    struct Case {
        std::string_view text, error;
    };
    // Members that may be null are still checked when present: "exe" must be a string, and a
    // cause, even an empty object, must name its condition. A value of the wrong type is named in
    // the message as found, while a sequence is named only by its kind.
    const Case cases[] = {
        {R"({"trips":[{"at":1,"control":"io","measured":1,"limit":2}]})", "missing field `key`"},
        {R"({"trips":[{"key":"k","at":1,"control":"gpu","measured":1,"limit":2}]})",
         "unknown variant `gpu`, expected one of `memory`, `cpu`, `processes`, `io`, `disk_space`"},
        {R"({"trips":[{"key":"k","at":1,"measured":1,"limit":2}]})", "missing field `control`"},
        {R"({"trips":[{"key":"k","at":1,"control":"io","measured":1,"limit":2,"exe":3}]})",
         "invalid type: integer `3`, expected a string"},
        {R"({"trips":[{"key":"k","at":1,"control":"io","measured":1,"limit":2,"cause":{}}]})",
         "missing field `condition`"},
        {R"({"trips":[7]})", "invalid type: integer `7`, expected struct TripRecord"},
        {R"({"quarantined":{"k":{"at":1,"control":"cpu","measured":1}}})", "missing field `limit`"},
        {R"({"quarantined":{"k":{"at":1,"control":1,"measured":1,"limit":2}}})",
         "invalid type: integer `1`, expected a string"},
        {R"({"quarantined":{"k":[]}})", "invalid type: sequence, expected struct Quarantine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto history = recovery_rules::parse(c.text);
        // This has to stop the test: asking for the error of a result that holds a value is
        // undefined.
        ASSERT_FALSE(history);
        EXPECT_EQ(history.error(), c.error);
    }
}

TEST(SettingsFile, AnUnreadableFileIsNamedWithTheStrictReadersWords) {
    auto& logs = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "agents/resources.json";
    struct Case {
        std::string_view text, error;
    };
    // Modes are matched by exact case. With two choices the message joins them by "or", while the
    // longer list of controls in the state file reads "expected one of". A version has to fit an
    // unsigned 32-bit number, so -1 is refused rather than wrapped.
    const Case cases[] = {
        {R"({"mode":"Dedicated"})", "unknown variant `Dedicated`, expected `personal` or `dedicated`"},
        {R"({"mode":1})", "invalid type: integer `1`, expected a string"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"enforce":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"([])", "invalid type: sequence, expected struct Settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        support::write_file(path, c.text);
        // Cleared on each pass so that the comparison below sees the line of this load only.
        logs.clear();
        EXPECT_EQ(settings::Settings::load(path), settings::Settings{});
        const auto line = fmt::format("agents: resources.json unreadable ({}); using Personal Computer", c.error);
        EXPECT_EQ(logs.take_messages(), std::vector<std::string>{line});
    }
}

TEST(SettingsFile, ReadsLenientKeysStrictValuesAndWritesGoldenBytes) {
    auto& logs = support::LogCapture::install();
    support::TempDir dir;
    const auto path = dir / "agents/resources.json";
    logs.clear();
    // No file exists yet. That means defaults without a warning, unlike a file that is there but
    // cannot be read.
    EXPECT_EQ(settings::Settings::load(path), settings::Settings{});
    support::write_file(path, R"({"mode":"dedicated"})");
    // Keys that are absent take their defaults one by one, so a file with only a mode keeps
    // version 1 and protection on.
    EXPECT_EQ(settings::Settings::load(path), (settings::Settings{.version = 1, .mode = Mode::dedicated, .enforce = true}));
    EXPECT_TRUE(logs.take_messages().empty());
    // The mode is wrong only by its capital letter, yet the file is refused as a whole: the result
    // is the plain defaults, and nothing is picked from the other keys.
    support::write_file(path, R"({"mode":"Dedicated","enforce":false})");
    EXPECT_EQ(settings::Settings::load(path), settings::Settings{});
    const auto lines = logs.take_messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("; using Personal Computer"));

    // All three values differ from what a file without them would give, so a member lost in saving
    // or loading would show.
    const settings::Settings saved{.version = 3, .mode = Mode::dedicated, .enforce = false};
    ASSERT_TRUE(saved.save(path));
    EXPECT_EQ(support::read_file(path), "{\n  \"version\": 3,\n  \"mode\": \"dedicated\",\n  \"enforce\": false\n}");
    EXPECT_EQ(settings::Settings::load(path), saved);
}

// Protection is on only while neither the local nor the remote switch has turned it off. Both
// belong to the process, so the first check relies on no earlier test having left one off, and
// this test ends with both allowing it.
TEST(SettingsSwitches, LogOnlyChangesAndHeadlessIsDedicated) {
    auto& logs = support::LogCapture::install();
    support::TempDir dir;
    logs.clear();
    EXPECT_TRUE(settings::enforcement_on());
    support::write_file(dir / "agents/resources.json", R"({"enforce":false})");
    // The file names no mode, and the headless argument alone gives dedicated. The same call also
    // applies the file's enforce value to the local switch.
    EXPECT_EQ(settings::load_local(dir.path(), true).mode, Mode::dedicated);
    // Loads the same value a second time. The switch does not change, so no second line may be
    // logged.
    static_cast<void>(settings::load_local(dir.path(), false));
    EXPECT_FALSE(settings::enforcement_on());
    settings::set_local_enforce(true);
    settings::set_remote_enforce(false);
    // The local switch allows protection again, but the remote one alone is enough to keep it off.
    EXPECT_FALSE(settings::enforcement_on());
    // No value withdraws the remote decision, and the local switch decides again.
    settings::set_remote_enforce(std::nullopt);
    EXPECT_TRUE(settings::enforcement_on());
    EXPECT_EQ(logs.take_messages(), (std::vector<std::string>{
                                        "resources: the local switch turned resource protection off",
                                        "resources: the local switch allows resource protection",
                                        "resources: Corvane turned resource protection off",
                                        "resources: Corvane allows resource protection again",
                                    }));
}

}  // namespace
}  // namespace corvane::agents::resources
