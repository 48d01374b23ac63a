// Prepared starts that are refused or retired before or after their
// adapter runs, and what each leaves behind.

#include "agents/commands/launch/spawn/prepared_session_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/state.h"
#include "agents/capacity/usage/usage.h"
#include "agents/engines/state.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/permission_preference/permission_preference.h"
#include "agents/commands/launch/spawn/prepared_session.h"
#include "agents/commands/launch/spawn/retire_attempt.h"
#include "agents/commands/launch/spawn/spawn_gate.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/init/init.h"
#include "agents/runtime/state/sessions.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

// The start gets as far as its grant and is then refused, because the binding in the launch no
// longer equals the one in the registry. A refusal at that point has something to undo, which the
// last checks cover.
TEST_F(PreparedSessionTest, AnAccountReboundBeforeTheSpawnStartsNoAdapter) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
    // The launch has to be taken before the registry changes, as it carries the old binding,
    // without backups. The entry changed below is the last one, which this call has just appended.
    auto launch = agent_launch();
    // Another backup list since the launch was checked.
    app->state<profiles::ProfilesState>().profiles.with([](profiles::Profiles& registry) {
        profiles::FallbackAccount backup;
        backup.engine = "grok";
        backup.profile = "default";
        registry.agent_bindings.back().fallbacks.push_back(backup);
    });
    const auto refused = start_agent(std::move(launch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), choice_changed_text);
    // No run of the adapter shows that the comparison comes before the spawn and not after it.
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_TRUE(adapters_gone());
    EXPECT_EQ(registered(), 0U);
    // Retired: the grant revoked, the end reported, the refusal noted.
    ASSERT_EQ(doubles.grants.revoked.size(), 1U);
    EXPECT_EQ(requests_to("/api/corvane/desktop/session/report"), 1U);
    EXPECT_EQ(doubles.notes.details, std::vector<std::string>{std::string{choice_changed_text}});
}

// The lane's captured policy is the session's permission preference; one
// that does not read retires the attempt before any adapter runs.
TEST_F(PreparedSessionTest, ALaneProofWhosePolicyDoesNotReadIsRetired) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
    StartRequest request = persona_start();
    request.anchor.kind = session::SessionAnchor::Persona{.group = 3, .persona = "my-agent"};
    request.profile = "default";
    request.model = "grok-4";
    // The signed-in context supplies the platform address for both the provenance and the proof's
    // scope, so these two agree and the policy is left as the reason for the refusal.
    const auto context = app->state<auth::AuthState>().context();
    ASSERT_TRUE(context);
    StartSeed seed;
    seed.agent_provenance = session::AgentProvenance{.ownership_epoch = 0, .origin = context->api_base, .owner = 7};
    seed.lane_proof = personal_jobs::LaneProof{.scope = {context->api_base, 7, "m-1"},
                                               .host_epoch = 1,
                                               .lane = "quick",
                                               .config_revision = 4,
                                               .policy = "sometimes"};
    // The fixture's own start passes an empty seed, so this test calls the start directly to hand
    // over the lane proof.
    const auto refused = support::run_task(app->state<rt::Runtime>(),
                                           start_prepared_session(*app, request, std::move(seed), std::nullopt,
                                                                  std::nullopt, std::nullopt, engines::EngineId::grok),
                                           std::chrono::seconds(60));
    ASSERT_FALSE(refused);
    // The expected text comes from the parser itself, so a new wording there does not break this
    // test; it does require that "sometimes" stays a value the parser refuses.
    EXPECT_EQ(refused.error().text(), permission_preference::parse("sometimes").error());
    // A plain failure, unlike the usage block further down, which is reported as a candidate
    // failure.
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::plain);
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_EQ(registered(), 0U);
    // The grant had already been given when the policy was read, so it has to be given back once
    // and the end reported once.
    ASSERT_EQ(doubles.grants.revoked.size(), 1U);
    EXPECT_EQ(requests_to("/api/corvane/desktop/session/report"), 1U);
}

