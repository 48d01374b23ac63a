/*
 * Exercises the checks that stand between a request to start an agent and its launch: account
 * choice, sign-in, engine readiness, folders, tools, private lanes and the notes kept about a
 * refusal. Many tests are tables that compare a check's exact refusal text through outcome(), so
 * rewording a message breaks them. Cases usually spoil one part of otherwise good input; where two
 * things are wrong at once, the expected text shows which check comes first. LaunchChoice shares
 * an account registry holding one stored binding. StateChecks builds session and folder state over
 * a temporary directory through make(), which a test must call before using them.
 */
#include "agents/commands/launch/checks/start_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/state.h"
#include "agents/disk/repos/repos_state.h"
#include "agents/session/records/session.h"
#include "support/core.h"
#include "support/recording_entry.h"
#include "support/recording_refusals.h"

namespace corvane::agents::commands {
namespace {

namespace fs = std::filesystem;
using profiles::AgentBinding;
using profiles::FallbackAccount;

// The check's refusal, or "ok".
template <typename T>
std::string outcome(const std::expected<T, Refusal>& result) {
    // The success value is dropped here, so a test that cares about it dereferences the result
    // separately.
    return result ? "ok" : result.error();
}

// The first and last fields stay empty. A test that needs a backup with a follow rule sets that
// field on a copy.
FallbackAccount backup(std::string engine, std::string profile, std::optional<std::string> model = {}) {
    return FallbackAccount{std::nullopt, std::move(engine), std::move(profile), std::move(model), std::nullopt};
}

// Holds a registry with one codex account, one gemini account and a binding for agent 3 that uses
// the first as its main account and the second as its backup.
class LaunchChoice : public ::testing::Test {
protected:
    // The accounts come first because the binding is built from the ids that add() hands back.
    void SetUp() override {
        work_ = registry_.add(temp_.path(), "codex", "Work")->id;
        spare_ = registry_.add(temp_.path(), "gemini", "Spare")->id;
        // The first five values are the key that launch() repeats, with agent 3 as the fifth. The
        // registry finds the binding by that key, so the two must stay in step.
        stored_ = AgentBinding{0, "o", 1, 2, 3, "codex", work_, {backup("gemini", spare_)}, {}};
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its binding.
        ASSERT_TRUE(registry_.set_binding(stored_));
    }
    // The launch binding the start was prepared under: its key and engine.
    AgentBinding launch(std::string engine = "codex", std::uint64_t agent = 3) const {
        // The account is blank and the backups are empty, yet a start under this binding passes.
        // The chosen account is therefore compared with the registry's stored binding and not with
        // this one.
        return AgentBinding{0, "o", 1, 2, agent, std::move(engine), "", {}, {}};
    }
    support::TempDir temp_{"launch-choice"};
    profiles::Profiles registry_;
    std::string work_, spare_;
    AgentBinding stored_;
};

TEST_F(LaunchChoice, PrimaryAccountRefusalsInOrder) {
    // Several different mismatches share this one text, so the case name in the trace is what
    // tells a failing row apart.
    const std::string changed =
        "this agent\u2019s account choice changed \u2014 reconcile it in Agents and start afresh";
    struct Case {
        std::string_view name;
        AgentBinding launch;
        std::string engine;
        std::optional<std::string> account;
        std::string outcome;
    };
    // The order of the checks shows where a row breaks more than one rule. Launch engine "Codex"
    // also differs from the start engine "codex", but the unknown-engine text wins over the
    // changed-choice text. Agent 99 has no stored binding and is refused before the account is
    // compared. An empty account counts as no account, and the engine must agree in both the
    // launch binding and the start.
    const Case cases[] = {
        {"bound account", launch(), "codex", work_, "ok"},
        {"unknown engine", launch("Codex"), "codex", work_,
         "choose this agent\u2019s AI Engine in Agents before choosing or starting an account"},
        {"no binding", launch("codex", 99), "codex", work_,
         "choose an AI Engine account for this agent in Agents on this computer"},
        {"no account", launch(), "codex", std::nullopt,
         "agent Start requires an explicit account, including Default \u2014 choose it in Agents"},
        {"empty account", launch(), "codex", "",
         "agent Start requires an explicit account, including Default \u2014 choose it in Agents"},
        // "default" is an explicit choice: it passes step 3 and fails on the binding.
        {"default account", launch(), "codex", "default", changed},
        {"other account", launch(), "codex", spare_, changed},
        {"other start engine", launch(), "gemini", work_, changed},
        {"other launch engine", launch("gemini"), "codex", work_, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_launch_choice(registry_, c.launch, c.engine, c.account, std::nullopt)), c.outcome);
    }
    // Success yields the registry's binding, not the launch one passed in: launch() has a blank
    // account and no backups, so it could not equal stored_.
    EXPECT_EQ(*check_launch_choice(registry_, launch(), "codex", work_, std::nullopt), stored_);
}

TEST_F(LaunchChoice, MissingAndIsolatedDefaultAccounts) {
    // Forgetting happens on a copy, so registry_ keeps the account for the second half of the
    // test. The copied binding still names the forgotten account, which is why the answer is
    // "missing" and not "changed".
    auto forgotten = registry_;
    ASSERT_TRUE(forgotten.forget("codex", work_));
    EXPECT_EQ(outcome(check_launch_choice(forgotten, launch(), "codex", work_, std::nullopt)),
              "this agent\u2019s chosen account is missing on this computer \u2014 choose a replacement in Agents");

    auto on_default = stored_;
    on_default.profile = "default";
    // The key is unchanged, so this replaces the stored binding and "default" becomes the account
    // a start has to name.
    ASSERT_TRUE(registry_.set_binding(on_default));
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "codex", "default", std::nullopt)), "ok");
    // The same call passed just above. An entry for the engine in this map is enough to refuse its
    // Default account, even though the binding still names it.
    registry_.default_conversions["codex"] = work_;
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "codex", "default", std::nullopt)),
              "This Default account was made isolated. Choose its isolated account in AI capacity.");
}

