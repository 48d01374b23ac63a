// Which accounts a usage probe queues, and what a finished read records.

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/engines/readiness.h"
#include "agents/engines/state.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/limits/checks/usage_probes.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "capacity_fixture.h"
#include "framework/app.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"

namespace corvane::agents {
namespace {

using engines::EngineId;
using Json = nlohmann::ordered_json;

class UsageProbeTest : public testing::CapacityFixture {
protected:
    std::set<std::string> queued() {
        return capacity_state().ledger.with([](const capacity::Ledger& ledger) {
            std::set<std::string> keys;
            for (const auto& [key, flight] : ledger.flights) keys.insert(key);
            return keys;
        });
    }
    void live(const std::string& engine, const std::string& profile, session::State now) {
        session::SessionSummary summary;
        summary.sid = engine + "-" + profile;
        summary.engine = engine;
        summary.profile = profile;
        summary.state = now;
        sessions().sessions.with([&](auto& sessions) { sessions[summary.sid] = support::live_session(summary); });
    }
};

TEST_F(UsageProbeTest, PicksTheAccountsWorthReading) {
    auto held = capacity_state().capacity_lock.try_lock();  // queued checks wait; the ledger shows what was queued
    for (const auto* id : {"work", "old", "out"}) add_account(EngineId::claude, id);
    add_account(EngineId::codex, "work");
    add_account(EngineId::codex, "out");
    live("claude-agent", "work", session::State::running);
    live("claude-agent", "old", session::State::exited);
    const auto pinned = std::string{*engines::spec(EngineId::claude).install_version};

    struct Case {
        const char* name;
        std::string claude_adapter;
        bool force;
        ProbeTarget target;
        std::set<std::string> expected;
    };
    const std::set<std::string> codex_ready = {"codex/default", "codex/work"};
    const Case cases[] = {
        {"routine: Claude's default, Claude in use, every Codex account", "0.98.0", false, ProbeRoutine{},
         {"claude-agent/default", "claude-agent/work", "codex/default", "codex/work"}},
        {"routine with the unlisting adapter: every ready Claude account", pinned, false, ProbeRoutine{},
         {"claude-agent/default", "claude-agent/work", "claude-agent/old", "codex/default", "codex/work"}},
        {"one signed-out account without force: only Codex", "0.98.0", false,
         ProbeOneAccount{EngineId::claude, "out"}, codex_ready},
        {"one signed-out account forced", "0.98.0", true, ProbeOneAccount{EngineId::claude, "out"},
         {"claude-agent/out", "codex/default", "codex/work", "codex/out"}},
        {"all", "0.98.0", false, ProbeAll{},
         {"claude-agent/default", "claude-agent/work", "claude-agent/old", "codex/default", "codex/work"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capacity_state().ledger.with([](capacity::Ledger& ledger) { ledger = capacity::Ledger{}; });
        engine_state().engines.with([&](auto& rows) {
            rows = {row(EngineId::claude,
                        {account("default", true), account("work", true), account("old", true),
                         account("out", false, "no")},
                        c.claude_adapter),
                    row(EngineId::codex, {account("default", true), account("work", true), account("out", false, "no")}),
                    row(EngineId::gemini, {account("default", true)}), row(EngineId::grok, {account("default", true)})};
        });
        probe_usage(*app, c.force, c.target);
        EXPECT_EQ(queued(), c.expected);
    }
    // A readiness refresh's ask, through the prober start-up sets, is a
    // routine probe.
    app->manage<RefreshSeams>(RefreshSeams{.probe_usage = probe_due_usage});
    capacity_state().ledger.with([](capacity::Ledger& ledger) { ledger = capacity::Ledger{}; });
    ask_for_usage_probe(*app);
    EXPECT_EQ(queued(), cases[0].expected);
}

usage::Probed read_of(std::vector<std::pair<std::string, Json>> limits) {
    usage::Probed probed;
    probed.limits = std::move(limits);
    return probed;
}

Json window(Json used, Json at = 1'700'000'000) {
    Json entry{{"info", {{"utilization", std::move(used)}}}};
    if (!at.is_null()) entry["at"] = std::move(at);
    return entry;
}

TEST_F(UsageProbeTest, RecordsWhatAReadLearned) {
    const capacity::AccountKey key{"codex", "default"};
    auto codex = row(EngineId::codex, {account("default", true)});
    codex.profiles[0].account = engines::Account{};
    codex.profiles[0].account->email = "a@example.com";
    codex.profiles[0].account->method = "chatgpt";
    codex.profiles[0].account->account_id = "acct-a";
    engine_state().engines.with([&](auto& rows) { rows = {codex}; });
    const auto record = [&](const usage::Read& read) {
        record_usage_probe(state().clock(), capacity_state(), engine_state(), EngineId::codex, "default", read, std::chrono::milliseconds{1500});
    };
    const auto warnings = [&] {
        std::size_t count = 0;
        for (const auto& line : logs->take())
            if (line.level == log::Level::warn) ++count;
        return count;
    };

    // The same failure twice warns once; another text warns again.
    record(std::unexpected(std::string{"no codex binary"}));
    record(std::unexpected(std::string{"no codex binary"}));
    EXPECT_EQ(warnings(), 1u);
    record(std::unexpected(std::string{"spawn codex: gone"}));
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(capacity_state().probe_errors.copy().at(key).first, "spawn codex: gone");

    // Unusable entries remember nothing and store no read time.
    auto same = read_of({{"five_hour", window(140)}, {"weekly", window(20, nullptr)}});
    same.account = codex.profiles[0].account;
    record(same);
    EXPECT_TRUE(limits_of(capacity_state(), EngineId::codex, "default").empty());
    EXPECT_FALSE(capacity_state().limits_read_at.copy().contains(key));
    EXPECT_FALSE(capacity_state().probe_errors.copy().contains(key));

    // A partial read remembers its entries and still shows the failure.
    auto partial = read_of({{"five_hour", window(30)}});
    partial.account = codex.profiles[0].account;
    partial.failure = "Codex did not report account limits. Recheck AI Engines.";
    record(partial);
    EXPECT_EQ(limits_of(capacity_state(), EngineId::codex, "default").size(), 1u);
    EXPECT_EQ(capacity_state().limits_read_at.copy().at(key), 1'700'000'000);
    EXPECT_EQ(capacity_state().probe_errors.copy().at(key).first, *partial.failure);

    // Another identity forgets the old windows before the new ones land.
    logs->clear();
    auto other = read_of({{"weekly", window(5)}});
    other.account = engines::Account{};
    other.account->email = "b@example.com";
    other.account->method = "chatgpt";
    other.account->account_id = "acct-b";
    record(other);
    const auto remembered = limits_of(capacity_state(), EngineId::codex, "default");
    EXPECT_EQ(remembered.size(), 1u);
    EXPECT_TRUE(remembered.contains("weekly"));
    EXPECT_EQ(engine_state().engines.copy()[0].profiles[0].account->email, "b@example.com");
    const auto lines = logs->take_messages();
    EXPECT_NE(std::ranges::find(lines, "agents: codex limits (default, 1.5 s): weekly 5%"), lines.end());

    // A stalled sign-in keeps the account facts, billing and provider and forgets nothing.
    engine_state().engines.with([](auto& rows) { rows[0].profiles[0].billing = engines::Billing::subscription; });
    auto stalled = read_of({});
    stalled.sign_in = usage::SignInFacts{.method = std::nullopt, .state = engines::SignedIn::State::stalled};
    record(stalled);
    const auto kept = engine_state().engines.copy()[0].profiles[0];
    EXPECT_EQ(kept.account->email, "b@example.com");
    EXPECT_EQ(kept.billing, engines::Billing::subscription);
    EXPECT_EQ(kept.signed_in.state, engines::SignedIn::State::stalled);
    EXPECT_FALSE(kept.ready);
    EXPECT_EQ(limits_of(capacity_state(), EngineId::codex, "default").size(), 1u);

    // Signed out: the windows and their read time are forgotten, and the log says so.
    logs->clear();
    auto out = read_of({});
    out.sign_in = usage::SignInFacts{.method = std::nullopt, .state = engines::SignedIn::State::no};
    record(out);
    EXPECT_TRUE(limits_of(capacity_state(), EngineId::codex, "default").empty());
    EXPECT_FALSE(capacity_state().limits_read_at.copy().contains(key));
    const auto forgot = logs->take_messages();
    EXPECT_NE(std::ranges::find(forgot, "agents: codex limits (default, 1.5 s): "), forgot.end());
}

}  // namespace
}  // namespace corvane::agents
