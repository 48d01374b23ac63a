// The readers of a beat reply's policy rows, stop orders and park clears,
// and the order in which bindings are declared.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/supervisor/beat.h"

namespace corvane::agents::supervisor {
namespace {

using Json = nlohmann::ordered_json;

TEST(BeatReaders, PolicyRows) {
    const auto rows = parse_rows(Json::parse(R"([
        {"agent":1,"idle_minutes":2,"session_policy":"keep_ready","wake":[3,0,-1,"x",4.5,5]},
        {"agent":2,"idle_minutes":3000,"session_policy":"Keep_Ready","parent":1,"worker_index":0},
        {"agent":3,"idle_minutes":"9","parent":1,"worker_index":4294967296},
        {"agent":4,"parent":4,"worker_index":1,"accounts":"workspace","home":true},
        {"agent":5,"parent":1,"worker_index":2,"group":-3,"allow_paid_usage":1},
        {"agent":0}, {"group":1}, "row"
    ])"));
    ASSERT_EQ(rows.size(), 5U);
    EXPECT_EQ(rows[0].idle_minutes, 5U);
    EXPECT_EQ(rows[0].policy, Policy::keep_ready);
    EXPECT_EQ(rows[0].wake, (std::vector<std::uint64_t>{3, 0, 5}));
    EXPECT_EQ(rows[1].idle_minutes, 1440U);
    EXPECT_EQ(rows[1].policy, Policy::manual);
    EXPECT_EQ(rows[2].idle_minutes, 30U);
    for (int i : {1, 2, 3}) EXPECT_FALSE(rows[i].worker) << i;
    EXPECT_TRUE(rows[3].workspace_accounts);
    EXPECT_EQ(rows[4].worker, (WorkerOfRow{.parent = 1, .index = 2}));
    EXPECT_EQ(rows[4].group, 0U);
    EXPECT_FALSE(rows[4].allow_paid_usage);
}

TEST(BeatReaders, WorkersStayBehindTheirLeaderOfTheSameGroup) {
    const auto settled = settle_worker_rows({
        PolicyRow{.agent = 7, .group = 3, .home = true},
        PolicyRow{.agent = 8, .group = 3, .worker = WorkerOfRow{.parent = 7, .index = 1}},
        PolicyRow{.agent = 9, .group = 4, .worker = WorkerOfRow{.parent = 7, .index = 2}},
        PolicyRow{.agent = 10, .group = 3, .worker = WorkerOfRow{.parent = 99, .index = 1}},
    });
    ASSERT_EQ(settled.size(), 2U);
    EXPECT_EQ(settled[1].agent, 8U);
    EXPECT_TRUE(settled[1].home);
}

TEST(BeatReaders, StopsAndParkClearsShareOneArray) {
    const auto data = Json::parse(R"({"stop":[
        {"reason":"retired","cause":"transferred","agent":7},
        {"reason":"restart","agent":8,"sid":"","restart":"r1","ownership_epoch":2},
        {"reason":"retired","cause":"context","agent":9},
        {"reason":"elsewhere","agent":10,"sid":"ignored"},
        {"reason":"other","agent":11},
        {"reason":"clear_park","clear":"c1","agent":12,"ownership_epoch":0,"park_at":55},
        {"reason":"clear_park","clear":"c2","agent":13,"ownership_epoch":0}
    ]})");
    const auto stops = parse_stops(data);
    ASSERT_EQ(stops.size(), 3U);
    EXPECT_EQ(stops[0], (StopRow{.reason = {.kind = StopKind::transferred}, .ownership_epoch = 0, .agent = 7}));
    EXPECT_EQ(stops[1], (StopRow{.reason = {.kind = StopKind::restart}, .sid = std::nullopt, .restart = "r1",
                                 .ownership_epoch = 2, .agent = 8}));
    EXPECT_EQ(stops[2], (StopRow{.reason = {.kind = StopKind::elsewhere}, .agent = 10}));
    EXPECT_EQ(parse_park_clears(data),
              (std::vector<ParkClear>{{.clear = "c1", .ownership_epoch = 0, .agent = 12, .park_at = 55}}));
    EXPECT_TRUE(parse_stops(Json::parse(R"({"stop":{}})")).empty());
}

profiles::AgentBinding bound(Agent agent, std::uint64_t epoch = 0) {
    return profiles::AgentBinding{.ownership_epoch = epoch, .origin = "o", .owner = 1, .group = 3, .agent = agent,
                                  .engine = "codex", .profile = "default"};
}

TEST(DeclarationOrder, LimitsPairsAndPlacesWorkersBehindLeaders) {
    profiles::Profiles registry;
    registry.agent_bindings = {bound(1), bound(2)};
    const auto link = [](Agent worker, Agent leader, std::uint32_t index) {
        return profiles::WorkerLink{.worker = bound(worker).key(), .parent = bound(leader).key(), .worker_index = index};
    };
    registry.worker_links = {link(21, 2, 1), link(11, 1, 2), link(12, 1, 1), link(31, 3, 1)};
    auto [kept, cut] = declaration_order({bound(1), bound(1), bound(2), bound(2, 5), bound(3)}, registry.worker_links,
                                         registry, 5);
    std::vector<std::pair<Agent, std::uint64_t>> order;
    for (const auto& binding : kept) order.emplace_back(binding.agent, binding.ownership_epoch);
    EXPECT_EQ(order, (std::vector<std::pair<Agent, std::uint64_t>>{{1, 0}, {2, 0}, {2, 5}, {3, 0}, {12, 0}}));
    // Leader 3 has no binding of its own in the registry, so its worker has
    // none to run under: cut, but not over the limit.
    EXPECT_EQ(cut.over, (std::vector<std::pair<Agent, std::uint64_t>>{{11, 0}, {21, 0}}));
    EXPECT_EQ(cut.cut_agents, (std::set<Agent>{11, 21, 31}));

    // Under a limit of 2 the second epoch of agent 2 is cut but not over.
    auto [few, few_cut] = declaration_order({bound(1), bound(2), bound(2, 5)}, {}, registry, 2);
    EXPECT_EQ(few.size(), 2U);
    EXPECT_TRUE(few_cut.over.empty());
    EXPECT_TRUE(few_cut.cut_agents.empty());
}

}  // namespace
}  // namespace corvane::agents::supervisor