TEST_F(LaunchChoice, BackupAccountMustStillBeListed) {
    const std::string changed =
        "this agent\u2019s account choice changed \u2014 reconcile it in Agents and start afresh";
    const auto listed = backup("gemini", spare_);
    // With a backup given, the start engine may differ from the launch engine: gemini under a
    // codex launch passes here, while the same mix without a backup is a changed choice.
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "gemini", spare_, listed)), "ok");
    // The main account plays no part once the backup is listed.
    auto moved_main = stored_;
    // The start still passes after this because the binding's backup list was copied along
    // unchanged.
    moved_main.profile = "default";
    ASSERT_TRUE(registry_.set_binding(moved_main));
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "gemini", spare_, listed)), "ok");

    // Same engine and account as the listed backup, but the added model "m" makes it a different
    // entry. A backup has to match in its model too.
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "gemini", spare_, backup("gemini", spare_, "m"))),
              changed);
    // The account id exists, but under gemini. Looked up under codex it is not found, and that is
    // reported before the engine mismatch with the backup.
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "codex", spare_, listed)), "unknown profile");
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch("codex", 99), "gemini", spare_, listed)),
              "choose an AI Engine account for this agent in Agents on this computer");
    // This backup is not in the binding either, yet it gets its own text and not the
    // changed-choice one. The contradiction inside the backup is therefore caught before the list
    // is searched.
    auto follow_and_model = listed;
    follow_and_model.follow = "\"type\"";
    follow_and_model.model = "m";
    EXPECT_EQ(outcome(check_launch_choice(registry_, launch(), "gemini", spare_, follow_and_model)),
              "a Follow model type backup cannot also specify a model or effort");

    // A backup's account the registry no longer knows is refused by its
    // resolution, never with the primary's "missing" text; a backup left out
    // of the binding is a changed choice.
    auto forgotten = registry_;
    ASSERT_TRUE(forgotten.forget("gemini", spare_));
    EXPECT_EQ(outcome(check_launch_choice(forgotten, launch(), "gemini", spare_, listed)), "unknown profile");
    // "default" resolves although it was never added to the registry, so this start gets as far as
    // the list comparison and fails there.
    EXPECT_EQ(outcome(check_launch_choice(forgotten, launch(), "gemini", "default", backup("gemini", "default"))),
              changed);
}

// An engine with its adapter, Node and CLI in place and no accounts yet. Tests take one part away
// or add an account row to reach a given refusal.
engines::EngineReadiness row(engines::EngineId id, std::string label) {
    engines::EngineReadiness out;
    out.id = id;
    out.label = std::move(label);
    out.adapter.state = engines::AdapterState::Installed{"1.0.0", "/adapter/index.js"};
    out.node = engines::NodeInfo{"/usr/bin/node", "v22.1.0", 22};
    out.cli = engines::CliInfo{"/usr/bin/tool", "1.0"};
    return out;
}