// Unlike the refusals before the spawn, this one comes when the adapter has already run, so the
// start also has to stop a process. The grants double decides how the wait for the tools ends.
TEST_F(PreparedSessionTest, AnAgentWhoseToolsNeverBecomeReadyIsRetired) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    // Live changes of the starting session are reported as well as its end.
    for (int i = 0; i < 8; ++i) platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
    struct Case {
        broker::GrantWait wait;
        std::string_view text;
    };
    const Case cases[] = {
        {broker::GrantWait::gone, "the scoped Corvane grant disappeared before startup"},
        {broker::GrantWait::timed_out,
         "Corvane tools did not become ready; open the session, stop it, then update or restart the agent"},
    };
    // One launch serves both rounds, passed by copy each time. Calling agent_launch again would
    // append a second binding to the registry.
    const auto launch = agent_launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        doubles.grants.wait = c.wait;
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        // The count runs on through the whole test, so each round compares with its own starting
        // value: from 0 to 1 in the first round, from 1 to 2 in the second.
        const auto runs = adapter_runs();
        const auto refused = start_agent(launch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        // The adapter ran, and nothing of it is left.
        EXPECT_EQ(adapter_runs(), runs + 1);
        // The processes may still be ending when the refusal is returned, so their absence is
        // waited for and not checked once.
        EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
        EXPECT_EQ(registered(), 0U);
        // Both lists grow from round to round, so the last entries belong to the start just
        // refused. Equal ids show that its own grant was the one revoked.
        EXPECT_EQ(doubles.grants.revoked.back(), doubles.broker.registered.back().sid);
    }
    // A lower bound, since live changes use the same path: two cases give at least two reports.
    EXPECT_GE(requests_to("/api/corvane/desktop/session/report"), std::size(cases));
}

// The admission hook serves as a way in between the first checks and the spawn: it makes the
// change and then admits the start. The refusal must therefore come from a later look at the
// accounts and the updating engines.
TEST_F(PreparedSessionTest, APersonsStartChangedBeforeItsSpawnStartsNoAdapter) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    const auto folder = home / "grok-work";
    std::filesystem::create_directories(folder);
    std::ofstream{folder / "auth.json"} << "{}";
    auto& accounts = app->state<profiles::ProfilesState>();
    auto& engine_state = app->state<engines::EnginesState>();
    struct Case {
        const char* name;
        std::function<void()> change;  // made once the account was checked and admitted
        std::string_view text;
    };
    const Case cases[] = {
        {"account removed",
         [&] { accounts.profiles.with([](profiles::Profiles& registry) { registry.by_engine["grok"].clear(); }); },
         account_changed_text},
        {"account moved",
         [&] {
             // The account keeps its id and stays listed, but its folder is no longer the one that
             // was checked. front needs an entry, which the round puts there before it starts.
             accounts.profiles.with([&](profiles::Profiles& registry) {
                 registry.by_engine["grok"].front().config_dir = home / "elsewhere";
             });
         },
         account_changed_text},
        {"engine updating",
         [&] { engine_state.updating.with([](std::set<engines::EngineId>& set) { set.insert(engines::EngineId::grok); }); },
         updating_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round begins from the same state: no engine updating and the one account in its
        // first folder. Without this the change of an earlier case would decide the later ones.
        engine_state.updating.with([](std::set<engines::EngineId>& set) { set.clear(); });
        accounts.profiles.with([&](profiles::Profiles& registry) {
            registry.by_engine["grok"] = {account("work", folder)};
        });
        // Admission can be asked more than once in a start, so the changes bear repeating:
        // clearing an empty list, setting the same folder or inserting the same engine again
        // alters nothing. The empty result means no usage block, which keeps usage out of the
        // refusal.
        app->state<StartServices>().neighbours.admission = [&](const PreparedNeighbours::AdmissionAsk&) {
            c.change();
            return std::optional<usage::AvailabilityBlock>{};
        };
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        auto request = persona_start();
        request.profile = "work";
        const auto refused = start(request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        EXPECT_EQ(adapter_runs(), 0U);
        EXPECT_EQ(registered(), 0U);
        // A person's start gives its grant back through the broker double, so that list is read
        // here and not the grants double used by the agent starts.
        EXPECT_EQ(doubles.broker.revoked.back(), doubles.broker.registered.back().sid);
        // The refused start must not stay behind among the sessions that are still starting.
        EXPECT_TRUE(app->state<SessionsState>().unpublished.snapshot().empty());
    }
}

TEST_F(PreparedSessionTest, AUsageBlockAtTheSpawnIsTheFailure) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
    const usage::AvailabilityBlock block{.reason = usage::AdmissionReason::quota,
                                         .retry_at = 1700000000,
                                         .detail = "Grok's usage limit is reached until 5 pm."};
    // Admitted while the start was checked, blocked by the time it spawns.
    int asked = 0;
    // The first question makes asked 1, and 1 > 1 is false, so the start is admitted. The second
    // makes it 2 and returns the block, as do any later ones.
    app->state<StartServices>().neighbours.admission = [&](const PreparedNeighbours::AdmissionAsk&) {
        return ++asked > 1 ? std::optional{block} : std::nullopt;
    };
    const auto refused = start_agent(agent_launch());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), block.detail);
    // The failure is of the candidate kind and carries the whole block, so the caller also gets
    // the reason and the retry time and not just the text.
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::candidate);
    EXPECT_EQ(refused.error().block(), block);
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_EQ(registered(), 0U);
    // The second question comes after the grant was obtained, which is why there is one to revoke.
    EXPECT_EQ(doubles.grants.revoked.size(), 1U);
}

