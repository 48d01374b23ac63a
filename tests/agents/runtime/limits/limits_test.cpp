// Rate-limit facts: entries built from usage updates, what the memory keeps
// and drops, and the merge onto rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/engines/state.h"
#include "agents/engines/options/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/limits/reconcile.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/init/states.h"
#include "rt/runtime.h"
#include "support/core.h"

namespace corvane::agents {
namespace {

using Json = nlohmann::ordered_json;
using engines::EngineId;

// Wraps a limit the way a usage update carries it, under a `meta` member whose name ends in
// "/rateLimit", with the time beside `meta`.
std::vector<LimitEntry> entries_of(Json limit, Json at = 100) {
    return limit_entries(Json{{"meta", {{"claude/rateLimit", std::move(limit)}}}, {"at", std::move(at)}});
}

TEST(LimitEntries, UtilizationIsAPercentWithOneDecimal) {
    // Values up to and including 1.0 are fractions and are multiplied by 100; larger ones are
    // percents already, so 1.5 stays 1.5. The result is clamped to 0 through 100 and rounded to
    // one decimal: 0.12345 gives 12.345 and then 12.3. The tie 12.25 goes up to 12.3, where
    // rounding half to even would give 12.2.
    const std::pair<double, double> cases[] = {{0.5, 50.0}, {1.0, 100.0}, {1.5, 1.5},     {250.0, 100.0},
                                               {-3.0, 0.0}, {0.12345, 12.3}, {12.25, 12.3}};
    for (const auto& [used, shown] : cases) {
        const auto entries = entries_of({{"rateLimitType", "five_hour"}, {"utilization", used}});
        ASSERT_EQ(entries.size(), 1u) << used;
        EXPECT_EQ(entries[0].second["info"]["utilization"].get<double>(), shown) << used;
        // A whole percent must stay a floating-point number too, so that it is written as 50.0 and
        // not as 50.
        EXPECT_TRUE(entries[0].second["info"]["utilization"].is_number_float()) << used;
    }
}

TEST(LimitEntries, OnlyTheFirstRateLimitMemberDecides) {
    Json meta = Json::object();
    // ordered_json keeps insertion order, so this text is the first match. It is no usable limit,
    // and the valid object after it is not tried.
    meta["a/rateLimit"] = "busy";
    meta["b/rateLimit"] = {{"rateLimitType", "five_hour"}, {"utilization", 0.2}};
    EXPECT_TRUE(limit_entries(Json{{"meta", meta}, {"at", 1}}).empty());
    // A `meta` that is no object, or an update that is no object, gives no entries instead of
    // throwing.
    EXPECT_TRUE(limit_entries(Json{{"meta", "x"}}).empty());
    EXPECT_TRUE(limit_entries(Json::array()).empty());
}

TEST(LimitEntries, WindowsAndTheRejectedType) {
    // One window has a number, one has just a reset time and one has text where the number
    // belongs. The cases below differ in which of them survive.
    const Json windows = {{"five_hour", {{"utilization", 0.4}, {"resetsAt", 500}}},
                          {"seven_day", {{"resetsAt", 900}}},
                          {"opus", {{"utilization", "high"}}}};
    // A window without a number is dropped, and no entry of the type is
    // added while windows exist.
    auto plain = entries_of({{"rateLimitType", "seven_day"}, {"status", "allowed"}, {"unifiedWindows", windows}});
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].first, "five_hour");
    // Comparing the dump checks the order of the members too. 0.4 has become 40.0, and the status
    // "allowed" is left out because the entry is not of the named type.
    EXPECT_EQ(plain[0].second.dump(), R"({"info":{"rateLimitType":"five_hour","utilization":40.0,"resetsAt":500},"at":100})");

    // The rejected window stays, without a utilization, and carries the status.
    auto rejected = entries_of({{"rateLimitType", "seven_day"},
                                {"status", "rejected"},
                                {"isUsingOverage", false},
                                {"overageStatus", nullptr},
                                {"unifiedWindows", windows}});
    // seven_day has no number but is the rejected type, so it is kept; opus has no number and is
    // dropped as before.
    ASSERT_EQ(rejected.size(), 2u);
    EXPECT_EQ(rejected[1].first, "seven_day");
    EXPECT_EQ(rejected[1].second.dump(),
              R"({"info":{"rateLimitType":"seven_day","resetsAt":900,"status":"rejected","isUsingOverage":false},"at":100})");
    // The status belongs to the rejected window alone, whereas isUsingOverage is copied to every
    // entry. The null overageStatus appears in neither.
    EXPECT_FALSE(rejected[0].second["info"].contains("status"));
    EXPECT_EQ(rejected[0].second["info"]["isUsingOverage"], false);

