// The energy checks' readers: pending checks in a heartbeat reply, claims,
// and the reading an answer carries.

#include <cstdint>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/energy/check.h"
#include "agents/capacity/energy/energy.h"
#include "agents/capacity/usage/read.h"
#include "agents/engines/readiness.h"
#include "energy_fixture.h"

namespace corvane::agents::energy {
namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;
using testing::request_id;

// The limit of 32 counts elements, not the checks found among them. Six of the first 32 are
// malformed, so 26 are read; a limit on good checks would have gone on to agents 33 to 38.
TEST(PendingChecks, ReadsTheFirst32ElementsThatAreChecks) {
    Json checks = Json::array();
    // Element i belongs to agent i + 1, so the agents that are absent from the result point
    // straight at the elements that were dropped.
    for (int i = 0; i < 40; ++i) checks.push_back(Json{{"agent", i + 1}, {"request", request_id(i)}});
    checks[2] = "neither";
    checks[3] = Json::array({4, request_id(3)});  // the pair form
    // A pair has exactly two elements, so a third one makes agent 5 drop out.
    checks[4] = Json::array({5, request_id(4), "extra"});
    // Agent ids must be positive whole numbers: 0 here, and -8 and 9.5 below, cost agents 6, 8 and
    // 9 their place.
    checks[5] = Json{{"agent", 0}, {"request", request_id(5)}};
    checks[6] = Json{{"agent", 7}, {"request", "not-a-uuid"}};
    checks[7] = Json{{"agent", -8}, {"request", request_id(7)}};
    checks[8] = Json{{"agent", 9.5}, {"request", request_id(8)}};
    checks[9] = Json{{"agent", 10}, {"request", request_id(9)}, {"note", "unknown keys are fine"}};
    const auto read = parse_pending(Json{{"energy_checks", checks}});
    std::vector<std::uint64_t> agents;
    for (const auto& check : read) agents.push_back(check.agent);
    // Agents 3 and 5 to 9 are missing because of the replaced elements. Agent 10 stays, as an
    // extra key does no harm.
    std::vector<std::uint64_t> expected{1, 2, 4, 10};
    for (std::uint64_t i = 11; i <= 32; ++i) expected.push_back(i);
    EXPECT_EQ(agents, expected);
    EXPECT_EQ(read[2], (Pending{.agent = 4, .request = request_id(3)}));
    // An object where the array belongs, or a reply that is no object at all, reads as no checks
    // and not as an error.
    EXPECT_TRUE(parse_pending(Json{{"energy_checks", Json{{"agent", 1}}}}).empty());
    EXPECT_TRUE(parse_pending(Json::array()).empty());
}

TEST(ClaimReader, RefusesWrongTypesAndIgnoresUnknownKeys) {
    // The negative deadline is deliberate input: the reader takes any whole number there, and
    // judging whether it has passed is left to the check itself.
    const Json good = Json::parse(R"({"request":"r","agent":1,"group":2,"owner":3,"ownership_epoch":4,
        "source":"live","sid":"s","engine":"codex","profile":"default","deadline":-5,"accepts_from":6,"extra":[]})");
    auto read = read_claim(good);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (Claim{.request = "r", .agent = 1, .group = 2, .owner = 3, .ownership_epoch = 4,
                            .source = "live", .sid = "s", .engine = "codex", .profile = "default", .deadline = -5,
                            .accepts_from = 6}));
    struct Case {
        const char* key;
        Json value;
        bool reads;
    };
    // Null is accepted for `sid` and `accepts_from` but not for `profile`. Ids refuse negatives,
    // fractions and strings. An unfamiliar source word still reads, since it is the check that
    // later answers it with "failed/source_changed".
    const Case cases[] = {
        {"sid", nullptr, true},       {"accepts_from", nullptr, true}, {"source", "elsewhere", true},
        {"agent", -1, false},         {"group", 2.5, false},           {"owner", "3", false},
        {"deadline", 1.5, false},     {"sid", 5, false},               {"profile", nullptr, false},
        {"request", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.key, c.value.dump()));
        // Each case starts from a fresh copy, so an earlier change cannot be the cause of a later
        // refusal.
        auto changed = good;
        changed[c.key] = c.value;
        EXPECT_EQ(read_claim(changed).has_value(), c.reads);
    }
    auto missing = good;
    // An absent key is an error even though null would do for some fields, and the message names
    // the field.
    missing.erase("deadline");
    EXPECT_EQ(read_claim(missing).error().message, "missing field `deadline`");
    EXPECT_FALSE(read_claim(Json::array()));
}

TEST(Reading, CopiesWhatTheWindowsCarry) {
    engines::EngineReadiness row;
    row.id = EngineId::claude;
    engines::ProfileReadiness work;
    work.id = "work";
    work.billing = engines::Billing::api_key;
    row.profiles = {work};
    // The windows carry `at` 5 while 900 is passed in below. The reading shows 900 throughout, so
    // the time comes from the argument and not from the window.
    usage::Probed probed;
    probed.limits.emplace_back("five_hour", Json::parse(R"({"info":{"utilization":42,"resetsAt":1700003600,
        "status":"allowed","isUsingOverage":false},"at":5})"));
    // A utilization that is not a number becomes null and the window is kept. The other window has
    // a usable number, so the outcome is still fresh.
    probed.limits.emplace_back("seven_day", Json::parse(R"({"info":{"utilization":"high"},"at":5})"));
    const auto answer = answer_from(probed, row, "work", "Work", 900);
    EXPECT_EQ(answer.outcome, Outcome::fresh);
    EXPECT_FALSE(answer.reason);
    ASSERT_TRUE(answer.reading);
    // Comparing the dumped text also fixes the key order, which `ordered_json` keeps as inserted,
    // and shows the whole number 42 sent as 42.0.
    EXPECT_EQ(answer.reading->dump(),
              R"({"windows":[{"type":"five_hour","utilization":42.0,"at":900,"resets_at":1700003600,)"
              R"("status":"allowed","is_using_overage":false},{"type":"seven_day","utilization":null,"at":900}],)"
              R"("at":900,"label":"Work","billing_mode":"api"})");

    // No window has a number here, so the outcome is `not_reported`, yet a reading goes along with
    // a null utilization. The row has no profile "other", hence the unknown billing mode, and the
    // absent label turns into null.
    usage::Probed silent;
    silent.limits.emplace_back("five_hour", Json{{"info", Json::object()}, {"at", 5}});
    const auto unread = answer_from(silent, row, "other", std::nullopt, 900);
    EXPECT_EQ(unread.outcome, Outcome::not_reported);
    EXPECT_EQ(unread.reading->dump(),
              R"({"windows":[{"type":"five_hour","utilization":null,"at":900}],"at":900,"label":null,)"
              R"("billing_mode":"unknown"})");
}

}  // namespace
}  // namespace corvane::agents::energy
