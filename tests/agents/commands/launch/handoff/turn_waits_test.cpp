// The turn waits' admission: the computer's own holds before the account's,
// paid usage, and the fresh allowance after a capacity refusal.

#include "agents/commands/launch/handoff/turn_waits.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/commands/launch/handoff/turn_waits_fixture.h"
#include "agents/session/records/session.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using usage::AdmissionReason;
using usage::AvailabilityBlock;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Runs the two local holds, the disk floor and the resource gate, in their order of precedence and
// checks the wording of the block each one gives.
TEST_F(TurnWaitsTest, TheComputersOwnHoldsComeBeforeTheAccount) {
    struct Case {
        const char* name;
        bool floor_held;
        // Empty means there is no disk sample, which the text shows as "unknown" where the number
        // would stand.
        std::optional<std::uint64_t> free_bytes;
        std::optional<GateAnswer> gate;
        std::string want;
    };
    // The size is in decimal gigabytes with one digit: 12,345,678,901 bytes gives 12.3, where
    // binary units would give 11.5. A closed gate puts its reason in the brackets, or "resources"
    // when it has none.
    const Case cases[] = {
        {"floor held with a sample", true, 12'345'678'901ULL, GateAnswer{.open = false},
         "this computer is holding new work back (disk 12.3 GB free)"},
        {"floor held without a sample", true, std::nullopt, std::nullopt,
         "this computer is holding new work back (disk unknown GB free)"},
        {"gate closed for CPU", false, 5, GateAnswer{.open = false, .reason = GateClose::cpu_pressure},
         "this computer is holding new work back (cpu_pressure)"},
        {"gate closed without a reason", false, 5, GateAnswer{.open = false},
         "this computer is holding new work back (resources)"},
    };
    // One sink serves all the cases while the guards are swapped beneath it, so it must consult
    // the current guards at each admission.
    auto with = sink();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int gate_asked = 0;
        guards().disk_floor_held = [&] { return c.floor_held; };
        guards().disk_free = [&] { return c.free_bytes; };
        guards().resource_gate = [&] {
            ++gate_asked;
            return c.gate.value_or(GateAnswer{});
        };
        EXPECT_EQ(admit(*with, item_summary()),
                  (AvailabilityBlock{.reason = AdmissionReason::resources, .detail = c.want}));
        // A held floor settles the answer, so the gate is not asked at all. With the floor free it
        // is asked exactly once.
        EXPECT_EQ(gate_asked, c.floor_held ? 0 : 1);
    }
    // The account's admission notes the paid usage flag it was asked with. An empty list shows
    // that no case got as far as the account.
    EXPECT_TRUE(paid_asked.empty());
}

// The quota block comes back unchanged, and clearing the answer admits the turn. The two noted
// flags show that the sink passes its own paid usage setting on, which is off by default.
TEST_F(TurnWaitsTest, WithTheComputerFreeTheAccountsAdmissionIsTheAnswer) {
    guards().disk_floor_held = [] { return false; };
    guards().resource_gate = [] { return GateAnswer{.open = true}; };
    admission_answer = quota_block();
    EXPECT_EQ(admit(*sink({.allow_paid_usage = true}), item_summary()), quota_block());
    admission_answer.reset();
    EXPECT_EQ(admit(*sink(), item_summary()), none);
    EXPECT_EQ(paid_asked, (std::vector<bool>{true, false}));
}