    // Rejected with no window of that name: the type gets its own entry.
    auto added = entries_of({{"rateLimitType", "overage"},
                             {"status", "rejected"},
                             {"utilization", 0.9},
                             {"unifiedWindows", {{"five_hour", {{"utilization", 0.1}}}}}});
    // The extra entry comes after the windows and takes its utilization from the limit itself,
    // with the same scaling: 0.9 becomes 90.0.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1].first, "overage");
    EXPECT_EQ(added[1].second["info"]["utilization"], 90.0);
    EXPECT_EQ(added[1].second["info"]["status"], "rejected");

    // Without a textual type, every entry carries the status and none is
    // added for the type; `at` absent reads as null.
    auto untyped = limit_entries(Json{
        {"meta", {{"x/rateLimit", {{"rateLimitType", 7}, {"status", "allowed"}, {"unifiedWindows", windows}}}}}});
    // The type is the number 7, so no window can be matched to it. seven_day is therefore dropped
    // again, and the status goes to the one entry left.
    ASSERT_EQ(untyped.size(), 1u);
    EXPECT_EQ(untyped[0].second["info"]["status"], "allowed");
    EXPECT_TRUE(untyped[0].second["at"].is_null());
}

// Holds the states as plain members instead of inside an app, so the limit functions can be called
// on them directly. dir_ must be declared before the members that are built from its path.
class RememberedLimits : public ::testing::Test {
protected:
    static Json value(Json info, Json at) { return Json{{"info", std::move(info)}, {"at", std::move(at)}}; }
    // Returns whether the stored info changed. False covers both an update that was dropped as
    // older and one that moved nothing but the time.
    bool remember(std::string key, Json v) { return remember_limits(capacity_, EngineId::claude, "work", std::move(key), std::move(v)); }
    // Throws if the key was never stored, so a missing entry fails the test instead of reading as
    // null.
    Json stored(const std::string& key) { return limits_of(capacity_, EngineId::claude, "work").at(key); }

    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    support::TempDir dir_;
    AgentsState state_{{.data_dir = dir_.path()}};
    capacity::CapacityState capacity_{capacity::Ledger{}};
    engines::EnginesState engine_state_;
    options::OptionsState option_state_{dir_.path(), {}, {}};
};

TEST_F(RememberedLimits, NewerOrEqualTimesReplaceOlderOnesAreDropped) {
    // 10 % at time 200 is the starting point; the update from time 150 is older, so its 99 % is
    // ignored.
    EXPECT_TRUE(remember("five_hour", value({{"utilization", 10.0}}, 200)));
    EXPECT_FALSE(remember("five_hour", value({{"utilization", 99.0}}, 150)));
    EXPECT_EQ(stored("five_hour")["info"]["utilization"], 10.0);
    // The same `at` replaces.
    EXPECT_TRUE(remember("five_hour", value({{"utilization", 20.0}}, 200)));
    // The same info later is no change, but the newer time is kept.
    EXPECT_FALSE(remember("five_hour", value({{"utilization", 20.0}}, 300)));
    EXPECT_EQ(stored("five_hour")["at"], 300);
    // Member order is no change either.
    EXPECT_TRUE(remember("opus", value({{"a", 1}, {"b", 2}}, 1)));
    EXPECT_FALSE(remember("opus", value({{"b", 2}, {"a", 1}}, 1)));
    // A time that is not an integer reads as 0.
    EXPECT_FALSE(remember("five_hour", value({{"utilization", 1.0}}, 400.5)));
    EXPECT_TRUE(limits_of(capacity_, EngineId::claude, "other").empty());
    // Limits belong to the engine and the account together, so the same id under another engine
    // has none.
    EXPECT_TRUE(limits_of(capacity_, EngineId::codex, "work").empty());
}

