/*
 * Drives the gate that decides whether a probe of an engine or account runs again or its previous
 * result stands. The fixture tests feed starts into a Gate over a hand-moved clock, so each
 * decision follows from the recorded entry, the elapsed seconds and the flags passed in. The rule
 * tests cover the step before that, where a Pass is turned into an Ask whose fields become the
 * arguments of start. The last test covers the step after it, where rows kept from an earlier
 * check are brought up to date with newer published ones.
 */
#include "agents/engines/gate/gate.h"

#include <gtest/gtest.h>

#include "agents/engines/gate/checked.h"
#include "rt/clock.h"
#include "support/core.h"

namespace corvane::agents::gate {
namespace {

using engines::EngineId;
using std::chrono::seconds;

const std::optional<std::string> subject = "claude auth status";

Cell sign_in(EngineId engine, std::string profile) {
    return Cell{.profile = std::move(profile), .kind = Kind::sign_in, .engine = engine};
}
Cell engine_cell(EngineId engine) { return Cell{.profile = "", .kind = Kind::engine, .engine = engine}; }

// Unpacks an Ask into the positional arguments of Gate::start, so a test can pass on what
// engine_ask or sign_in_ask returned unchanged.
Decision start(Gate& gate, const Cell& cell, const Ask& ask) {
    return gate.start(cell, ask.force, ask.subject, ask.keep, ask.timed);
}

class GateTest : public ::testing::Test {
protected:
    // Unforced, timed, same subject, previous result available: once a cell has an entry, just
    // elapsed time or an unanswered mark can turn this into a go.
    Decision regular(const Cell& cell) { return gate.start(cell, Force::no, subject, Keep::yes, Timed::yes); }

