/*
 * Runs prepared starts against the scripted adapter and checks both the result and what is left
 * behind. A start that succeeds ends up among the live sessions or, for a fenced successor, in the
 * standby map; a refused one must return a given text. The refusals fall at different stages:
 * before the grant, between the account check and the spawn, and after the adapter ran. The
 * adapter run count tells the last two apart, and the broker and grants doubles show whether the
 * grant was given back. Tests that start a session successfully close it before they end.
 */
#include "agents/launch/spawn/prepared_session_fixture.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "agents/capacity/usage/usage.h"
#include "agents/disk/repos.h"
#include "agents/launch/checks/start_seed.h"
#include "agents/launch/owned/owned_launch.h"
#include "agents/launch/permission_preference.h"
#include "agents/launch/spawn/prepared_session.h"
#include "agents/launch/spawn/retire_attempt.h"
#include "agents/launch/spawn/spawn_gate.h"
#include "agents/launch/spawn/start_services.h"
#include "agents/launch/start_request.h"
#include "agents/recovery/marked/marked.h"
#include "agents/recovery/marked/proc.h"
#include "agents/runtime/init/init.h"
#include "agents/runtime/state/state.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

// Initialised before main runs, so the environment is registered by the time the tests begin.
// Nothing reads the reference, hence the attribute.
[[maybe_unused]] auto& display_environment = support::add_display_environment();

// This grok answers "version", but no sign-in file is written, so the start stops at the sign-in
// check. No grant reply is queued because the start does not get that far.
TEST_F(PreparedSessionTest, ARefusalBeforeTheGrantLeavesNothingToUndo) {
    program("grok", "[ \"$1\" = version ] && echo 'grok 1.2.0'\nexit 1\n");
    const auto refused = start(item_start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Grok is not signed in \u2014 Open Terminal and run `grok login`");
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::candidate);
    // An empty broker list means no grant was registered that would need revoking, and the empty
    // snapshot that the start no longer holds its place.
    EXPECT_TRUE(doubles.broker.registered.empty());
    EXPECT_TRUE(app->state<AgentsState>().unpublished.snapshot().empty());
}

TEST_F(PreparedSessionTest, APersonaStartRegistersTheLiveSession) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    // The detail is printed on a mismatch, since it is the session's own account of why it is in
    // another state.
    EXPECT_EQ(started->state, session::State::waiting) << started->detail.value_or("");
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    ASSERT_EQ(doubles.broker.registered.size(), 1U);
    // Compares the whole list, so a second placement or one under another session id fails as
    // well.
    EXPECT_TRUE(doubles.broker.revoked.empty());
    // Placed in its scope by the gate, before the child ran.
    EXPECT_EQ(doubles.enforcer.prepared, (std::vector{resources::Slot{started->sid, 4096}}));
    // Live now: no longer held as a start.
    EXPECT_TRUE(app->state<AgentsState>().unpublished.snapshot().empty());
    // The shared account is never probed for usage at start.
    EXPECT_TRUE(doubles.probes.empty());
    close(live);
}