TEST_F(RememberedLimits, AnOverageFactOutlivesUpdatesThatDoNotRepeatIt) {
    // The fact is seen at 200 and the window resets at 9000. These two become overageObservedAt
    // and overageFactUntil once a later update leaves the fact out.
    ASSERT_TRUE(remember("five_hour", value({{"utilization", 10.0}, {"resetsAt", 9000}, {"isUsingOverage", true}}, 200)));
    EXPECT_TRUE(remember("five_hour", value({{"utilization", 30.0}}, 300)));
    // Only the overage fact is carried over: resetsAt itself is gone because the new value did not
    // bring one.
    EXPECT_EQ(stored("five_hour")["info"].dump(),
              R"({"utilization":30.0,"isUsingOverage":true,"overageObservedAt":200,"overageFactUntil":9000})");
    // Carried again, its observation and end stay the first ones.
    EXPECT_TRUE(remember("five_hour", value({{"utilization", 40.0}, {"resetsAt", 9999}}, 400)));
    EXPECT_EQ(stored("five_hour")["info"]["overageObservedAt"], 200);
    EXPECT_EQ(stored("five_hour")["info"]["overageFactUntil"], 9000);
    // A fresh boolean replaces it.
    EXPECT_TRUE(remember("five_hour", value({{"isUsingOverage", false}}, 500)));
    // A fact that the update states itself needs no carried times, so both extra members
    // disappear.
    EXPECT_EQ(stored("five_hour")["info"].dump(), R"({"isUsingOverage":false})");
    // A stored fact without times carries nulls; a value without info gains one.
    ASSERT_TRUE(remember("opus", Json{{"info", {{"isUsingOverage", true}}}}));
    // The stored value had no `at` and the new one has no `info`, so this covers both gaps at
    // once.
    EXPECT_TRUE(remember("opus", Json{{"at", 5}}));
    EXPECT_EQ(stored("opus").dump(),
              R"({"at":5,"info":{"isUsingOverage":true,"overageObservedAt":null,"overageFactUntil":null}})");
}

TEST_F(RememberedLimits, MergeShowsLimitsProbeCapacityAndStoredFacts) {
    // The engine state holds what an earlier probe found out, while the row merged further down
    // knows no more than the ids. Whatever the merged row says about sign-in, billing and account
    // must come from here.
    engines::EngineReadiness stored_row;
    stored_row.id = EngineId::codex;
    engines::ProfileReadiness probed;
    probed.id = "work";
    probed.signed_in = {.state = engines::SignedIn::State::yes, .method = "chatgpt"};
    probed.billing = engines::Billing::subscription;
    probed.account.emplace().email = "ada@example.com";
    stored_row.profiles = {probed};
    engine_state_.engines.with([&](auto& rows) { rows = {stored_row}; });

    const auto key = capacity::AccountKey{"codex", "work"};
    remember_limits(capacity_, EngineId::codex, "work", "primary", value({{"utilization", 5.0}}, 10));
    // The successful read at 900 is later than the error at 100, yet both are stored. This sets up
    // the check that the failure is the one shown.
    capacity_.limits_read_at.with([&](auto& m) { m[key] = 900; });
    capacity_.probe_errors.with([&](auto& m) { m[key] = {"Codex did not report account limits.", 100}; });
    capacity_.limits_read_at.with([&](auto& m) { m[capacity::AccountKey{"codex", "default"}] = 700; });

    engines::EngineReadiness row;
    row.id = EngineId::codex;
    engines::ProfileReadiness fresh;
    fresh.id = "work";
    engines::ProfileReadiness shared;
    shared.id = "default";
    row.profiles = {shared, fresh};
    std::vector rows{row};
    profiles::Profiles registry;
    // "work" is registered and "default" is not, so the registry can supply a label for "work"
    // alone.
    registry.by_engine["codex"].push_back(profiles::Profile{.id = "work", .label = "Work", .config_dir = dir_ / "w", .created = 1, .last_used = 1, .adopted = false, .sign_in = std::nullopt});
    // Changes `rows` in place, taking facts from all the states passed in.
    merge_profile_limits(capacity_, engine_state_, option_state_, registry, rows);

    ASSERT_EQ(rows[0].profiles.size(), 2u);
    const auto& work = *rows[0].profile("work");
    EXPECT_EQ(work.label, "Work");
    EXPECT_EQ(work.signed_in.state, engines::SignedIn::State::yes);
    EXPECT_EQ(work.billing, engines::Billing::subscription);
    ASSERT_TRUE(work.account);
    EXPECT_EQ(work.account->email, "ada@example.com");
    EXPECT_EQ(work.limits->dump(), R"({"primary":{"info":{"utilization":5.0},"at":10}})");
    // A recorded failure wins over a later success.
    EXPECT_EQ(work.limits_probe,
              (engines::LimitsProbe{.state = engines::LimitsProbe::State::failed,
                                    .at = 100,
                                    .reason = "Codex did not report account limits."}));
    // The capacity shown has its own state words: this failure reads "not_reported" here, while
    // the probe above says failed.
    EXPECT_EQ((*work.capacity)["state"], "not_reported");

    const auto& other = *rows[0].profile("default");
    // A successful read without any stored window leaves the limits unset instead of showing an
    // empty object, and the probe still reports ok with its time.
    EXPECT_FALSE(other.limits);
    EXPECT_EQ(other.limits_probe,
              (engines::LimitsProbe{.state = engines::LimitsProbe::State::ok, .at = 700, .reason = std::nullopt}));
    EXPECT_TRUE(other.model_catalog);
    EXPECT_GT(rows[0].identity_revision, 0u);
}