    // Declared before gate because members are initialised in declaration order and gate is
    // constructed from this clock.
    rt::ManualClock clock;
    Gate gate{clock};
};

TEST_F(GateTest, IntervalIsTwoMinutesForEveryEngineAndKind) {
    for (const auto engine : engines::all_engines)
        for (const auto kind : {Kind::engine, Kind::sign_in, Kind::usage})
            EXPECT_EQ(interval_of(Cell{.profile = "", .kind = kind, .engine = engine}), seconds{120});

    // Here due and started are used separately: due asks without recording, started records. With
    // a start at 0 s, 119 s is too early and 120 s is due, so the boundary is inclusive.
    const auto cell = Cell::usage(EngineId::codex, "work");
    EXPECT_TRUE(gate.due(cell, Force::no));
    gate.started(cell);
    clock.advance(seconds{119});
    EXPECT_FALSE(gate.due(cell, Force::no));
    // Force overrides the clock, yet asking leaves the entry alone: the unforced question one
    // second later is still answered from the start at 0 s.
    EXPECT_TRUE(gate.due(cell, Force::yes));
    clock.advance(seconds{1});
    EXPECT_TRUE(gate.due(cell, Force::no));

    // start asks and records in one call. This cell goes at 120 s on the clock, skips at 239 and
    // goes at 240, which also shows that a skip does not restart the interval.
    const auto check = sign_in(EngineId::claude, "default");
    EXPECT_EQ(regular(check), Decision::go);
    clock.advance(seconds{119});
    EXPECT_EQ(regular(check), Decision::skip);
    clock.advance(seconds{1});
    EXPECT_EQ(regular(check), Decision::go);
    // That go restarted the interval.
    clock.advance(seconds{119});
    EXPECT_EQ(regular(check), Decision::skip);
}

TEST_F(GateTest, AnUnansweredCheckIsRetriedOnceEarly) {
    const auto check = sign_in(EngineId::codex, "work");
    EXPECT_EQ(regular(check), Decision::go);  // time 0: the probe stalls
    // Marks the entry made by the start above, so it has to follow that start. The mark makes the
    // cell due at 10 s instead of 120 s.
    gate.unanswered(check);
    clock.advance(seconds{10});
    EXPECT_TRUE(gate.due(check, Force::no));
    EXPECT_EQ(regular(check), Decision::go);  // the early retry stalls too
    // A second mark within the same interval earns no further retry, so a probe that keeps
    // stalling cannot run on every refresh.
    gate.unanswered(check);
    clock.advance(seconds{10});
    EXPECT_FALSE(gate.due(check, Force::no));
    EXPECT_EQ(regular(check), Decision::skip);
    // The early retry at 10 s does not move the interval: 10 + 10 + 99 = 119 s still skips, and
    // 120 s goes although the retry was just 110 s ago.
    clock.advance(seconds{99});  // 119 s after the first start
    EXPECT_EQ(regular(check), Decision::skip);
    clock.advance(seconds{1});
    EXPECT_EQ(regular(check), Decision::go);
    // A go at the full interval resets the entry: last moves to 120 s and both flags are cleared.
    EXPECT_EQ(gate.entry(check), (Entry{.subject = subject, .last = clock.monotonic_now(), .unanswered = false,
                                        .retried = false}));

    // Unanswered on a cell that never started creates nothing.
    gate.unanswered(sign_in(EngineId::codex, "never"));
    EXPECT_EQ(gate.entry(sign_in(EngineId::codex, "never")), std::nullopt);
}

TEST_F(GateTest, WhatMakesAStartGoOrSkip) {
    struct Case {
        std::string name;
        Force force;
        std::optional<std::string> subject;
        Keep keep;
        Timed timed;
        Decision decision;
        bool restarts;  // the entry now counts from this moment
    };
    // Every row is asked 30 s after a first go with the shared subject. Timed::no switches off the
    // interval and force, but a changed subject or a missing previous result still leads to a go.
    const Case cases[] = {
        {"within the interval", Force::no, subject, Keep::yes, Timed::yes, Decision::skip, false},
        {"forced", Force::yes, subject, Keep::yes, Timed::yes, Decision::go, true},
        {"forced but untimed and matching", Force::yes, subject, Keep::yes, Timed::no, Decision::skip, false},
        {"untimed and matching", Force::no, subject, Keep::yes, Timed::no, Decision::skip, false},
        {"another sign-in subject (a new tool)", Force::no, "other status", Keep::yes, Timed::no, Decision::go, true},
        {"no subject now", Force::no, std::nullopt, Keep::yes, Timed::yes, Decision::go, true},
        {"no previous result to fall back on", Force::no, subject, Keep::no, Timed::no, Decision::go, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gate per row keeps entries from leaking between cases. The clock is shared and
        // runs on by 30 s each time, which is why first is read inside the loop.
        Gate fresh{clock};
        const auto cell = sign_in(EngineId::claude, "default");
        ASSERT_EQ(fresh.start(cell, Force::no, subject, Keep::yes, Timed::yes), Decision::go);
        const auto first = clock.monotonic_now();
        clock.advance(seconds{30});
        EXPECT_EQ(fresh.start(cell, c.force, c.subject, c.keep, c.timed), c.decision);
        // Asserted, not expected, because the next lines dereference the optional.
        ASSERT_TRUE(fresh.entry(cell));
        // A skip must leave both time and subject as the first start recorded them. A go stores
        // the new subject even when it is nullopt.
        EXPECT_EQ(fresh.entry(cell)->last, c.restarts ? clock.monotonic_now() : first);
        EXPECT_EQ(fresh.entry(cell)->subject, c.restarts ? c.subject : subject);
    }
}

TEST(GateRules, WhatARefreshAsksForEachCell) {
    const auto regular = Pass{};
    // The engine list names Claude alone, but force without a target also reaches accounts of
    // other engines, as the Codex row in account_cases shows.
    const auto forced_all = Pass{.engines = {EngineId::claude}, .target = std::nullopt, .force = true};
    const auto codex_work = Pass::account(EngineId::codex, "work", false);
    const auto codex_work_forced = Pass::account(EngineId::codex, "work", true);
    // Keeps the unforced Codex target and replaces just the engine list, so the force expected for
    // Claude comes from that list.
    auto reinstall_claude = codex_work;
    reinstall_claude.engines = {EngineId::claude};

    struct EngineCase {
        std::string name;
        Pass pass;
        EngineId engine;
        Ask ask;
    };
    // Engine asks carry no subject. With a target set, an engine that is neither the target's nor
    // listed gets Timed::no, so an elapsed interval alone will not start it.
    const EngineCase engine_cases[] = {
        {"regular", regular, EngineId::claude, {Force::no, std::nullopt, Keep::yes, Timed::yes}},
        {"forced", forced_all, EngineId::claude, {Force::yes, std::nullopt, Keep::yes, Timed::yes}},
        {"another engine's account", codex_work, EngineId::claude, {Force::no, std::nullopt, Keep::yes, Timed::no}},
        {"the target's engine", codex_work, EngineId::codex, {Force::no, std::nullopt, Keep::yes, Timed::yes}},
        // Forced by name, it runs although the pass targets a Codex account.
        {"forced beside another engine's target", reinstall_claude, EngineId::claude,
         {Force::yes, std::nullopt, Keep::yes, Timed::yes}},
    };
    for (const auto& c : engine_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine_ask(c.pass, c.engine, true), c.ask);
    }
    // The last argument says whether a previous row exists; without one there is nothing to keep,
    // and start then goes whatever the time.
    EXPECT_EQ(engine_ask(regular, EngineId::grok, false).keep, Keep::no);

    struct AccountCase {
        std::string name;
        Pass pass;
        EngineId engine;
        std::string profile;
        Force force;
        Timed timed;
    };
    // An account is the target when engine and profile id both match. Matching one of them gives
    // Force::no and Timed::no, even if the pass is forced.
    const AccountCase account_cases[] = {
        {"regular", regular, EngineId::claude, "default", Force::no, Timed::yes},
        {"forced, no target", forced_all, EngineId::codex, "work", Force::yes, Timed::yes},
        {"the target, forced", codex_work_forced, EngineId::codex, "work", Force::yes, Timed::yes},
        {"the target", codex_work, EngineId::codex, "work", Force::no, Timed::yes},
        {"same engine, another account", codex_work_forced, EngineId::codex, "home", Force::no, Timed::no},
        {"same id, another engine", codex_work_forced, EngineId::claude, "work", Force::no, Timed::no},
    };
    for (const auto& c : account_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sign_in_ask(c.pass, c.engine, c.profile, subject, true),
                  (Ask{.force = c.force, .subject = subject, .keep = Keep::yes, .timed = c.timed}));
    }