// Reads the adapter's real environment from /proc, so every program between the start and the
// adapter must pass the entries on in their order. That is why this test replaces the shell script
// from grok_adapter with a Python one.
TEST_F(PreparedSessionTest, TheAdapterCarriesTheWorkTagLastAndItsWorkIsLive) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    // The protocol side without a shell in between, which would reorder the
    // environment it hands on.
    std::string argv = "[";
    // Builds a Python list literal such as ["python3", "peer.py", ]; Python accepts the trailing
    // comma. Words must not contain double quotes or backslashes, since nothing is escaped.
    for (const auto& word : scenario.argv()) argv += "\"" + word + "\", ";
    argv += "]";
    const auto program = bin / "grok";
    // A Python dict keeps insertion order, so the environment read from /proc/self/environ reaches
    // execvpe in the order it was given. The exec keeps the process id, which lets root_pid lead
    // to the adapter itself below. The list text is pasted twice: once with [0] for the program
    // and once as its arguments.
    support::write_file(program, "#!/usr/bin/python3\n"
                                 "import os, sys\n"
                                 "if sys.argv[1:2] == [\"version\"]: print(\"grok 1.2.0\"); sys.exit(0)\n"
                                 // Python adds LC_CTYPE to its own environment; the
                                 // adapter gets the one this script was given.
                                 "env = dict(e.split(b\"=\", 1) for e in open(\"/proc/self/environ\", \"rb\").read().split(b\"\\0\") if e)\n"
                                 "if sys.argv[1:2] == [\"agent\"]: os.execvpe(" + argv + "[0], " + argv + ", env)\n"
                                 "sys.exit(1)\n");
    // The file has to be executable to be found and run as "grok".
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    // The kernel shows the environment as it was at exec, its entries separated by NUL bytes. The
    // read has to come before close, while the process exists.
    const auto environ =
        marked::split_nul(support::read_file("/proc/" + std::to_string(live->root_pid()) + "/environ"));
    ASSERT_FALSE(environ.empty());
    // Being present is not enough: the tag must be the last entry, so one appended after it by the
    // start would fail here.
    EXPECT_EQ(environ.back(), "REDEZIDID_WORK=" + started->sid);
    EXPECT_TRUE(marked::works().all().contains(started->sid));
    // A session that succeeds no other is the root of its own work, so the lookup returns the id
    // it was given.
    const auto work = app->state<AgentsState>().index.with([&](const journal::Index& index) {
        return marked::root_of(index.sessions, started->sid);
    });
    EXPECT_EQ(work, started->sid);
    close(live);
    // Its work ended with it.
    EXPECT_TRUE(support::wait_until([&] { return !marked::works().all().contains(started->sid); }));
}

// A server the session's work left running is stopped when the session
// ends, and the platform hears of the ended session once.
TEST_F(PreparedSessionTest, AnEndedSessionsStoppedWorkIsReported) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start(persona_start());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    const auto folder = home / "work";
    std::filesystem::create_directories(folder);
    // Registers the folder for this work before the server starts in it. The session is its own
    // root, so the same id is given twice.
    marked::works().begin(started->sid, started->sid, folder);
    support::TempDir server_bin;
    // The copy is named "node" because the summary groups stopped processes by kind, and the last
    // check expects that name.
    std::filesystem::copy_file(CORVANE_MARKED_SERVER, server_bin / "node");
    auto environment = support::ChildEnvironment::inherited();
    // This variable marks the process as the session's work; the server is a child of the test,
    // not of the adapter, so ancestry would not show it.
    environment.set(std::string{marked::work_variable}, started->sid);
    support::Child server{support::ChildOptions{
        .argv = {(server_bin / "node").string()}, .environment = environment, .working_dir = folder}};
    // The server must be up before the session closes; otherwise there might be nothing to stop
    // yet.
    ASSERT_EQ(server.read_line(std::chrono::seconds(10)), "ready");

    close(live);
    // Collects the session id of every report so far and reads the requests afresh on each call,
    // so it can be polled.
    const auto reports = [&] {
        std::vector<std::string> sids;
        for (const auto& request : platform.requests())
            if (request.path() == "/api/corvane/desktop/session/report")
                sids.push_back(Json::parse(request.body).at("sid").get<std::string>());
        return sids;
    };
    // The session's live changes are reported too; the end carries what was stopped.
    ASSERT_TRUE(support::wait_until([&] { return live->summary().stopped_work.has_value(); }, std::chrono::seconds(30)));
    // A stopped-work summary on the session does not yet mean that a report has reached the
    // platform, so the two are awaited separately.
    ASSERT_TRUE(support::wait_until([&] { return !reports().empty(); }, std::chrono::seconds(30)));
    for (const auto& sid : reports()) EXPECT_EQ(sid, started->sid);
    // Exactly one process of one kind: the adapter itself is not counted as stopped work.
    EXPECT_EQ(live->summary().stopped_work->dump(), R"({"count":1,"kinds":{"node":1}})");
}

