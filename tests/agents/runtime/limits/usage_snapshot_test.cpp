// The heartbeat's usage rows: which accounts are listed, their states and
// billing modes, and the window objects.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/capacity/state.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/limits/usage_snapshot.h"
#include "support/core.h"

namespace corvane::agents {
namespace {

using Json = nlohmann::ordered_json;
using engines::EngineId;

constexpr std::int64_t now = 1'000'000;

class UsageSnapshot : public ::testing::Test {
protected:
    UsageSnapshot() {
        accounts_.profiles.with([&](profiles::Profiles& registry) {
            for (const auto& [engine, id] : {std::pair{"claude-agent", "work"}, {"claude-agent", "zed"}, {"grok", "g1"}}) {
                registry.by_engine[engine].push_back(profiles::Profile{.id = id, .label = std::string{"L-"} + id,
                                                                       .config_dir = dir_ / id, .created = 1,
                                                                       .last_used = 1, .adopted = false,
                                                                       .sign_in = std::nullopt});
            }
            registry.default_conversions["codex"] = "";
        });
        engines::EngineReadiness claude;
        claude.id = EngineId::claude;
        auto& shared = claude.profiles.emplace_back();
        shared.id = "default";
        shared.signed_in.state = engines::SignedIn::State::no;
        shared.billing = engines::Billing::subscription;
        auto& work = claude.profiles.emplace_back();
        work.id = "work";
        work.signed_in.state = engines::SignedIn::State::yes;
        work.billing = engines::Billing::subscription;
        work.provider = engines::Provider{.kind = engines::ProviderKind::third_party, .host = "h", .label = "Relay"};
        engines::EngineReadiness codex;
        codex.id = EngineId::codex;
        codex.profiles.emplace_back().id = "default";
        engines::EngineReadiness gemini;
        gemini.id = EngineId::gemini;
        gemini.profiles.emplace_back().id = "default";
        gemini.profiles.back().signed_in.state = engines::SignedIn::State::yes;
        engine_state_.engines.with([&](auto& rows) { rows = {gemini, claude, codex}; });
    }
    void remember(EngineId engine, const char* account, const char* key, Json info, Json at = now) {
        remember_limits(capacity_, engine, account, key, Json{{"info", std::move(info)}, {"at", std::move(at)}});
    }
    static std::vector<std::string> accounts(const Json& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row["engine"].get<std::string>() + "/" + row["profile"].get<std::string>());
        return out;
    }

    support::TempDir dir_;
    capacity::CapacityState capacity_{capacity::Ledger{}};
    profiles::ProfilesState accounts_{{}, dir_.path()};
    engines::EnginesState engine_state_;
};

TEST_F(UsageSnapshot, ListsKnownAccountsInOrder) {
    // Limits of a converted default or of an account the registry forgot
    // are left out; a signed-out, unbound default without usage too.
    remember(EngineId::codex, "default", "primary", {{"utilization", 10.0}});
    remember(EngineId::claude, "gone", "five_hour", {{"utilization", 10.0}});
    const auto rows = usage_snapshot(capacity_, accounts_, engine_state_, now);
    EXPECT_EQ(accounts(rows), (std::vector<std::string>{"claude-agent/work", "gemini/default"}));
    EXPECT_EQ(rows[0].dump(),
              R"({"engine":"claude-agent","profile":"work","label":"L-work","billing_mode":"subscription","state":"unknown","windows":[],"provider":"Relay"})");
    // Gemini has no usage source.
    EXPECT_EQ(rows[1]["state"], "not_reported");
    EXPECT_EQ(rows[1]["label"], "Default");

    // One utilization brings the default in (still signed out: the sign-in
    // word decides first); an account without an engine row reads as
    // unknown.
    remember(EngineId::claude, "default", "five_hour", {{"utilization", 20.0}});
    remember(EngineId::claude, "zed", "opus", {{"status", "allowed"}});
    remember(EngineId::grok, "g1", "x", {{"utilization", 1.0}});
    const auto more = usage_snapshot(capacity_, accounts_, engine_state_, now);
    EXPECT_EQ(accounts(more), (std::vector<std::string>{"claude-agent/default", "claude-agent/work", "claude-agent/zed",
                                                        "gemini/default", "grok/g1"}));
    EXPECT_EQ(more[0]["state"], "signed_out");
    EXPECT_EQ(more[0]["billing_mode"], "subscription");
    EXPECT_EQ(more[2]["state"], "unknown");
    EXPECT_EQ(more[2]["billing_mode"], "unknown");
    EXPECT_EQ(more[4]["state"], "ok");
}

TEST_F(UsageSnapshot, WindowsCopyOnlyWellFormedMembers) {
    remember(EngineId::claude, "work", "b", {{"utilization", "high"}, {"resetsAt", "soon"}, {"status", "allowed"}},
             Json(18446744073709551615ull));
    remember(EngineId::claude, "work", "a", {{"utilization", 40.0}, {"resetsAt", 5.5}, {"isUsingOverage", false}});
    remember(EngineId::claude, "work", "c", {{"utilization", 1.0}, {"resetsAt", now + 10}});
    const auto rows = usage_snapshot(capacity_, accounts_, engine_state_, now);
    EXPECT_EQ(rows[0]["windows"].dump(),
              R"([{"type":"a","utilization":40.0,"is_using_overage":false,"at":1000000},)"
              R"({"type":"b","utilization":null,"status":"allowed"},)"
              R"({"type":"c","utilization":1.0,"resets_at":1000010,"at":1000000}])");
}

TEST_F(UsageSnapshot, BillingModeFollowsTheLatestCurrentOverageFact) {
    struct Case {
        const char* name;
        Json info;
        Json at;
        const char* mode;
    };
    const Case cases[] = {
        {"current", {{"isUsingOverage", true}}, now - 100, "overage"},
        {"held past five hours", {{"isUsingOverage", true}}, now - 18'000, "subscription"},
        {"ended by its reset", {{"isUsingOverage", true}, {"resetsAt", now}}, now - 100, "subscription"},
        {"carried end", {{"isUsingOverage", true}, {"overageFactUntil", now + 5}, {"resetsAt", now - 1}}, now - 100, "overage"},
        {"observed too far ahead", {{"isUsingOverage", true}}, now + 61, "subscription"},
        {"observed just ahead", {{"isUsingOverage", true}}, now + 60, "overage"},
        {"carried observation", {{"isUsingOverage", true}, {"overageObservedAt", now - 19'000}}, now, "subscription"},
        {"not a boolean", {{"isUsingOverage", "yes"}}, now, "subscription"},
    };
    for (const auto& c : cases) {
        capacity_.limits.with([](auto& m) { m.clear(); });
        remember(EngineId::claude, "work", "w", c.info, c.at);
        EXPECT_EQ(usage_snapshot(capacity_, accounts_, engine_state_, now)[0]["billing_mode"], c.mode) << c.name;
    }
    // The latest observation wins; a tie prefers true.
    capacity_.limits.with([](auto& m) { m.clear(); });
    remember(EngineId::claude, "work", "a", {{"isUsingOverage", true}}, now - 200);
    remember(EngineId::claude, "work", "b", {{"isUsingOverage", false}}, now - 100);
    EXPECT_EQ(usage_snapshot(capacity_, accounts_, engine_state_, now)[0]["billing_mode"], "subscription");
    remember(EngineId::claude, "work", "c", {{"isUsingOverage", true}}, now - 100);
    EXPECT_EQ(usage_snapshot(capacity_, accounts_, engine_state_, now)[0]["billing_mode"], "overage");
}

}  // namespace
}  // namespace corvane::agents