    using State = engines::SignedIn::State;
    // Stalled and unknown count as unanswered, while no is a real answer and waits out the
    // interval. Without a subject, unknown does not earn an early retry.
    EXPECT_TRUE(leaves_unanswered(subject, State::stalled));
    EXPECT_TRUE(leaves_unanswered(subject, State::unknown));
    EXPECT_FALSE(leaves_unanswered(subject, State::no));
    EXPECT_FALSE(leaves_unanswered(std::nullopt, State::unknown));
}

TEST_F(GateTest, AnAccountRefreshLeavesOtherEnginesAlone) {
    const auto claude = engine_cell(EngineId::claude);
    const auto claude_default = sign_in(EngineId::claude, "default");
    const auto codex = engine_cell(EngineId::codex);
    const auto codex_work = sign_in(EngineId::codex, "work");
    // Nothing recorded and no previous rows: everything is probed.
    for (const auto& [cell, ask] : {std::pair{claude, engine_ask(Pass{}, EngineId::claude, false)},
                                    std::pair{claude_default, sign_in_ask(Pass{}, EngineId::claude, "default", subject, false)},
                                    std::pair{codex, engine_ask(Pass{}, EngineId::codex, false)},
                                    std::pair{codex_work, sign_in_ask(Pass{}, EngineId::codex, "work", subject, false)}})
        EXPECT_EQ(start(gate, cell, ask), Decision::go);

    // At 200 s a timed ask would go for every cell, so the Claude skips below come from Timed::no
    // and not from the clock.
    clock.advance(seconds{200});  // long past every interval
    const auto pass = Pass::account(EngineId::codex, "work", true);
    EXPECT_EQ(start(gate, claude, engine_ask(pass, EngineId::claude, true)), Decision::skip);
    EXPECT_EQ(start(gate, claude_default, sign_in_ask(pass, EngineId::claude, "default", subject, true)),
              Decision::skip);
    EXPECT_EQ(start(gate, codex, engine_ask(pass, EngineId::codex, true)), Decision::go);
    EXPECT_EQ(start(gate, codex_work, sign_in_ask(pass, EngineId::codex, "work", subject, true)), Decision::go);
    // A Claude account the gate never saw is probed even by this pass.
    EXPECT_EQ(start(gate, sign_in(EngineId::claude, "new"), sign_in_ask(pass, EngineId::claude, "new", subject, true)),
              Decision::go);
}

// Builds a signed-in row in which everything but id, label and plan is fixed, so rows differ in
// just those.
engines::ProfileReadiness account_row(std::string id, std::string label, std::string plan) {
    engines::ProfileReadiness row;
    row.id = std::move(id);
    row.label = std::move(label);
    row.signed_in = {.state = engines::SignedIn::State::yes, .method = std::nullopt};
    row.account = engines::Account{.email = "a@example.com", .plan = std::move(plan), .method = {}, .account_id = {},
                                   .organization_id = {}, .organization_name = {}, .observed_at = {},
                                   .provider_host = {}};
    return row;
}

TEST(CheckedCatchUp, CarriesForwardOnlyKeptAccountsWhoseFactsChanged) {
    support::TempDir data;
    engines::EngineReadiness ours;
    ours.id = EngineId::codex;
    ours.profiles = {account_row("default", "Default", "free"), account_row("probed", "Probed", "free"),
                     account_row("renamed", "Renamed", "free")};
    // Copied before the edits, so latest differs from ours in exactly the three fields changed
    // below.
    auto latest = ours;
    latest.profiles[0].account->plan = "pro";
    latest.profiles[1].account->plan = "pro";
    latest.profiles[2].label = "Old name";
    engines::EngineReadiness claude;  // no published row for it
    claude.profiles = {account_row("default", "Default", "free")};

    // "probed" is left out of kept, which marks its row as this check's own result: it stays
    // "free" although the published row says "pro".
    Checked checked{.rows = {claude, ours},
                    .checked_engines = {},
                    .kept = {{EngineId::codex, "default"}, {EngineId::codex, "renamed"}, {EngineId::claude, "default"}}};
    checked.catch_up({latest}, data.path(), shellenv::ShellEnv::degraded("/root", "root", "/bin/sh"),
                     profiles::Profiles{});

    // Kept, but latest holds no row for this engine, so there is nothing to carry over and the row
    // stays as it was.
    EXPECT_EQ(checked.rows[0], claude);
    const auto& codex = checked.rows[1];
    EXPECT_EQ(codex.profile("default")->account->plan, "pro");
    EXPECT_EQ(codex.profile("probed")->account->plan, "free");
    // Compares the whole row: a differing label is not a changed fact, so "Renamed" survives and
    // "Old name" is not brought back.
    EXPECT_EQ(*codex.profile("renamed"), ours.profiles[2]);
}

}  // namespace
}  // namespace corvane::agents::gate