TEST_F(PreparedSessionTest, AnItemStartIsRecordedInItsRepository) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    // The temporary folder may lie behind a symbolic link. Resolving it first lets the path
    // recorded by the start compare equal to this one.
    const auto repository = std::filesystem::canonical(home.path()) / "code" / "app";
    std::filesystem::create_directories(repository);
    auto& agents = app->state<AgentsState>();
    // Seeds the repository with a last use of 1, so the later check for more than 1 proves that
    // the start touched it again and did not merely find it there.
    agents.repos.with([&](repos::Repos& repos) { static_cast<void>(repos.touch_at(repository, 1)); });
    auto request = item_start();
    request.cwd = repository;
    // No grant: a person's item session starts without brokered tools.
    platform.reply("POST", "/api/corvane/desktop/session/grant", 503, "{}");
    const auto started = start(request);
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(live_session(started->sid));
    EXPECT_TRUE(doubles.broker.registered.empty());
    // The front of the recent list must be this repository, with a newer time than the seeded one.
    EXPECT_TRUE(agents.repos.with([&](const repos::Repos& repos) { return repos.recent.front().path == repository && repos.recent.front().last_used > 1; }));
    EXPECT_TRUE(agents.index.with([&](journal::Index& index) {
        return std::ranges::any_of(index.sessions, [&](const auto& entry) { return entry.sid == started->sid; });
    }));
    close(live_session(started->sid));
}

// The page is opened before the start, because it can report just the session lists sent while it
// listens.
TEST_F(PreparedSessionTest, AnAgentStartPassesTheGateAndRegisters) {
    open_page();
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    const auto started = start_agent(agent_launch());
    ASSERT_TRUE(started) << started.error().text();
    const auto live = live_session(started->sid);
    ASSERT_TRUE(live);
    // Comparing whole lists checks the count too: the gate is asked once for agent 9, cleared
    // once, and the tools are awaited once for this session.
    EXPECT_EQ(doubles.gate.checked, (std::vector<std::pair<std::uint64_t, bool>>{{9, true}}));
    EXPECT_EQ(doubles.gate.cleared, std::vector<std::uint64_t>{9});
    EXPECT_EQ(doubles.grants.waited, std::vector{started->sid});
    EXPECT_TRUE(doubles.broker.revoked.empty());
    EXPECT_TRUE(doubles.grants.revoked.empty());
    // The pages learn of it.
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& [event, value] : reports)
            if (event == "agent:sessions" && value.find(started->sid) != std::string::npos) return true;
        return false;
    }));
    close(live);
}

// The launch keeps the binding as it was checked while the registry's copy gains a backup account.
// The start compares them again before it spawns and refuses on the difference, though the account
// itself is unchanged.
TEST_F(PreparedSessionTest, AnAccountReboundBeforeTheSpawnStartsNoAdapter) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
    auto launch = agent_launch();
    // Another backup list since the launch was checked.
    app->state<AgentsState>().profiles.with([](profiles::Profiles& registry) {
        profiles::FallbackAccount backup;
        backup.engine = "grok";
        backup.profile = "default";
        registry.agent_bindings.back().fallbacks.push_back(backup);
    });
    const auto refused = start_agent(std::move(launch));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), choice_changed_text);
    // Zero runs place the refusal before the spawn, so there is no process to wait for and
    // adapters_gone is checked directly.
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
    const auto context = app->state<auth::AuthState>().context();
    ASSERT_TRUE(context);
    StartSeed seed;
    // Origin, owner 7 and machine "m-1" agree with the sign-in and machine set up by the fixture.
    // With these in order, the unreadable policy is what the start trips over.
    seed.agent_provenance = session::AgentProvenance{.ownership_epoch = 0, .origin = context->api_base, .owner = 7};
    seed.lane_proof = personal_jobs::LaneProof{
        {{"scope", {{"origin", context->api_base}, {"owner", 7}, {"machine_uid", "m-1"}}},
         {"host_epoch", 1},
         {"lane", "quick"},
         {"config_revision", 4},
         {"policy", "sometimes"}}};
    const auto refused = support::run_task(app->state<rt::Runtime>(),
                                           start_prepared_session(*app, request, std::move(seed), std::nullopt,
                                                                  std::nullopt, std::nullopt, engines::EngineId::grok),
                                           std::chrono::seconds(60));
    ASSERT_FALSE(refused);
    // The expected text comes from the parser itself, so the test holds that its message is passed
    // on unchanged, whatever the wording.
    EXPECT_EQ(refused.error().text(), permission_preference::parse("sometimes").error());
    // A plain failure, unlike the candidate kind that a missing sign-in or a usage block gives.
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::plain);
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_EQ(registered(), 0U);
    ASSERT_EQ(doubles.grants.revoked.size(), 1U);
    EXPECT_EQ(requests_to("/api/corvane/desktop/session/report"), 1U);
}

