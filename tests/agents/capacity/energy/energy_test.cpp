// The platform's energy checks against the fake platform: claimed once by
// heartbeat or push, each local fact its own answer, failed claims, bad
// checks, and two checks sharing one read.

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/energy/check.h"
#include "agents/capacity/energy/energy.h"
#include "agents/capacity/usage/read.h"
#include "agents/engines/gate/gate.h"
#include "agents/init/init.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "energy_fixture.h"
#include "framework/app.h"
#include "machine/state.h"
#include "realtime/realtime.h"
#include "rt/runtime.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents::energy {
namespace {

using namespace std::chrono_literals;
using engines::EngineId;
using Json = nlohmann::ordered_json;
using testing::agent;
using testing::claim_path;
using testing::complete_path;
using testing::EnergyTest;
using testing::envelope;
using testing::epoch;
using testing::group;
using testing::owner;
using testing::request_id;
using testing::start_secs;

// Three deliveries of one request must lead to one claim, one read and one completion. After the
// acceptance, two more deliveries must lead to nothing.
TEST_F(EnergyTest, ACheckByHeartbeatAndPushIsClaimedOnceAndAnAcceptedOneStartsNothing) {
    const auto request = request_id(1);
    // Closed before the first delivery, so the repeats below are certain to arrive while that run
    // is still reading.
    held->open.send(false);
    claims(claim(request));
    accepts();
    beat(Json::array({Json{{"agent", agent}, {"request", request}}}));
    ASSERT_TRUE(support::wait_until([&] { return held->reads.load() == 1; }));
    // The same check again while the first run reads.
    push(agent, request);
    beat(Json::array({Json::array({agent, request})}));
    held->open.send(true);
    // Waits for the ledger and not for the recorded post, because the entry settles only once the
    // platform's acceptance has been handled.
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(request);
        return found && found->claim && found->settled;
    }));
    EXPECT_EQ(sent(claim_path).size(), 1u);
    ASSERT_EQ(sent(complete_path).size(), 1u);
    const auto complete = sent(complete_path)[0];
    EXPECT_EQ(complete.header("Authorization"), "Bearer energy-token-1");
    // The exact text is compared, so a change in key order or an added field fails here.
    EXPECT_EQ(sent(claim_path)[0].body, R"({"agent":11,"request":")" + request + R"(","machine_uid":"m-1"})");
    EXPECT_EQ(complete.body,
              R"({"agent":11,"request":")" + request + R"(","machine_uid":"m-1","outcome":"fresh","reason":null,)"
              R"("reading":{"windows":[{"type":"five_hour","utilization":42.0,"at":1700000000,"resets_at":1700003600}],)"
              R"("at":1700000000,"label":"Default","billing_mode":"subscription"}})");
    // The bearer token goes out in the request header but must not appear in any log line.
    for (const auto& line : logs->take_messages()) EXPECT_EQ(line.find("energy-token-1"), std::string::npos) << line;

    // Accepted: delivered again before its deadline, nothing runs. A new
    // check posted after it shows the queue of calls in order.
    push(agent, request);
    beat(Json::array({Json{{"agent", agent}, {"request", request}}}));
    const auto next = request_id(2);
    // Moves past the cooldown so that the next check gets a read of its own. At 31 seconds the
    // read count reaches 2, while the last test in this file still meets the cooldown 20 seconds
    // after its read began.
    clock.advance(31s);
    claims(claim(next));
    accepts();
    beat(Json::array({Json{{"agent", agent}, {"request", next}}}));
    ASSERT_TRUE(support::wait_until([&] {
        const auto found = entry(next);
        return found && found->claim && found->settled;
    }));
    // Had either repeat started a run, there would be a third claim, or the second one would name
    // the first request.
    ASSERT_EQ(sent(claim_path).size(), 2u);
    EXPECT_EQ(Json::parse(sent(claim_path)[1].body)["request"], next);
    EXPECT_EQ(held->reads.load(), 2);
}