// Paid usage on a private lane needs the lane's own permission, the sign-in the lane was made
// under, and a consent read from the platform. Lacking any of these switches paid usage off but
// does not block the turn.
TEST_F(TurnWaitsTest, APrivateLanesPaidUsageIsThePersonsCurrentConsent) {
    const auto lane = [&](std::string origin) {
        return personal_jobs::LaneProof{
            .scope = {std::move(origin), 7, "m-1"}, .host_epoch = 1, .lane = "quick", .config_revision = 3, .policy = "ask"};
    };
    const std::string consent_path = "/api/corvane/my-agent";
    // Not allowed by the lane itself: the platform is not asked.
    EXPECT_EQ(admit(*sink({.personal_lane = lane(platform.origin()), .allow_paid_usage = false}), item_summary()),
              none);
    EXPECT_TRUE(requests_to(consent_path).empty());

    // The replies are used in order. Only the boolean true counts as consent: the string "yes" and
    // the failed read both leave paid usage off.
    platform.reply("GET", consent_path, 200, R"({"status":true,"data":{"agent":{"allow_paid_usage":true}}})");
    platform.reply("GET", consent_path, 200, R"({"status":true,"data":{"agent":{"allow_paid_usage":"yes"}}})");
    platform.reply("GET", consent_path, 500, "{}");
    auto allowed = sink({.personal_lane = lane(platform.origin()), .allow_paid_usage = true});
    // The same sink admits three times and takes one reply each time, so consent is read afresh
    // and a withdrawal counts from the next turn.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(*allowed, item_summary()), none);
    // Another sign-in than the lane's: no read, and paid usage is off.
    EXPECT_EQ(admit(*sink({.personal_lane = lane("https://elsewhere.test"), .allow_paid_usage = true}),
                    item_summary()),
              none);
    EXPECT_EQ(requests_to(consent_path).size(), 3U);
    // In order: the lane that forbids it, the three consent replies (true, "yes", error), and the
    // lane of another sign-in.
    EXPECT_EQ(paid_asked, (std::vector<bool>{false, true, false, false, false}));
}

// Covers two early ways out. An item's session gets no block, an agent's session on cursor gets
// the fresh block, and neither reads the account's usage.
TEST_F(TurnWaitsTest, OnlyAnAgentsSessionOnAKnownEngineAsksForAFreshAllowance) {
    claude_account();
    EXPECT_EQ(capacity_failed(item_summary("claude-agent")), none);
    EXPECT_EQ(capacity_failed(agent_summary("cursor")), fresh_block());
    EXPECT_EQ(usage_reads.load(), 0);
}

// A failed usage read ends the check at once: it is not repeated, and neither the agent's settings
// nor the account's admission is asked.
TEST_F(TurnWaitsTest, AFailedFreshCheckGivesTheBlockWithoutAskingAgain) {
    claude_account();
    usage_answer = Usage::failed;
    EXPECT_EQ(capacity_failed(agent_summary()), fresh_block());
    EXPECT_EQ(usage_reads.load(), 1);
    EXPECT_TRUE(requests_to("/api/corvane/workspace/agent").empty());
    EXPECT_TRUE(paid_asked.empty());
}

// The full path: one usage read, one read of the agent's settings, then the admission. The block
// given there, here sleeping, is returned in place of the fresh block.
TEST_F(TurnWaitsTest, AfterAFreshAllowanceTheAdmissionsOwnBlockIsTheAnswer) {
    claude_account();
    platform.reply("GET", "/api/corvane/workspace/agent", 200, settings_reply());
    const AvailabilityBlock sleeping{.reason = AdmissionReason::sleeping, .detail = "the account sleeps"};
    admission_answer = sleeping;
    EXPECT_EQ(capacity_failed(agent_summary()), sleeping);
    EXPECT_EQ(usage_reads.load(), 1);
    EXPECT_EQ(requests_to("/api/corvane/workspace/agent").size(), 1U);
}

TEST_F(TurnWaitsTest, ACapacityCheckStillRunningAtTheBoundGivesTheBlock) {
    claude_account();
    usage_answer = Usage::hangs;
    auto with = sink();
    auto pending = support::start(runtime(), boxed(with->capacity_failed(agent_summary())));
    // The check's own sleep, its body bound and the refusal's wait.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() >= 3; }, 30s));
    // One second short of the bound the answer is still pending, and the next second reaches it
    // exactly. The zero wait only polls the future, while the 30 seconds further down are real
    // time.
    clock.advance(fresh_capacity_wait - 1s);
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(*pending.get(), fresh_block());
    EXPECT_TRUE(requests_to("/api/corvane/workspace/agent").empty());
}

}  // namespace
}  // namespace corvane::agents::commands