// The late stage: the adapter has run by the time the wait for its tools fails, so retirement must
// stop a process as well as revoke the grant.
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
    // Made once, outside the loop, so the registry holds a single binding; every pass starts from
    // a copy of the same launch.
    const auto launch = agent_launch();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        doubles.grants.wait = c.wait;
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        // The run log grows across the cases, so each pass compares with its own starting count.
        const auto runs = adapter_runs();
        const auto refused = start_agent(launch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        // The adapter ran, and nothing of it is left.
        EXPECT_EQ(adapter_runs(), runs + 1);
        // The adapter's group may outlast the refusal for a moment, hence the wait.
        EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
        EXPECT_EQ(registered(), 0U);
        // Ties the revocation to the grant of this very pass, as both lists also keep the entries
        // of the earlier one.
        EXPECT_EQ(doubles.grants.revoked.back(), doubles.broker.registered.back().sid);
    }
    // A lower bound, because changes of state during a start are reported too and their number is
    // not fixed.
    EXPECT_GE(requests_to("/api/corvane/desktop/session/report"), std::size(cases));
}

// Uses the admission double as a point in time: the start asks it after checking the account, and
// the answer changes the world before the spawn. The start has to look again to notice.
TEST_F(PreparedSessionTest, APersonsStartChangedBeforeItsSpawnStartsNoAdapter) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    const auto folder = home / "grok-work";
    std::filesystem::create_directories(folder);
    std::ofstream{folder / "auth.json"} << "{}";
    auto& agents = app->state<AgentsState>();
    struct Case {
        const char* name;
        std::function<void()> change;  // made once the account was checked and admitted
        std::string_view text;
    };
    // A start may ask for admission more than once, so each change must give the same state when
    // repeated; clearing, assigning and inserting into a set all do.
    const Case cases[] = {
        {"account removed",
         [&] { agents.profiles.with([](profiles::Profiles& registry) { registry.by_engine["grok"].clear(); }); },
         account_changed_text},
        {"account moved",
         [&] {
             agents.profiles.with([&](profiles::Profiles& registry) {
                 registry.by_engine["grok"].front().config_dir = home / "elsewhere";
             });
         },
         account_changed_text},
        {"engine updating",
         [&] { agents.updating.with([](std::set<engines::EngineId>& set) { set.insert(engines::EngineId::grok); }); },
         updating_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes the previous case first: the updating mark and the changed account would
        // otherwise carry over and decide the next result.
        agents.updating.with([](std::set<engines::EngineId>& set) { set.clear(); });
        agents.profiles.with([&](profiles::Profiles& registry) {
            registry.by_engine["grok"] = {account("work", folder)};
        });
        // Returns no block, so admission itself lets the start through and the refusal has to come
        // from the later check. The captured case lives as long as the pass, and the next pass
        // installs a new hook.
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
        // This start has no agent launch or lane proof, and its grant goes back through the
        // broker; the agent and lane tests look at the grants double instead.
        EXPECT_EQ(doubles.broker.revoked.back(), doubles.broker.registered.back().sid);
        EXPECT_TRUE(app->state<AgentsState>().unpublished.snapshot().empty());
    }
}

// Shows that admission is asked again at the spawn and that the later answer decides, with the
// block passed on whole.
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
    app->state<StartServices>().neighbours.admission = [&](const PreparedNeighbours::AdmissionAsk&) {
        // The first call raises the counter to 1 and admits; the second makes it 2 and returns the
        // block, as do later ones.
        return ++asked > 1 ? std::optional{block} : std::nullopt;
    };
    const auto refused = start_agent(agent_launch());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), block.detail);
    EXPECT_EQ(refused.error().kind(), model_selection::FailureKind::candidate);
    // The block travels with the failure as data, not just as its text, so a caller can still read
    // the reason and the retry time.
    EXPECT_EQ(refused.error().block(), block);
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_EQ(registered(), 0U);
    EXPECT_EQ(doubles.grants.revoked.size(), 1U);
}

// A persona start brings no agent launch, so this successor has no ownership fence. The refusal
// comes after the adapter started, which the single run confirms, and so both the grant and the
// process have to be cleaned up.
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
    EXPECT_EQ(adapter_runs(), 1U);
    // The start gives the grant back, and so does the ended session's sink.
    ASSERT_FALSE(doubles.broker.revoked.empty());
    // The session takes the id named in the seed. Just the first entry is compared, because the
    // same grant may be given back twice.
    EXPECT_EQ(doubles.broker.revoked.front(), "succ-1");
    EXPECT_EQ(registered(), 0U);
    EXPECT_TRUE(support::wait_until([&] { return adapters_gone(); }));
    // A standby's refusals are its own; the supervisor hears none.
    EXPECT_TRUE(doubles.notes.refusals.empty());
}