// Runs seven checks that end without a usage read, each for a different local reason, and compares
// the outcome and reason words posted for it.
TEST_F(EnergyTest, EachLocalFactIsItsOwnAnswer) {
    // These bindings name the same engine and account as the claims below, so the comparison with
    // the binding passes and the fact under test decides. Agent 11 is bound to "claude-agent", so
    // its claim for codex fails that comparison instead.
    bind(12, "gemini", "default");
    bind(13, "codex", "default");
    bind(14, "claude-agent", "gone");
    struct Case {
        const char* name;
        std::uint64_t who;
        Json change;
        std::string answer;
    };
    // The deadline case uses the clock's exact time: 1700000000 against 1700000000 already counts
    // as passed. The live case needs no change to `sid`, since the default claim has it as null.
    const Case cases[] = {
        {"gemini has no capacity check", 12, Json{{"engine", "gemini"}}, "unsupported/unavailable"},
        {"no codex row", 13, Json{{"engine", "codex"}}, "needs_setup/account_missing"},
        {"an account this computer lacks", 14, Json{{"profile", "gone"}}, "needs_setup/account_missing"},
        {"a binding of another account", agent, Json{{"engine", "codex"}}, "failed/source_changed"},
        {"a live claim without a session", agent, Json{{"source", "live"}}, "failed/source_changed"},
        {"an unknown source word", agent, Json{{"source", "elsewhere"}}, "failed/source_changed"},
        {"a passed deadline", agent, Json{{"deadline", start_secs}}, "failed/source_changed"},
    };
    std::vector<std::string> expected;
    int n = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = request_id(n++);
        auto data = claim(request, c.who);
        // Overwrites the named keys alone, so the rest of the claim still matches the binding.
        data.update(c.change);
        claims(data);
        accepts(false);
        ASSERT_TRUE(dispatch(*app, c.who, request));
        expected.push_back(c.answer);
        // The platform refuses the answer in these cases, so the entry keeps its claim but never
        // settles; waiting for `settled` would time out.
        ASSERT_TRUE(support::wait_until([&] {
            const auto found = entry(request, c.who);
            return found && found->claim && !found->settled;
        }));
        // The expected list grows with the loop, so each comparison covers the whole history and
        // also catches an extra completion from an earlier case.
        EXPECT_EQ(outcomes(), expected);
    }
    EXPECT_EQ(held->reads.load(), 0);
}

