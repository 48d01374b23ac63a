// The start planner and its rules, as tables over a supervisor record and a
// manual clock's instants.

#include <gtest/gtest.h>

#include "agents/supervisor/start_limit/start_limit.h"
#include "agents/supervisor/plan.h"
#include "agents/supervisor/reasons/threshold.h"
#include "rt/clock.h"

namespace corvane::agents::supervisor {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 100h;

PolicyRow row(Agent agent, Policy policy = Policy::on_demand) {
    return PolicyRow{.agent = agent, .group = 1, .ownership_epoch = 2, .policy = policy};
}

Supervisor chosen(std::initializer_list<Agent> agents) {
    auto record = Supervisor::initial(false, 2);
    record.choice.chosen.emplace(agents);
    return record;
}

std::vector<Agent> starts(const std::vector<Action>& actions) {
    std::vector<Agent> out;
    for (const auto& action : actions)
        if (const auto* start = std::get_if<StartAction>(&action)) out.push_back(start->agent);
    return out;
}

TEST(StartPlanner, BacksOffByTheLatchReason) {
    struct Case {
        const char* name;
        Reason reason;
        std::uint32_t count;
        std::chrono::seconds age;
        std::uint64_t latch_generation;
        bool starts;
        bool needs_you;
    };
    const Case cases[] = {
        {"adapter, 4 attempts", Reason::adapter, 4, 10000s, 0, false, true},
        {"adapter, 3 attempts, 3599 s", Reason::adapter, 3, 3599s, 0, false, false},
        {"adapter, 3 attempts, 3600 s", Reason::adapter, 3, 3600s, 0, true, false},
        {"keychain, none, 89 s", Reason::keychain_locked, 0, 89s, 0, false, false},
        {"keychain, none, 90 s", Reason::keychain_locked, 0, 90s, 0, true, false},
        {"keychain, 2, 299 s", Reason::keychain_locked, 2, 299s, 0, false, false},
        {"keychain, 2, 300 s", Reason::keychain_locked, 2, 300s, 0, true, false},
        {"keychain, 7, 899 s", Reason::keychain_locked, 7, 899s, 0, false, false},
        {"keychain, 7, 900 s", Reason::keychain_locked, 7, 900s, 0, true, false},
        {"quota, same generation", Reason::quota, 0, 100000s, 4, false, false},
        {"quota, generation moved on", Reason::quota, 0, 1s, 3, true, false},
        {"updating, 89 s", Reason::updating, 0, 89s, 0, false, false},
        {"updating, 90 s", Reason::updating, 0, 90s, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = chosen({7});
        record.generation = 4;
        auto r = row(7);
        r.wake = {11};
        record.rows = {r};
        record.latches[7] = Latch{.generation = c.latch_generation, .reason = c.reason, .at = t0};
        if (c.count != 0) record.standing[7].count = c.count;
        const auto actions = plan(record, t0 + c.age, {}, {});
        EXPECT_EQ(starts(actions), c.starts ? std::vector<Agent>{7} : std::vector<Agent>{});
        EXPECT_EQ(actions.size() == 1 && std::holds_alternative<NeedsYouAction>(actions[0]), c.needs_you);
    }
}

TEST(StartPlanner, HourlyBudgetHoldsAndRefusesParkedAsks) {
    auto record = chosen({7});
    auto r = row(7);
    record.rows = {r};
    record.parked[7] = {inbox::Deliverable{.sid = "old", .id = 5}};
    record.starts[7] = {t0, t0 + 1000s, t0 + 2000s, t0 + 3000s};
    const auto actions = plan(record, t0 + 3600s, {}, {});
    ASSERT_EQ(actions.size(), 2U);
    EXPECT_EQ(actions[0], (Action{NeedsYouAction{.agent = 7, .reason = Reason::crashed}}));
    EXPECT_EQ(actions[1], (Action{RefuseAction{.agent = 7, .reason = Reason::crashed}}));
    // One start older than the hour leaves three: the agent is woken.
    EXPECT_EQ(starts(plan(record, t0 + 3601s, {}, {})), std::vector<Agent>{7});
}

TEST(StartPlanner, FillsFreeSlotsWorkFirstInRowOrder) {
    auto record = chosen({1, 2, 3});
    record.rows = {row(1), row(2), row(3)};
    for (auto& r : record.rows) r.wake = {r.agent * 10};
    record.rows[0].wake.clear();
    record.parked[1] = {inbox::Deliverable{.sid = "s", .id = 9}};
    EXPECT_EQ(starts(plan(record, t0, {}, {})), (std::vector<Agent>{1, 2}));

    // A starting session and a fresh wake take both slots; an old wake does not hold.
    record.starting[9] = InFlight{.sid = "s9", .at = t0};
    record.wakes[3] = Wake{.at = t0 - 30s, .requests = {}};
    EXPECT_EQ(starts(plan(record, t0, {}, {})), std::vector<Agent>{});
    record.wakes[3].at = t0 - 90s;
    EXPECT_EQ(starts(plan(record, t0, {}, {})), std::vector<Agent>{1});
}

TEST(StartPlanner, HoldsForbidStartsButNotStopsOrDeliveries) {
    auto record = chosen({7, 8});
    record.rows = {row(7), row(8)};
    record.rows[0].wake = {1};
    record.parked[8] = {inbox::Deliverable{.sid = "gone", .id = 3}};
    const SessionFacts idle{.agent = 8, .sid = "s8", .ownership_epoch = 2, .state = session::State::waiting};
    const auto actions = plan(record, t0, {idle}, Holds{.signed_out = true});
    ASSERT_EQ(actions.size(), 1U);
    EXPECT_EQ(actions[0], (Action{DeliverAction{.sid = "s8", .agent = 8}}));
}

TEST(StartPlanner, StartupGateAndPolicies) {
    struct Case {
        const char* name;
        std::optional<std::set<Agent>> chosen;
        bool headless;
        Policy policy;
        bool home;
        std::optional<Agent> parent;
        bool starts;
    };
    const Case cases[] = {
        {"no choice yet", std::nullopt, false, Policy::keep_ready, true, std::nullopt, false},
        {"chosen keep-ready home", std::set<Agent>{7}, false, Policy::keep_ready, true, std::nullopt, true},
        {"keep-ready not home", std::set<Agent>{7}, false, Policy::keep_ready, false, std::nullopt, false},
        {"manual never", std::set<Agent>{7}, false, Policy::manual, true, std::nullopt, false},
        {"worker of a chosen parent", std::set<Agent>{3}, false, Policy::keep_ready, true, Agent{3}, true},
        {"not chosen", std::set<Agent>{3}, false, Policy::keep_ready, true, std::nullopt, false},
        {"headless home", std::set<Agent>{}, true, Policy::keep_ready, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = Supervisor::initial(c.headless, 2);
        record.choice.chosen = c.chosen;
        auto r = row(7, c.policy);
        r.home = c.home;
        if (c.parent) r.worker = WorkerOfRow{.parent = *c.parent, .index = 1};
        record.rows = {r};
        EXPECT_EQ(starts(plan(record, t0, {}, {})).size(), c.starts ? 1U : 0U);
    }
}

TEST(StartPlanner, StopsIdleAndFullSessions) {
    auto record = chosen({7});
    auto r = row(7, Policy::idle_stop);
    r.idle_minutes = 30;
    record.rows = {r};
    SessionFacts fact{.agent = 7, .sid = "s", .ownership_epoch = 2, .state = session::State::waiting};
    fact.idle_since = t0;
    EXPECT_TRUE(plan(record, t0 + 1799s, {fact}, {}).empty());
    EXPECT_EQ(plan(record, t0 + 1800s, {fact}, {}),
              (std::vector<Action>{StopAction{.reason = {.kind = StopKind::idle, .value = 30}, .sid = "s"}}));
    fact.context_used = 250'000;
    fact.context_size = 1'000'000;
    EXPECT_EQ(plan(record, t0, {fact}, {}),
              (std::vector<Action>{StopAction{.reason = {.kind = StopKind::context, .value = 25}, .sid = "s"}}));
    // Sleeping stops only idle-ready sessions.
    record.rows[0].sleeping = true;
    fact.context_used.reset();
    fact.queued = 1;
    EXPECT_TRUE(plan(record, t0, {fact}, {}).empty());
    fact.queued = 0;
    EXPECT_EQ(plan(record, t0, {fact}, {}),
              (std::vector<Action>{StopAction{.reason = {.kind = StopKind::sleeping}, .sid = "s"}}));
}

TEST(StartSlots, FromTheProcessorsWithTwoAtLeast) {
    EXPECT_EQ(start_limit(4), 2U);
    EXPECT_EQ(start_limit(9), 3U);
    EXPECT_EQ(start_limit(10), 4U);
    EXPECT_EQ(start_limit(16), 6U);
    EXPECT_EQ(start_limit(std::nullopt), 2U);
    auto record = Supervisor::initial(false, 0);
    EXPECT_EQ(record.start_slots(), 2U);
}

TEST(ContextThreshold, EightyPercentOrTheEngineCeiling) {
    struct Case {
        engines::EngineId engine;
        std::uint64_t used, size;
        Threshold expected;
    };
    const Case cases[] = {
        {engines::EngineId::claude, 250'000, 1'000'000, {true, 25}},
        {engines::EngineId::codex, 79, 100, {false, 79}},
        {engines::EngineId::codex, 80, 100, {true, 80}},
        {engines::EngineId::codex, 5, 0, {false, 0}},
        {engines::EngineId::codex, ~std::uint64_t{0}, 1, {true, ~std::uint64_t{0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(over_threshold(c.engine, c.used, c.size), c.expected) << c.used;
}

}  // namespace
}  // namespace corvane::agents::supervisor