// Adds the registry and two opposite helpers: know() plants an account in five separate stores,
// and known() counts how many still hold it. A full account counts 5 and a forgotten one 0; a
// number between them means that a store was missed.
class Reconciliation : public RememberedLimits {
protected:
    profiles::ProfilesState accounts_{{}, dir_.path()};

    void know(const std::string& engine, const std::string& id) {
        const capacity::AccountKey key{engine, id};
        // The ledger is keyed by the joined text "engine/id", while the other four stores use an
        // AccountKey pair. Indexing creates the entry.
        capacity_.ledger.with([&](auto& ledger) { ledger.entries[engine + "/" + id].snapshot.state = capacity::Snapshot::State::ok; });
        capacity_.limits.with([&](auto& m) { m[key]["five_hour"] = value({{"utilization", 1.0}}, 1); });
        capacity_.limits_read_at.with([&](auto& m) { m[key] = 1; });
        capacity_.probes.with([&](auto& m) { m[key] = {Json::object(), 1}; });
        capacity_.probe_errors.with([&](auto& m) { m[key] = {"failed", 1}; });
        // The default account is kept out of the registry, so reconciling must not take its
        // absence there as a sign that it left.
        if (id != "default") {
            accounts_.profiles.with([&](auto& registry) {
                registry.by_engine[engine].push_back(profiles::Profile{.id = id, .label = id, .config_dir = dir_ / id,
                                                                       .created = 1, .last_used = 1, .adopted = false,
                                                                       .sign_in = std::nullopt});
            });
        }
    }
    // How many of the five stores still know the account.
    int known(const std::string& engine, const std::string& id) {
        const capacity::AccountKey key{engine, id};
        int n = capacity_.ledger.with([&](auto& ledger) { return static_cast<int>(ledger.entries.count(engine + "/" + id)); });
        n += capacity_.limits.with([&](auto& m) { return static_cast<int>(m.count(key)); });
        n += capacity_.limits_read_at.with([&](auto& m) { return static_cast<int>(m.count(key)); });
        n += capacity_.probes.with([&](auto& m) { return static_cast<int>(m.count(key)); });
        n += capacity_.probe_errors.with([&](auto& m) { return static_cast<int>(m.count(key)); });
        return n;
    }
    // Reconciling looks at which accounts are listed, so the ids are all these rows need.
    static engines::EngineReadiness row_of(EngineId engine, std::vector<std::string> ids) {
        engines::EngineReadiness row;
        row.id = engine;
        for (auto& id : ids) row.profiles.emplace_back().id = std::move(id);
        return row;
    }
};

TEST_F(Reconciliation, ForgetsOnlyAccountsThatLeftTheRows) {
    know("claude-agent", "default");
    // The ledger key is "claude-agent/team/a". Splitting it at the last slash, or matching by
    // prefix, would confuse this account with "team", which is why both are planted.
    know("claude-agent", "team/a");
    know("claude-agent", "team");
    know("codex", "default");

    // Every account still listed: nothing changes.
    const auto revision = capacity_.ledger.with([](auto& l) { return l.revision; });
    reconcile_capacity(capacity_, accounts_, {row_of(EngineId::claude, {"default", "team/a", "team"}), row_of(EngineId::codex, {"default"})});
    EXPECT_EQ(known("claude-agent", "team/a"), 5);
    EXPECT_EQ(capacity_.ledger.with([](auto& l) { return l.revision; }), revision);

    // "team/a" goes (its id holds a "/"); "team" stays. The codex row is
    // gone too, and an account the registry forgot counts as gone.
    accounts_.profiles.with([](auto& registry) { std::erase_if(registry.by_engine["claude-agent"], [](auto& p) { return p.id == "team/a"; }); });
    // The row still lists "team/a", so its removal here is due to the registry alone. The codex
    // row is left out altogether, which removes even its default account.
    reconcile_capacity(capacity_, accounts_, {row_of(EngineId::claude, {"default", "team/a", "team"})});
    EXPECT_EQ(known("claude-agent", "team/a"), 0);
    // The account whose id is a prefix of the removed one keeps all five of its entries.
    EXPECT_EQ(known("claude-agent", "team"), 5);
    EXPECT_EQ(known("claude-agent", "default"), 5);
    EXPECT_EQ(known("codex", "default"), 0);
    // The cache file follows each reconciliation.
    const auto saved = Json::parse(support::read_file(state_.data_dir() / "agents/capacity.json")).at("entries");
    std::vector<std::string> keys;
    for (const auto& [key, entry] : saved.items()) keys.push_back(key);
    // The vectors are compared element by element, so this checks the order of the saved entries
    // as well as the removal of the two accounts.
    EXPECT_EQ(keys, (std::vector<std::string>{"claude-agent/default", "claude-agent/team"}));
}

}  // namespace
}  // namespace corvane::agents