// A claim that cannot be used must end the run without a completion, whether the reply is an
// error, has the wrong shape, or is a valid claim for something else.
TEST_F(EnergyTest, ClaimsThatFailPostNothing) {
    struct Case {
        const char* name;
        support::FakeReply reply;
    };
    // Changes one field of an otherwise valid claim, so that field must be the reason for the
    // refusal.
    const auto foreign = [&](const char* key, Json value, const std::string& request) {
        auto data = claim(request);
        data[key] = std::move(value);
        return envelope(data);
    };
    int n = 30;
    std::vector<Case> cases;
    // Not refreshed: the platform asks again under the token it knows.
    cases.push_back({"HTTP 401", {.status = 401, .body = R"({"status":false})"}});
    cases.push_back({"status without data", {.status = 200, .body = R"({"status":true})"}});
    cases.push_back({"HTTP 204", {.status = 204}});
    cases.push_back({"status false", {.status = 200, .body = R"({"status":false,"data":{}})"}});
    cases.push_back({"not a claim", {.status = 200, .body = envelope(Json{{"request", "x"}})}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = request_id(n++);
        platform.reply("POST", std::string{claim_path}, c.reply);
        ASSERT_TRUE(dispatch(*app, agent, request));
        ASSERT_TRUE(support::wait_until([&] {
            const auto found = entry(request);
            return found && !found->settled;
        }));
    }
    // The owner and agent become 99 in place of 7 and 11. The request becomes another well-formed
    // id, so it is refused for being different and not for its shape.
    for (const auto* key : {"owner", "agent", "request"}) {
        SCOPED_TRACE(key);
        const auto request = request_id(n++);
        platform.reply("POST", std::string{claim_path}, 200,
                       foreign(key, std::string_view{key} == "request" ? Json(request_id(99)) : Json(99), request));
        ASSERT_TRUE(dispatch(*app, agent, request));
        ASSERT_TRUE(support::wait_until([&] {
            const auto found = entry(request);
            return found && !found->settled;
        }));
    }
    // Five bad replies and three foreign claims make eight posts, one per dispatch, so no failed
    // claim is retried. The 401 leads to no token refresh either.
    EXPECT_EQ(sent(claim_path).size(), cases.size() + 3);
    EXPECT_TRUE(sent(complete_path).empty());
    EXPECT_TRUE(sent("/api/refresh_token").empty());
}

TEST_F(EnergyTest, DispatchRefusesBadChecksAndWaitsForASignIn) {
    // `dispatch` applies the same rules as the heartbeat reader, because it can also be called
    // without going through that reader.
    EXPECT_EQ(dispatch(*app, 0, request_id(1)).error(), DispatchError::invalid);
    EXPECT_EQ(dispatch(*app, agent, "not-a-uuid").error(), DispatchError::invalid);
    // The check itself is well formed, so the different error comes from the missing session. No
    // ledger entry may remain, or the request would look known after a sign-in.
    auth::set_session(app->state<auth::AuthState>(), std::nullopt);
    EXPECT_EQ(to_message(dispatch(*app, agent, request_id(1)).error()), "Energy check unavailable");
    EXPECT_FALSE(entry(request_id(1)));
    EXPECT_EQ(to_message(DispatchError::invalid), "invalid Energy check");
}

// At 0 s the first check starts the read, at 10 s the second joins it, and at 20 s the third finds
// the read over and gets the cooldown answer.
TEST_F(EnergyTest, TwoChecksTenSecondsApartShareOneReadOrCoolDown) {
    held->open.send(false);
    const auto first = request_id(50);
    const auto second = request_id(51);
    const auto third = request_id(52);
    // The replies are prepared in the order of the dispatches below, as each claim reply must name
    // the request it answers.
    for (const auto& request : {first, second, third}) {
        claims(claim(request));
        accepts();
    }
    ASSERT_TRUE(dispatch(*app, agent, first));
    ASSERT_TRUE(support::wait_until([&] { return held->reads.load() == 1; }));
    clock.advance(10s);
    ASSERT_TRUE(dispatch(*app, agent, second));
    // The read's own limit and the first check's wait sleep on the clock;
    // the second has joined once its wait sleeps there too.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 3; })) << clock.sleepers();
    // Opened only after the second check has joined. Released earlier, the read could end first
    // and the two checks would have nothing to share.
    held->open.send(true);
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 2; }));
    // The request id is the one field meant to differ between two answers from the same read, so
    // it is removed before comparing.
    const auto body_of = [&](std::size_t i) {
        auto body = Json::parse(sent(complete_path)[i].body);
        body.erase("request");
        return body;
    };
    EXPECT_EQ(body_of(0), body_of(1));
    EXPECT_EQ(body_of(0)["outcome"], "fresh");
    // A post can be recorded before the ledger shows its result, so both entries are awaited
    // before the clock moves again.
    ASSERT_TRUE(support::wait_until([&] {
        const auto a = entry(first), b = entry(second);
        return a && a->claim && b && b->claim;
    }));

    // The shared read ended 10 seconds ago by the manual clock, too recently for a new one, so the
    // third check is answered with "cooldown/busy" and the read count stays at 1.
    clock.advance(10s);
    ASSERT_TRUE(dispatch(*app, agent, third));
    ASSERT_TRUE(support::wait_until([&] { return sent(complete_path).size() == 3; }));
    EXPECT_EQ(outcomes()[2], "cooldown/busy");
    EXPECT_EQ(held->reads.load(), 1);
}

}  // namespace
}  // namespace corvane::agents::energy