// The sign-in state and the ready flag are set independently, so a test can build rows where they
// disagree, such as signed out but ready.
engines::ProfileReadiness account(std::string id, std::string label, std::string signed_in, bool ready,
                                  std::optional<std::string> fix = {}) {
    engines::ProfileReadiness out;
    out.id = std::move(id);
    out.label = std::move(label);
    // value() throws for a word the table does not know, so a misspelt state in a case fails the
    // test instead of passing as some other state.
    out.signed_in.state = engines::signed_in_state_words.from_word(signed_in).value();
    out.ready = ready;
    out.fix = std::move(fix);
    return out;
}

// The text is built from the engine label, the account label and the row's fix. The tables below
// pin how those parts combine.
TEST(StartChecks, SignedInNamesTheAccount) {
    struct Case {
        std::string_view account;
        engines::ProfileReadiness row;
        std::string outcome;
    };
    // "not_required" counts as signed in. A named account is shown in brackets, as in "Codex
    // (Work)", while the default account shows the engine alone. A fix replaces the closing
    // advice, and for a stalled read it also drops "in time". In the last row the wanted account
    // a2 has no entry, so there is no label to show and the state is reported as unconfirmed.
    const Case cases[] = {
        {"a1", account("a1", "Work", "yes", true), "ok"},
        {"a1", account("a1", "Work", "not_required", true), "ok"},
        {"a1", account("a1", "Work", "no", false), "Codex (Work) is not signed in"},
        {"default", account("default", "Default", "no", false), "Codex is not signed in"},
        {"a1", account("a1", "Work", "no", false, "run the login"),
         "Codex (Work) is not signed in \u2014 run the login"},
        {"a1", account("a1", "Work", "stalled", false),
         "couldn't read Codex (Work)'s sign-in in time \u2014 it will be checked again"},
        {"a1", account("a1", "Work", "stalled", false, "retry"), "couldn't read Codex (Work)'s sign-in \u2014 retry"},
        {"a1", account("a1", "Work", "unknown", false),
         "couldn't confirm Codex (Work) is signed in \u2014 open Accounts and re-check"},
        {"a2", account("a1", "Work", "yes", true),
         "couldn't confirm Codex is signed in \u2014 open Accounts and re-check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        auto engine = row(engines::EngineId::codex, "Codex");
        // One row is installed, so asking for another id exercises the lookup failing and not a
        // wrong pick among several.
        engine.profiles = {c.row};
        EXPECT_EQ(outcome(check_signed_in(engine, c.account)), c.outcome);
    }
}

// Checks the text shown to the user and the reason code together, since two functions derive them
// from the same engine row and they have to agree on when a start is ready.
TEST(StartChecks, ReadinessTextAndReason) {
    using supervisor::Reason;
    auto missing_adapter = row(engines::EngineId::codex, "Codex");
    missing_adapter.adapter.state = engines::AdapterState::Missing{};
    auto missing_node = row(engines::EngineId::codex, "Codex");
    missing_node.node.reset();
    auto missing_cli = row(engines::EngineId::gemini, "Gemini");
    missing_cli.cli.reset();
    // Copied from missing_cli, so this engine both lacks its CLI and is marked blocked. The pair
    // differs in that one field, which isolates its effect.
    auto blocked_cli = missing_cli;
    blocked_cli.cli_blocked = "this CLI version is blocked";
    struct Case {
        std::string_view name;
        engines::EngineReadiness engine;
        std::optional<engines::ProfileReadiness> account;
        std::string outcome;
        std::optional<Reason> reason;
    };
    // Text and reason do not follow one another strictly. With a fix present the text is the fix,
    // while the reason still comes from the missing adapter. A blocked CLI has the same text as a
    // missing one but its own reason. The signed-out row has its ready flag set and is refused all
    // the same, so the sign-in state is read for itself.
    const Case cases[] = {
        {"ready", row(engines::EngineId::codex, "Codex"), account("a1", "Work", "yes", true), "ok", std::nullopt},
        {"no row", row(engines::EngineId::codex, "Codex"), std::nullopt,
         "this agent\u2019s selected account is unavailable \u2014 re-check AI Engines", Reason::binding},
        {"signed out", row(engines::EngineId::codex, "Codex"), account("a1", "Work", "no", true),
         "Work: sign in to this selected account and re-check AI Engines", Reason::signed_out},
        {"fix first", missing_adapter, account("a1", "Work", "yes", false, "update the adapter"),
         "Work: update the adapter", Reason::adapter},
        {"adapter", missing_adapter, account("a1", "Work", "yes", true), "Work: install this engine\u2019s adapter",
         Reason::adapter},
        {"node", missing_node, account("a1", "Work", "yes", true), "Work: install the required Node version",
         Reason::adapter},
        {"cli", missing_cli, account("a1", "Work", "yes", true), "Work: install this engine\u2019s CLI",
         Reason::adapter},
        {"blocked cli", blocked_cli, account("a1", "Work", "yes", true), "Work: install this engine\u2019s CLI",
         Reason::engine_blocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine = c.engine;
        // Without an account the list stays empty, which is how the "no row" case asks for a1 and
        // finds nothing.
        if (c.account) engine.profiles = {*c.account};
        EXPECT_EQ(outcome(check_agent_readiness(engine, "a1")), c.outcome);
        // A ready engine has no reason at all, so nullopt here goes with "ok" above.
        EXPECT_EQ(readiness_reason(engine, "a1"), c.reason);
    }
}

TEST(StartChecks, StartFoldersPreferTheAgentsOwnList) {
    const profiles::BindingKey key{0, "o", 1, 2, 3};
    // The literal below fixes the spelling and field order of the key. Folder lists are looked up
    // by this text, so a change to it would leave lists stored under the old spelling unfound.
    const std::string own = folder_storage_key(key);
    EXPECT_EQ(own, R"(owned-agent:{"ownership_epoch":0,"origin":"o","owner":1,"group":2,"agent":3})");
    // The workspace entry is keyed by the group alone, here 2 from the binding key, so it serves
    // agents of that group that have no list of their own.
    const FolderLists folders{{own, {"/repo", "/lib", "/docs"}}, {"workspace:2", {"/shared"}}};
    EXPECT_EQ(agent_start_folders(folders, key), (std::vector<fs::path>{"/repo", "/lib", "/docs"}));
    // An empty list of its own does not mean "no folders" for the agent: it falls through to the
    // workspace list. When that is empty as well, the answer is nullopt and not an empty vector.
    const FolderLists empty_own{{own, {}}, {"workspace:2", {"/shared"}}};
    EXPECT_EQ(agent_start_folders(empty_own, key), (std::vector<fs::path>{"/shared"}));
    EXPECT_EQ(agent_start_folders(FolderLists{{"workspace:2", {}}}, key), std::nullopt);

    const std::string changed =
        "Workspace folders or this agent\u2019s override changed. Reload its folders before starting.";
    struct Case {
        std::string_view name;
        fs::path cwd;
        std::vector<fs::path> additional;
        std::string outcome;
    };
    // The stored list is split as first folder and rest: /repo has to be the working directory,
    // and /lib and /docs the additional folders in that order. Trailing separators are ignored,
    // but swapping two folders or leaving one out counts as a change.
    const Case cases[] = {
        {"same", "/repo", {"/lib", "/docs"}, "ok"},
        {"trailing separator", "/repo/", {"/lib/", "/docs"}, "ok"},
        {"other order", "/repo", {"/docs", "/lib"}, changed},
        {"one left out", "/repo", {"/lib"}, changed},
        {"other folder", "/repo2", {"/lib", "/docs"}, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_agent_start_folders(folders, key, c.cwd, c.additional)), c.outcome);
    }
    // Having no list is told apart from a list that no longer matches, because the user has to
    // choose folders here and not reload them.
    EXPECT_EQ(outcome(check_agent_start_folders({}, key, "/repo", {})),
              "Choose workspace folders on this computer, or set this agent\u2019s folder override, before starting.");
}

// The persona name becomes a path component, so it is restricted before it is joined to the
// group's folder.
TEST(StartChecks, PersonaFoldersStayInsideTheGroup) {
    const fs::path data{"/data"};
    EXPECT_EQ(agent_workdir(data, 7, 42), "/data/agents/agents/7/42");
    EXPECT_EQ(*persona_workdir(data, 7, "reviewer"), "/data/agents/personas/7/reviewer");
    // Joining "/etc" with the path operator would discard everything before it, ".." would climb
    // out of the group, and an empty name would stand for the group folder itself. "Reviewer"
    // escapes nothing but is refused too, so capitals are not accepted.
    for (const std::string_view persona : {"../x", "a/b", "", "..", "Reviewer", "/etc"}) {
        SCOPED_TRACE(persona);
        EXPECT_EQ(outcome(persona_workdir(data, 7, persona)), "unknown role");
    }
}

TEST(StartChecks, CustodyFolderOfAProvenance) {
    const fs::path data{"/data"};
    const session::AgentProvenance mine{0, "https://corvane.example", 42};
    // Pinned as a literal so that a change in how the folder name is derived from the provenance
    // shows up here, before it separates an owner from data already kept under the old name.
    const fs::path custody{"/data/custody/1058a8b301e9cc001f55351073f48a6fc0dc106ed014d763a4ed8c59569d41fb"};
    EXPECT_EQ(custody_data_dir(data, mine, KeepLegacy::no), custody);
    // Keeping the legacy place returns the data root itself and not a folder below custody.
    EXPECT_EQ(custody_data_dir(data, mine, KeepLegacy::yes), data);
    // The legacy place belongs to epoch 0. From epoch 1 on, even KeepLegacy::yes must not lead
    // back to the shared root.
    auto later = mine;
    later.ownership_epoch = 1;
    EXPECT_NE(custody_data_dir(data, later, KeepLegacy::yes), data);
}

TEST(StartChecks, PersonalSourceAndUnbrokeredState) {
    // The provenance takes the server and user from the sign-in and starts at ownership epoch 0.
    EXPECT_EQ(*personal_source(auth::AuthContext{.user_id = 42, .api_base = "https://c.example"}),
              (session::AgentProvenance{0, "https://c.example", 42}));
    EXPECT_EQ(outcome(personal_source(auth::AuthContext{.user_id = 42})), "My Agent needs a Corvane server");
    // User id 0 is treated like no user, so a zero id cannot become the owner of a private agent.
    EXPECT_EQ(outcome(personal_source(auth::AuthContext{.user_id = 0, .api_base = "https://c.example"})),
              "Sign in to start your private My Agent");
    EXPECT_EQ(outcome(personal_source(auth::AuthContext{.api_base = "https://c.example"})),
              "Sign in to start your private My Agent");

    using Tools = engines::CorvaneTools;
    using session::CorvaneToolsState;
    // When tools are required, their absence becomes a refusal with the given reason appended.
    // When they are not, the same reason is carried in the state and the start goes on.
    EXPECT_EQ(outcome(unbrokered_state(ToolsRequired::yes, std::nullopt, "grant refused")),
              "This agent cannot start until scoped Corvane tools are available \u2014 grant refused");
    EXPECT_EQ(*unbrokered_state(ToolsRequired::no, Tools{Tools::State::configured, "user"}, "r"),
              CorvaneToolsState{CorvaneToolsState::EngineConfig{"user"}});
    // No answer, "not configured" and "unknown" end alike as Unavailable. Tools count as coming
    // from the engine's own configuration just when the engine says they are configured.
    for (const auto& tools : {std::optional<Tools>{}, std::optional<Tools>{Tools{Tools::State::not_configured, ""}},
                              std::optional<Tools>{Tools{Tools::State::unknown, ""}}})
        EXPECT_EQ(*unbrokered_state(ToolsRequired::no, tools, "r"),
                  CorvaneToolsState{CorvaneToolsState::Unavailable{"r"}});
}

TEST(StartChecks, StepFailuresNoteOnlyForAnAgentStart) {
    using model_selection::FailureKind;
    using supervisor::Reason;
    struct Case {
        FailedStep step;
        FailureKind kind;
        Reason reason;
    };
    // A failed sign-in is the one step in this table marked as candidate; the others are plain.
    // Both folder steps share one reason.
    const Case cases[] = {
        {FailedStep::signed_in, FailureKind::candidate, Reason::signed_out},
        {FailedStep::identity, FailureKind::plain, Reason::binding},
        {FailedStep::start_folders, FailureKind::plain, Reason::folder},
        {FailedStep::start_dir, FailureKind::plain, Reason::folder},
        {FailedStep::headless_permission, FailureKind::plain, Reason::permission_mode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(supervisor::wire_word(c.reason));
        // A fresh recorder for each case, so the count of one at the end of the loop body covers
        // this case alone.
        support::RecordingRefusals notes;
        // Agent 3 with no account named. The note below still records the pair ("codex",
        // "default"), so an absent account is written down as the default one.
        const RefusalContext agent{&notes, 3, "codex", std::nullopt};
        auto failed = after_step<int>(agent, c.step, std::unexpected(Refusal{"refused text"}));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "refused text");
        EXPECT_EQ(failed.error().kind(), c.kind);
        EXPECT_EQ(notes.refusals, (std::vector<support::RecordingRefusals::Refusal>{
                                   {3, c.reason, std::pair<std::string, std::string>{"codex", "default"}}}));

        // A quiet or non-agent start notes nothing; a passing step notes nothing.
        const RefusalContext quiet{&notes, std::nullopt, "codex", "a1"};
        EXPECT_FALSE(after_step<void>(quiet, c.step, std::unexpected(Refusal{"x"})));
        EXPECT_EQ(*after_step<int>(agent, c.step, 5), 5);
        // Still the single note from the first failure, after one failing call without an agent
        // and one passing call with it.
        EXPECT_EQ(notes.refusals.size(), 1U);
    }

    support::RecordingRefusals notes;
    const RefusalContext agent{&notes, 3, "codex", "a1"};
    // Stands for a failure found before the headless check ran, to see which of the two is
    // reported.
    const auto earlier = std::expected<void, model_selection::StartFailure>{
        std::unexpected(model_selection::StartFailure{"earlier"})};
    // No headless text means that check had no objection, so the earlier result passes through, be
    // it a failure or a success. When there is a headless text it replaces the earlier failure.
    EXPECT_EQ(after_headless_permission(agent, std::nullopt, earlier).error().text(), "earlier");
    EXPECT_TRUE(after_headless_permission(agent, std::nullopt, {}));
    auto headless =
        after_headless_permission(agent, "It needs Full permission to run on a headless computer.", earlier);
    EXPECT_EQ(headless.error().text(), "It needs Full permission to run on a headless computer.");
    EXPECT_EQ(notes.refusals.at(0).account, (std::pair<std::string, std::string>{"codex", "a1"}));
}

// The three lanes cover the shapes a request can be matched with: default account without effort,
// named account with effort, and a disabled lane. The disabled one may leave its fields blank
// without making the configuration incomplete.
personal_jobs::Config lane_config() {
    personal_jobs::Config config{.revision = 4, .policy = "ask", .allow_paid_usage = false, .lanes = {}};
    config.lanes["quick"] = {true, "codex", "default", "gpt-fast", std::nullopt};
    config.lanes["intelligent"] = {true, "codex", "a1", "gpt-deep", "high"};
    config.lanes["deep"] = {false, "", "", "", std::nullopt};
    return config;
}

// The defaults match lane_config(), revision 4 and policy "ask". Passing another value makes a
// proof that was issued under a different configuration.
personal_jobs::LaneProof lane_proof(std::string lane, std::uint64_t revision = 4, std::string policy = "ask") {
    return {.scope = {"https://c.example", 42, "m1"},
            .host_epoch = 1,
            .lane = std::move(lane),
            .config_revision = revision,
            .policy = std::move(policy)};
}

// Anchored to the "my-agent" persona, which a private lane start requires. Engine and anchor are
// fixed because the tests vary the account, model and effort.
StartRequest lane_request(std::optional<std::string> profile, std::optional<std::string> model,
                          std::optional<std::string> effort = std::nullopt) {
    StartRequest request;
    request.engine = "codex";
    request.profile = std::move(profile);
    request.model = std::move(model);
    request.effort = std::move(effort);
    request.anchor.kind = session::SessionAnchor::Persona{2, "my-agent"};
    return request;
}

TEST(StartChecks, LaneStartMustFitItsConfiguration) {
    const std::string changed =
        "The private lane configuration changed. No substitute account, model or policy was used.";
    // Names no account, yet it fits a lane whose account is "default": the two are treated as the
    // same choice.
    const auto quick = lane_request(std::nullopt, "gpt-fast");
    // Applies one change to a copy of the fitting request, so each such row differs from the
    // "fits" row in a single field.
    auto with = [&](auto change) {
        auto request = quick;
        change(request);
        return request;
    };
    auto not_mine = quick;
    not_mine.anchor.kind = session::SessionAnchor::Persona{2, "reviewer"};
    // The row using this also asks for "Codex", so request and lane agree with each other and the
    // refusal comes from the engine not being supported.
    auto bad_engine = lane_config();
    bad_engine.lanes["quick"].engine = "Codex";
    auto paid = lane_config();
    paid.allow_paid_usage = true;
    auto no_policy = lane_config();
    no_policy.policy = "";
    struct Case {
        std::string_view name;
        personal_jobs::Config config;
        personal_jobs::LaneProof proof;
        StartRequest request;
        std::string outcome;
    };
    // An unknown lane has no proof, while a disabled one counts as a changed configuration. A
    // request may not add anything the lane does not grant: an effort, a mode, spent accounts or
    // an extra folder refuses the start instead of being ignored. Paid usage passes when the
    // configuration allows it as well.
    const Case cases[] = {
        {"fits", lane_config(), lane_proof("quick"), quick, "ok"},
        {"named default", lane_config(), lane_proof("quick"), with([](auto& r) { r.profile = "default"; }), "ok"},
        {"effort and account", lane_config(), lane_proof("intelligent"), lane_request("a1", "gpt-deep", "high"), "ok"},
        {"incomplete config", no_policy, lane_proof("quick"), quick,
         "Choose the three private lanes and one owner action policy."},
        {"not the private agent", lane_config(), lane_proof("quick"), not_mine,
         "This private lane has no current owner launch proof."},
        {"proof without an owner", lane_config(),
         personal_jobs::LaneProof{{"https://c.example", 0, "m1"}, 1, "quick", 4, "ask"}, quick,
         "ReDezidid's private computer identity is incomplete."},
        {"unknown lane", lane_config(), lane_proof("spare"), quick,
         "This private lane has no current owner launch proof."},
        {"disabled lane", lane_config(), lane_proof("deep"), quick, changed},
        {"older revision", lane_config(), lane_proof("quick", 3), quick, changed},
        {"other policy", lane_config(), lane_proof("quick", 4, "auto"), quick, changed},
        {"no model", lane_config(), lane_proof("quick"), lane_request(std::nullopt, std::nullopt), changed},
        {"other account", lane_config(), lane_proof("quick"), lane_request("a1", "gpt-fast"), changed},
        {"effort added", lane_config(), lane_proof("quick"), lane_request(std::nullopt, "gpt-fast", "low"), changed},
        {"mode", lane_config(), lane_proof("quick"), with([](auto& r) { r.mode = "plan"; }), changed},
        {"allow spent", lane_config(), lane_proof("quick"), with([](auto& r) { r.allow_spent = true; }), changed},
        {"extra folder", lane_config(), lane_proof("quick"), with([](auto& r) { r.additional_dirs = {"/x"}; }),
         changed},
        {"paid usage refused", lane_config(), lane_proof("quick"), with([](auto& r) { r.allow_paid_usage = true; }),
         changed},
        {"paid usage allowed", paid, lane_proof("quick"), with([](auto& r) { r.allow_paid_usage = true; }), "ok"},
        {"unsupported engine", bad_engine, lane_proof("quick"), with([](auto& r) { r.engine = "Codex"; }),
         "Choose a supported account, model and effort for every enabled lane."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(check_personal_config(c.config, c.proof, c.request)), c.outcome);
    }
}

TEST(StartChecks, LaneChoiceIsCheckedUnderTheSignInFence) {
    auth::AuthState auth{"https://c.example"};
    set_session(auth, auth::Session{.token = "t1", .user = {{"id", 42}}});
    // A snapshot of the sign-in as the menu saw it. The check compares it with the live state, so
    // it has to be taken before the second session is set.
    const auto context = auth.context();
    ASSERT_TRUE(context);
    const auto quick = lane_request(std::nullopt, "gpt-fast");
    support::TempDir data{"lane-choice"};
    personal_jobs::State lanes;
    const auto proof = lane_proof("quick");

    // Saved under the proof's own scope, since that is where the check looks for the
    // configuration.
    support::save_lane_config(data.path(), proof.scope, lane_config());
    EXPECT_EQ(outcome(validate_personal_choice(auth, *context, lanes, data.path(), proof, quick)), "ok");
    // Cut-off JSON. An unreadable store has to refuse the start and must not be read as an empty
    // configuration.
    support::write_file(personal_jobs::Store::path_of(data.path(), proof.scope), "{");
    EXPECT_EQ(outcome(validate_personal_choice(auth, *context, lanes, data.path(), proof, quick)),
              "ReDezidid's saved execution receipts need recovery.");

    // A sign-in change between the menu and the start refuses first.
    set_session(auth, auth::Session{.token = "t2", .user = {{"id", 42}}});
    // The user is still 42 and just the token differs, so a new session for the same person also
    // invalidates the snapshot. The store is still broken at this point, which shows that the
    // sign-in is compared before the store's failure is reported.
    EXPECT_EQ(outcome(validate_personal_choice(auth, *context, lanes, data.path(), proof, quick)),
              "sign-in changed \u2014 reload Agents and try again");
}

class StateChecks : public ::testing::Test {
protected:
    // state_ must be built first because the sessions take its clock. The temporary directory
    // serves as the home folder, with the data directory inside it.
    AgentsState& make(journal::Index index, repos::Repos repos) {
        state_ = std::make_unique<AgentsState>(SharedFacts{.data_dir = temp_.path() / "data", .home = temp_.path()});
        sessions_ = std::make_unique<SessionsState>(temp_.path() / "data", state_->clock(), std::move(index));
        folders_ = std::make_unique<repos::ReposState>(std::move(repos), temp_.path() / "data", temp_.path());
        return *state_;
    }
    // Members are destroyed in reverse order, so the states go before the directory they were
    // built over.
    support::TempDir temp_{"start-state-checks"};
    std::unique_ptr<AgentsState> state_;
    std::unique_ptr<SessionsState> sessions_;
    std::unique_ptr<repos::ReposState> folders_;
};

// The key comes from the start's own agent, or else from the session it continues.
TEST_F(StateChecks, ResourceKeyOfAStart) {
    journal::Index index;
    journal::IndexEntry item;
    item.sid = "s-item";
    item.engine = "codex";
    item.anchor = session::to_json(session::SessionAnchor{session::SessionAnchor::Item{2, 9}});
    item.state = session::State::exited;
    auto agent_entry = item;
    agent_entry.sid = "s-agent";
    agent_entry.anchor = session::to_json(session::SessionAnchor{session::SessionAnchor::Agent{2, 77}});
    // One ended session of an item and one of agent 77, so that continuing either can be told
    // apart by its key.
    index.sessions = {item, agent_entry};
    make(std::move(index), {});
    auto& state = *sessions_;

    const session::SessionAnchor agent{session::SessionAnchor::Agent{2, 5}};
    const session::SessionAnchor discuss{session::SessionAnchor::Discuss{2, std::nullopt}};
    StartSeed seed;
    EXPECT_EQ(resources_start_key(state, agent, seed), "agent:5");
    EXPECT_EQ(resources_start_key(state, discuss, seed), std::nullopt);
    // A discussion has no agent to key on. Continuing an item's session gives that session's key,
    // continuing an agent's session gives that agent's key, and an id the index does not hold
    // gives none.
    seed.continue_from = session::ContinueFrom{"s-item", std::nullopt, std::nullopt};
    EXPECT_EQ(resources_start_key(state, discuss, seed), "session:s-item");
    seed.continue_from->sid = "s-agent";
    EXPECT_EQ(resources_start_key(state, discuss, seed), "agent:77");
    seed.continue_from->sid = "s-gone";
    EXPECT_EQ(resources_start_key(state, discuss, seed), std::nullopt);
}

TEST_F(StateChecks, RecordedDirMustComeFromThePicker) {
    const fs::path picked = temp_.path() / "picked";
    const fs::path other = temp_.path() / "other";
    fs::create_directories(picked);
    fs::create_directories(other);
    repos::Repos repos;
    // Stands for the user having picked this folder. The other folder exists on disk but is not
    // recorded.
    static_cast<void>(repos.set_at("owned-agent:{}", picked, 1));
    make({}, std::move(repos));
    // The path is given with a trailing "." and comes back canonical, so different spellings of a
    // picked folder are accepted as the same one.
    EXPECT_EQ(*recorded_dir(*folders_, (picked / ".").string()), fs::canonical(picked));
    EXPECT_EQ(outcome(recorded_dir(*folders_, other.string())), "choose that folder with the repository picker first");
    // make() passed this directory as the home folder, so it gets the home text and not the one
    // about the picker.
    EXPECT_EQ(outcome(recorded_dir(*folders_, temp_.path().string())),
              "your home folder cannot be a session folder \u2014 pick a repository inside it");
}

TEST(StartSeed, CopiesShareOnlyTheAuthoritySlot) {
    StartSeed seed;
    EXPECT_FALSE(seed.quiet());
    auto copy = seed.clone();
    copy.capacity_retries = 2;
    copy.backup = backup("gemini", "default");
    // Written through the copy and read back through the original below, where the retries and the
    // backup set on the copy must not appear.
    copy.launch_authority->with([](std::optional<LaunchAuthority>& slot) {
        slot = LaunchAuthority{auth::AuthContext{.user_id = 9}, AgentBinding{}};
    });
    ASSERT_TRUE(seed.launch_authority->get());
    EXPECT_EQ(seed.launch_authority->get()->context.user_id, 9U);
    EXPECT_EQ(seed.capacity_retries, 0U);
    EXPECT_FALSE(seed.backup);
    // A fresh seed has a slot of its own.
    EXPECT_FALSE(StartSeed{}.launch_authority->get());

    StartRequest request;
    EXPECT_FALSE(seed.treat_as_automatic(request));
    // A handoff makes the start count as automatic although the request itself does not say so.
    seed.handoff = true;
    EXPECT_TRUE(seed.treat_as_automatic(request));
    seed.refresh_launch = context_refresh::Launch{};
    // A refresh launch makes the seed quiet, and the clone has to carry that over or a background
    // refresh would lose its silence on the way.
    EXPECT_TRUE(seed.clone().quiet());
}

}  // namespace
}  // namespace corvane::agents::commands