// The agent launch supplies the fence that the persona standby lacks. The session then runs but is
// held apart: it is found through the refresh state, not among the live sessions, and the steps
// for going live have not happened.
TEST_F(PreparedSessionTest, AFencedStandbyWaitsInTheStandbyMap) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    auto seed = standby_seed("op-2", "succ-2");
    const auto started = start_agent(agent_launch(), std::move(seed));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->sid, "succ-2");
    auto& agents = app->state<AgentsState>();
    const auto standby = agents.refresh->held("succ-2");
    EXPECT_FALSE(live_session("succ-2"));
    // An ordinary agent start clears the gate for agent 9; a standby must leave it alone, since it
    // has not taken over yet.
    EXPECT_TRUE(doubles.gate.cleared.empty());
    EXPECT_TRUE(doubles.probes.empty());
    close(standby);
}

TEST_F(PreparedSessionTest, RetirementSaysWhatItCouldNotConfirm) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    auto launch = agent_launch();
    // Changed after the launch was taken, so every pass is refused before the spawn with the same
    // cause. What differs is how well the retirement goes.
    app->state<AgentsState>().profiles.with(
        [](profiles::Profiles& registry) { registry.agent_bindings.back().profile = "other"; });
    struct Case {
        bool revoked;
        int report_status;
        std::string_view text;
    };
    // The order of precedence: an unconfirmed revocation names the failure even if the report
    // fails as well, then an undelivered report does, and the original cause shows through when
    // both succeeded.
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
        platform.reply("POST", "/api/corvane/desktop/session/report", c.report_status, R"({"status":true})");
        // Taken before the start, so the check below demands exactly one more report per pass,
        // also where the revocation was not confirmed.
        const auto reports = requests_to("/api/corvane/desktop/session/report");
        const auto refused = start_agent(launch);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        // Both ran, whatever the other's outcome.
        EXPECT_EQ(requests_to("/api/corvane/desktop/session/report"), reports + 1);
    }
    EXPECT_EQ(doubles.grants.revoked.size(), std::size(cases));
    EXPECT_EQ(adapter_runs(), 0U);
}

// A start whose services lack one of start-up's hooks fails before any
// adapter runs.
TEST_F(PreparedSessionTest, AStartWithoutStartUpsHooksSpawnsNothing) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    auto& services = app->state<StartServices>();
    const std::function<void()> unset[] = {[&] { services.give_up = {}; }, [&] { services.on_usage = {}; },
                                           [&] { services.validate_refresh = {}; }};
    // Each pass sets all hooks again and then empties one, so a single hook is missing at a time
    // and each must be enough for the refusal.
    for (const auto& clear : unset) {
        set_start_hooks(*app, services);
        clear();
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
        platform.reply("POST", "/api/corvane/desktop/session/report", 200, R"({"status":true})");
        const auto refused = start(persona_start());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "start-up did not set the start's recovery and refresh hooks");
    }
    EXPECT_EQ(adapter_runs(), 0U);
    EXPECT_EQ(registered(), 0U);
}

// The counterpart of the shared account, which is not probed: this one has its own folder and is
// signed in there, and a successful start probes it once under its profile id.
TEST_F(PreparedSessionTest, AnIsolatedAccountIsProbedForUsageOnceStarted) {
    support::AdapterScenario scenario{adapter_ok()};
    grok_adapter(scenario);
    const auto folder = home / "grok-work";
    std::filesystem::create_directories(folder);
    std::ofstream{folder / "auth.json"} << "{}";
    app->state<AgentsState>().profiles.with([&](profiles::Profiles& registry) {
        // Added beside whatever the registry holds; the request picks it by the id "work".
        registry.by_engine["grok"].push_back(account("work", folder));
    });
    auto request = persona_start();
    request.profile = "work";
    const auto started = start(request);
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(doubles.probes,
              (std::vector<std::pair<engines::EngineId, std::string>>{{engines::EngineId::grok, "work"}}));
    close(live_session(started->sid));
}

}  // namespace
}  // namespace corvane::agents::commands