// The seed is built as for the fenced standby that succeeds in the other test file, but this start
// brings neither a launch nor a reservation key.
TEST_F(PreparedSessionTest, AStandbyWithoutAFenceIsRevokedAndTornDown) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    auto seed = standby_seed("op-1", "succ-1");
    const auto refused = support::run_task(app->state<rt::Runtime>(),
                                           start_prepared_session(*app, persona_start(), std::move(seed), std::nullopt,
                                                                  std::nullopt, std::nullopt, engines::EngineId::grok),
                                           std::chrono::seconds(60));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Missing refresh ownership fence.");
    // The missing fence is noticed after the adapter was spawned, so the refusal has a running
    // session to tear down.
    EXPECT_EQ(adapter_runs(), 1U);
    // The start gives the grant back, and so does the ended session's sink.
    ASSERT_FALSE(doubles.broker.revoked.empty());
    // The successor's id from the seed is the session's id, and the grant is revoked under it. The
    // first entry is compared because a second may follow.
    EXPECT_EQ(doubles.broker.revoked.front(), "succ-1");
    EXPECT_EQ(registered(), 0U);
    EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
    // A standby's refusals are its own; the supervisor hears none.
    EXPECT_TRUE(doubles.notes.refusals.empty());
}

// All four starts are refused for the same reason, a changed binding. What varies is whether the
// revoke and the report succeed, and the text names the first of these that was not confirmed.
TEST_F(PreparedSessionTest, RetirementSaysWhatItCouldNotConfirm) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    // The launch keeps the profile "default" while the registry's copy becomes "other". The
    // mismatch stays for the whole test, so one launch can be used in every round.
    auto launch = agent_launch();
    app->state<profiles::ProfilesState>().profiles.with(
        [](profiles::Profiles& registry) { registry.agent_bindings.back().profile = "other"; });
    struct Case {
        bool revoked;
        int report_status;
        std::string_view text;
    };
    // The revoke takes precedence over the report: with both failing, as in the second case, the
    // text is about the revoke. The third has a confirmed revoke and a report answered with 400,
    // so the report is named. With both confirmed, the fourth shows the original reason.
    const Case cases[] = {
        {false, 200, revoke_unconfirmed_text},
        {false, 400, revoke_unconfirmed_text},
        // Only a report the platform confirmed counts: a refusal is not one.
        {true, 400, report_undelivered_text},
        {true, 200, choice_changed_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        doubles.grants.revoke_confirmed = c.revoked;
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        // The body says true in every case, so the status code alone tells a confirmed report from
        // a refused one.
        platform.reply("POST", "/api/corvane/desktop/session/report", c.report_status, R"({"status":true})");
        // Taken before the start, because the count includes the reports of earlier rounds.
        const auto reports = requests_to("/api/corvane/desktop/session/report");
        const auto refused = start_agent(launch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        // Both ran, whatever the other's outcome.
        EXPECT_EQ(requests_to("/api/corvane/desktop/session/report"), reports + 1);
    }
    // The double records a revoke even when it is set not to confirm it, so four cases give four
    // entries.
    EXPECT_EQ(doubles.grants.revoked.size(), std::size(cases));
    EXPECT_EQ(adapter_runs(), 0U);
}

// A start whose services lack one of start-up's hooks fails before any
// adapter runs.
TEST_F(PreparedSessionTest, AStartWithoutStartUpsHooksSpawnsNothing) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    // A reference to the application's own services, so a hook cleared here is missing for the
    // start as well.
    auto& services = app->state<StartServices>();
    const std::function<void()> unset[] = {[&] { services.give_up = {}; }, [&] { services.on_usage = {}; },
                                           [&] { services.validate_refresh = {}; }};
    for (const auto& clear : unset) {
        // The hooks are set again before one is cleared, so each round lacks exactly one. In the
        // second round, for example, give_up is back and on_usage is gone.
        set_start_hooks(*app, services);
        clear();
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
        const auto refused = start(persona_start());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "start-up did not set the start's recovery and refresh hooks");
    }
    // Checked once after the loop, since a run or a registration in any of the three rounds would
    // still show in these counts.
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_EQ(registered(), 0U);
}

}  // namespace
}  // namespace corvane::agents::commands
