// One attempt's preparation in a real application against the fake
// platform's "workspace/agent": what refuses, with which kind and note, and
// what a passing attempt hands the prepared start.

#include "agents/commands/launch/attempts/start_attempt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/init/init.h"
#include "agents/engines/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "agents/inbox/report/report.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/fake_platform.h"
#include "support/recording_refusals.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Json = nlohmann::ordered_json;
using model_selection::FailureKind;
using supervisor::Reason;
using Refusal = support::RecordingRefusals::Refusal;

// answer() registers its replies under this path and settings_asks() compares sent paths with it
// exactly, so a request to another path is not counted.
constexpr std::string_view settings_path = "/api/corvane/workspace/agent";

// Gates the start as a test sets it.
struct ScriptedGate final : supervisor::StartGate {
    // Holds success until a test sets a refusal, so a start passes the gate by default.
    std::expected<void, std::string> verdict{};
    // Ignores both arguments and returns a copy of the verdict, so repeated checks within one
    // start get the same answer.
    std::expected<void, std::string> check_start(std::uint64_t, bool) override { return verdict; }
    void clear_refusal_detail(std::uint64_t) override {}
};

// Builds a whole application around one signed-in user, one agent and one account binding that
// agree with each other. A test then changes the one thing it is about, and prepare() runs the
// attempt to its result.
class StartAttempt : public ::testing::Test {
protected:
    void SetUp() override { make_app(false); }
    // The services hold plain pointers to notes and gate, which are declared after app and
    // therefore destroyed before it. Stopping the runtime here ends its work while both still
    // exist. The check covers a setup that ended without an application.
    void TearDown() override {
        if (app) app->state<rt::Runtime>().shutdown();
    }

    // Can be called repeatedly in one test: the old application goes away completely before the
    // new one is made. The home folder, the platform and the recorders stay the same, so whatever
    // they gathered carries over.
    void make_app(bool headless) {
        // The runtime stops before the application is destroyed, so none of its workers is still
        // using states that are going away.
        if (app) app->state<rt::Runtime>().shutdown();
        app.reset();
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // Managed first because the agent states, the sign-in client and the shared machine client
        // below all take this runtime.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app->state<rt::Runtime>();
        // A fixed environment, with no search path and the temporary folder as home, is handed out
        // by the capture hook below, so the result does not depend on the shell of the computer
        // running the tests.
        shellenv::ShellEnv env{.path = {}, .home = std::string{home.path()}};
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                      StateDeps{.runtime = &runtime, .capture = [env] { return env; }, .headless = headless});
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app->manage<auth::AuthState>(platform.origin(), auth::AuthDeps{.client = std::move(*client),
                                                                       .store = [] { return auth::CredsStore::file; }});
        // User 7 is also the owner in key() and agent_doc(). With another id here the attempts
        // meant to pass would no longer come from the agent's owner.
        auth::set_session(app->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app->manage<report::ReportState>();
        app->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        auto& services = start_services(*app);
        // The hooks are set before the two assignments below, so the recorder and the scripted
        // gate are what the services hold in the end.
        set_start_hooks(*app, services);
        services.notes = &notes;
        services.supervisor = &gate;
        bind("default");
    }

    // The numbers match the other helpers: epoch 2, group 5 and agent 9 are in agent_start(), and
    // the same three with owner 7 are in agent_doc(). The origin is the fake platform's own, as
    // for the signed-in state.
    [[nodiscard]] profiles::BindingKey key() const {
        return {.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9};
    }
    // Replaces the bindings with a single one for key(), so calling it again changes the account
    // instead of adding a second entry. Tests may therefore rely on index 0 being this agent's
    // binding.
    void bind(std::string account) {
        app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
            registry.agent_bindings.clear();
            profiles::AgentBinding binding;
            binding.set_key(key());
            binding.engine = "codex";
            binding.profile = std::move(account);
            registry.agent_bindings.push_back(std::move(binding));
        });
    }

    // Settings with which an attempt passes on a computer with a display: the owner is signed in,
    // the epoch fits the request, and exact pins name the model and effort. Refusal cases copy
    // this and alter a field or two.
    static Json agent_doc() {
        return Json{{"id", 9},
                    {"is_owner", true},
                    {"owner", {{"id", 7}}},
                    {"engine", "codex"},
                    {"ownership_epoch", 2},
                    {"workspace", {{"id", 5}}},
                    {"permission_preference", "ask"},
                    {"model_pin", "gpt-5"},
                    {"effort_pin", "high"}};
    }
    // Wraps the settings in the platform's envelope, with the status beside the data, since the
    // attempt reads them from there.
    void answer(const Json& doc) {
        platform.reply("GET", std::string{settings_path}, 200, Json{{"status", true}, {"data", doc}}.dump());
    }

    // Asks for the account that make_app() binds and leaves model and effort unset, so a selection
    // in the result comes from the settings unless the test fills them in.
    static StartRequest agent_start() {
        StartRequest request;
        request.engine = "codex";
        request.profile = "default";
        request.ownership_epoch = 2;
        request.anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
        return request;
    }

    // Acquires a reservation as a real start must, then runs the coroutine on the application's
    // runtime and waits for its result. The permit is a local here, so it is still alive while the
    // attempt runs.
    std::expected<PreparedAttempt, model_selection::StartFailure> prepare(StartRequest request, StartSeed seed = {}) {
        auto& state = app->state<SessionsState>();
        // An agent's own reservation, or none for any other anchor.
        auto permit = state.reservations->acquire(reserved_for ? *reserved_for : request.anchor, std::nullopt,
                                                  state.sessions);
        EXPECT_TRUE(permit);
        return support::run_task(app->state<rt::Runtime>(),
                                 prepare_attempt(*app, std::move(request), std::move(seed), *permit));
    }
    // The count covers the whole test, because the platform outlives the applications made in it.
    // A test with several cases has to compare the counts before and after.
    std::size_t settings_asks() const {
        std::size_t asks = 0;
        for (const auto& sent : platform.requests()) asks += sent.path() == settings_path ? 1 : 0;
        return asks;
    }

    support::TempDir home{"corvane-attempt"};
    support::FakePlatform platform;
    std::unique_ptr<framework::App> app;
    support::RecordingRefusals notes;
    ScriptedGate gate;
    // When set, prepare() takes its permit for this anchor instead of the request's own, which is
    // how a permit and a request can disagree.
    std::optional<session::SessionAnchor> reserved_for;
};

// Each row arranges one obstacle and states everything visible about the refusal: its text, its
// kind, the note left for the agent, and whether the platform was asked for settings at all.
TEST_F(StartAttempt, RefusalsCarryTheirTextKindAndNote) {
    const std::string origin = platform.origin();
    struct Case {
        const char* name;
        // Runs after the fresh application is made and before the attempt, so it can change the
        // request, the seed, the application's states or the platform's reply.
        std::function<void(StartRequest&, StartSeed&)> arrange;
        std::string text;
        FailureKind kind;
        // Empty means that the refusal must leave no note, which is compared as an empty list.
        std::optional<Reason> noted;
        // False for the three refusals that are decided before the settings are fetched: the
        // mismatched reservation, the unknown engine and the engine being updated.
        bool asks_platform = true;
    };
    Json sleeping = agent_doc();
    sleeping["sleeping"] = true;
    Json setup = agent_doc();
    setup["setup_required"] = true;
    Json bad_type = agent_doc();
    // Both pins are removed so that the selection has to use the model type, which is a number
    // here where the mapped test below has a name.
    bad_type.erase("model_pin");
    bad_type.erase("effort_pin");
    bad_type["model_tier"] = 5;
    const std::vector<Case> cases = {
        {"leftover agent reservation",
         [&](StartRequest& r, StartSeed&) {
             // The agent's anchor is saved before the request's kind changes. In the opposite
             // order the permit would be for the discussion too, and nothing would mismatch.
             reserved_for = r.anchor;
             r.anchor.kind = session::SessionAnchor::Discuss{.group = 5, .seed = std::nullopt};
         },
         "launch reservation does not match this agent", FailureKind::plain, std::nullopt, false},
        {"unknown engine", [](StartRequest& r, StartSeed&) { r.engine = "cobol"; }, "unknown engine cobol",
         FailureKind::plain, Reason::binding, false},
        {"engine updating",
         [&](StartRequest&, StartSeed&) {
             // The mark is set in this case's application and disappears with it, so the later
             // cases find the engine available.
             app->state<engines::EnginesState>().updating.with([](auto& engines) { engines.insert(engines::EngineId::codex); });
         },
         "Codex is updating — try again in a moment", FailureKind::plain, Reason::updating, false},
        {"platform unreachable",
         [&](StartRequest&, StartSeed&) { platform.reply("GET", std::string{settings_path}, 503, ""); },
         std::string{unreachable_settings_text}, FailureKind::transient, std::nullopt},
        {"not the owner any more",
         [&](StartRequest&, StartSeed&) { platform.reply("GET", std::string{settings_path}, 404, R"({"status":false})"); },
         "Only this agent’s current owner can start it. Reload Agents.", FailureKind::plain, Reason::unknown},
        {"sleeping", [&](StartRequest&, StartSeed&) { answer(sleeping); }, std::string{sleeping_text},
         FailureKind::plain, Reason::stopped},
        {"setup unfinished", [&](StartRequest&, StartSeed&) { answer(setup); }, std::string{setup_unfinished_text},
         FailureKind::plain, Reason::binding},
        {"another ownership epoch",
         [&](StartRequest& r, StartSeed&) {
             answer(agent_doc());
             // The settings still say epoch 2, so the request's 1 no longer fits. The refusal has
             // the same text as an unfinished setup.
             r.ownership_epoch = 1;
         },
         std::string{setup_unfinished_text}, FailureKind::plain, Reason::binding},
        {"continuation of another owner",
         [&](StartRequest&, StartSeed& s) {
             answer(agent_doc());
             s.continue_from = session::ContinueFrom{.sid = "old", .acp_session_id = std::nullopt, .detail = std::nullopt};
             // Epoch and origin match the current sign-in, and only owner 8 differs from user 7.
             // That one difference is enough to refuse the continuation.
             s.agent_provenance = session::AgentProvenance{.ownership_epoch = 2, .origin = origin, .owner = 8};
         },
         "this agent conversation belongs to a different sign-in or has unknown origin — start afresh in Agents",
         FailureKind::plain, Reason::binding},
        {"no binding on this computer",
         [&](StartRequest&, StartSeed&) {
             // The settings are good, so the refusal can come only from the local registry, which
             // has no account for the agent.
             answer(agent_doc());
             app->state<profiles::ProfilesState>().profiles.with([](profiles::Profiles& p) { p.agent_bindings.clear(); });
         },
         "choose an AI Engine account for this agent in Agents on this computer", FailureKind::plain, Reason::binding},
        {"bound to another account here",
         [&](StartRequest&, StartSeed&) {
             answer(agent_doc());
             // The request still asks for "default" while the registry now says "work". The
             // attempt refuses instead of choosing one of the two.
             bind("work");
         },
         "this agent’s account choice changed — reconcile it in Agents and start afresh", FailureKind::plain,
         Reason::binding},
        {"supervisor refuses",
         [&](StartRequest&, StartSeed&) {
             answer(agent_doc());
             // The gate's sentence must reach the caller unchanged, so the expected text below
             // repeats it word for word.
             gate.verdict = std::unexpected(std::string{"Choose how to open My Corvane in the main window first."});
         },
         "Choose how to open My Corvane in the main window first.", FailureKind::plain, Reason::binding},
        {"supervisor not set up",
         [&](StartRequest&, StartSeed&) {
             answer(agent_doc());
             // A null supervisor is an expected state that ends in an ordinary refusal with a
             // note, not in a start without a gate.
             start_services(*app).supervisor = nullptr;
         },
         "Agents are not ready.", FailureKind::plain, Reason::binding},
        {"model type unresolved", [&](StartRequest&, StartSeed&) { answer(bad_type); },
         std::string{model_selection::model_type_error}, FailureKind::plain, Reason::binding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application per case undoes what the previous row did to the updating engines, the
        // bindings and the services.
        make_app(false);
        // Assigned in place rather than replaced by another object, because the services already
        // point at this recorder.
        notes = {};
        gate.verdict = {};
        reserved_for.reset();
        // Taken after the reset but before the attempt, since requests from earlier rows remain in
        // the platform's record.
        const auto asked_before = settings_asks();
        StartRequest request = agent_start();
        StartSeed seed;
        c.arrange(request, seed);
        const auto refused = prepare(std::move(request), std::move(seed));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        EXPECT_EQ(refused.error().kind(), c.kind);
        std::vector<Refusal> want;
        // The note names agent 9 with the engine and account as requested. The unknown engine is
        // therefore noted as "cobol", while the other noted rows have "codex". Converting to a
        // string compares the names by content rather than by address.
        if (c.noted) want.push_back({9, *c.noted, std::pair{c.name == std::string{"unknown engine"} ? "cobol" : "codex",
                                                            "default"}});
        EXPECT_EQ(notes.refusals, want);
        EXPECT_EQ(settings_asks() > asked_before, c.asks_platform);
    }
}

// With nobody at a display to answer, a preference of "ask" is refused and noted as a permission
// problem, while "full" lets the same request through.
TEST_F(StartAttempt, AHeadlessComputerNeedsFullPermission) {
    // Whether the computer is headless is given when the states are set up, so the application
    // from SetUp() has to be rebuilt.
    make_app(true);
    answer(agent_doc());
    const auto refused = prepare(agent_start());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), headless_permission_text);
    EXPECT_EQ(notes.refusals, (std::vector<Refusal>{{9, Reason::permission_mode, std::pair{"codex", "default"}}}));

    Json full = agent_doc();
    full["permission_preference"] = "full";
    answer(full);
    EXPECT_TRUE(prepare(agent_start()));
}

// The same sleeping agent in an ordinary start is noted as stopped, as the table above shows. A
// start that carries a refresh launch gets the same refusal text but leaves no note.
TEST_F(StartAttempt, ARefreshSuccessorNotesNothing) {
    // The engine, epoch, permission and pins are left out, and the answer is still the sleeping
    // text, so that refusal does not depend on them.
    answer(Json{{"id", 9}, {"is_owner", true}, {"owner", {{"id", 7}}}, {"workspace", {{"id", 5}}}, {"sleeping", true}});
    StartSeed seed;
    // An empty launch is enough: its presence, not its content, marks the start as a refresh
    // successor.
    seed.refresh_launch = context_refresh::Launch{};
    const auto refused = prepare(agent_start(), std::move(seed));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), sleeping_text);
    EXPECT_TRUE(notes.refusals.empty());
}

TEST_F(StartAttempt, AnOwnedAttemptCarriesItsLaunchAndExactSelection) {
    answer(agent_doc());
    StartRequest request = agent_start();
    // Differs from the pinned "gpt-5" on purpose, so the check on the prepared request shows that
    // the pin replaces the model asked for.
    request.model = "asked-model";
    StartSeed seed;
    // Keeps hold of the slot itself. The seed passed on below is a copy that refers to the same
    // slot, so what the attempt puts in can be read here afterwards.
    const auto slot = seed.launch_authority;
    const auto prepared = prepare(request, seed);
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(prepared->launch);
    // The binding, the folder and the agent must all carry one key, epoch and origin included. A
    // difference would mix the launch of one agent with the account or folder of another.
    EXPECT_EQ(prepared->launch->binding.key(), key());
    EXPECT_EQ(prepared->launch->folder_key, key());
    EXPECT_EQ(prepared->launch->agent.key, key());
    EXPECT_EQ(prepared->launch->settings, agent_doc());
    ASSERT_TRUE(prepared->selection);
    EXPECT_EQ(prepared->selection->source, "pin");
    EXPECT_EQ(prepared->request.model, "gpt-5") << "an exact selection names the model";
    EXPECT_EQ(prepared->request.effort, "high");
    EXPECT_EQ(prepared->reservation, (ReservationKey{5, 9}));
    EXPECT_EQ(prepared->engine, engines::EngineId::codex);
    const auto authority = slot->get();
    ASSERT_TRUE(authority) << "the attempt pins who may launch for the whole start";
    EXPECT_EQ(authority->binding.key(), key());
    EXPECT_TRUE(notes.refusals.empty());
}

// A saved conversation keeps its id only if the selection was confirmed and the requested model
// and effort equal the pins, "gpt-5" and "high". Asking for "low", or for no model, drops the id,
// but the start still goes ahead as a fresh conversation.
TEST_F(StartAttempt, AContinuationResumesOnlyUnderTheSameExactModelAndEffort) {
    struct Case {
        const char* name;
        bool confirmed;
        std::optional<std::string> model;
        std::optional<std::string> effort;
        bool keeps;
    };
    const Case cases[] = {
        {"confirmed and equal", true, "gpt-5", "high", true},
        {"another effort", true, "gpt-5", "low", false},
        {"not confirmed", false, "gpt-5", "high", false},
        {"no model asked", true, std::nullopt, "high", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(agent_doc());
        StartRequest request = agent_start();
        request.model = c.model;
        request.effort = c.effort;
        StartSeed seed;
        seed.selection_confirmed = c.confirmed;
        seed.continue_from = session::ContinueFrom{.sid = "old", .acp_session_id = "acp-1", .detail = std::nullopt};
        // Matches the current sign-in in all three parts, so the ownership check passes and the
        // outcome depends on the selection alone.
        seed.agent_provenance = session::AgentProvenance{.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
        const auto prepared = prepare(std::move(request), std::move(seed));
        ASSERT_TRUE(prepared) << prepared.error().text();
        const auto& from = *prepared->seed.continue_from;
        if (c.keeps) {
            EXPECT_EQ(from.acp_session_id, "acp-1");
            EXPECT_FALSE(from.detail);
        } else {
            EXPECT_FALSE(from.acp_session_id);
            // The note takes the place of the lost id, so the user can be told why the
            // conversation begins afresh.
            EXPECT_EQ(from.detail, fresh_conversation_note);
        }
        EXPECT_FALSE(prepared->seed.held_continuation) << "only a mapped selection holds the continuation back";
    }
}

// Here the type mapping chooses the model and turns the workload on. The request's "gpt-4" and
// "low" differ from the mapped "gpt-5" and "high", so the conversation id is dropped, but on the
// bound account the original continuation is kept aside with its old model and effort.
TEST_F(StartAttempt, AMappedSelectionWithDeepWorkHoldsTheContinuationBack) {
    Json mapped = agent_doc();
    mapped.erase("model_pin");
    mapped.erase("effort_pin");
    mapped["model_tier"] = "builder";
    mapped["type_mapping"] = Json{{"version", 1},
                                  {"published_at", "2026-01-01T00:00:00Z"},
                                  {"codex", {{"model", "gpt-5"}, {"effort", "high"}, {"workload", {{"on", true}}}}}};
    for (const bool with_backup : {false, true}) {
        SCOPED_TRACE(with_backup ? "on a backup" : "on the bound account");
        answer(mapped);
        StartRequest request = agent_start();
        request.model = "gpt-4";
        request.effort = "low";
        StartSeed seed;
        seed.selection_confirmed = true;
        // A separate constant copy, because the attempt removes the id from the seed's
        // continuation while the held one must still have "acp-1".
        const session::ContinueFrom from{.sid = "old", .acp_session_id = "acp-1", .detail = std::nullopt};
        seed.continue_from = from;
        seed.agent_provenance = session::AgentProvenance{.ownership_epoch = 2, .origin = platform.origin(), .owner = 7};
        if (with_backup) {
            request.profile = "spare";
            seed.backup = profiles::FallbackAccount{.follow = "\"type\"", .engine = "codex", .profile = "spare",
                                                    .model = std::nullopt, .effort = std::nullopt};
            app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
                auto added = registry.add(home / "data", "codex", "Spare");
                ASSERT_TRUE(added) << added.error();
                // The registry decides the id of the new account, so the request, the seed's
                // backup and the binding's fallback list all take it from there. The three must
                // agree for the attempt to accept an account other than the bound "default".
                request.profile = added->id;
                seed.backup->profile = added->id;
                registry.agent_bindings[0].fallbacks = {*seed.backup};
            });
        }
        const auto prepared = prepare(std::move(request), std::move(seed));
        ASSERT_TRUE(prepared) << prepared.error().text();
        EXPECT_EQ(prepared->selection->source, "mapping");
        EXPECT_EQ(prepared->request.model, "gpt-5");
        // The id is dropped on both accounts. They differ only in whether the old continuation is
        // held.
        EXPECT_FALSE(prepared->seed.continue_from->acp_session_id);
        if (with_backup) {
            EXPECT_FALSE(prepared->seed.held_continuation) << "a backup's conversation is not held back";
        } else {
            ASSERT_TRUE(prepared->seed.held_continuation);
            EXPECT_EQ(*prepared->seed.held_continuation, (HeldContinuation{from, "gpt-4", "low"}));
        }
    }
}

// A start with a lane proof takes the model and effort from its own request as a pin. It belongs
// to no agent, so it has no launch and no agent reservation, and the platform is not asked for
// settings.
TEST_F(StartAttempt, APrivateLaneStartPinsItsOwnModel) {
    StartRequest request;
    request.engine = "codex";
    request.model = "gpt-5-mini";
    request.effort = "low";
    request.anchor.kind = session::SessionAnchor::Persona{.group = 5, .persona = "my-agent"};
    StartSeed seed;
    seed.lane_proof = personal_jobs::LaneProof{.scope = {"https://c.example", 7, "m-1"},
                                               .host_epoch = 1,
                                               .lane = "quick",
                                               .config_revision = 1,
                                               .policy = "ask"};
    const auto prepared = prepare(request, std::move(seed));
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_FALSE(prepared->launch);
    ASSERT_TRUE(prepared->selection);
    EXPECT_EQ(prepared->selection->source, "pin");
    EXPECT_EQ(prepared->selection->requested_model, "gpt-5-mini");
    EXPECT_EQ(prepared->selection->requested_effort, "low");
    EXPECT_FALSE(prepared->reservation);
    EXPECT_EQ(settings_asks(), 0u);

    // Without a lane proof there is nothing to pin, and the attempt passes with no selection.
    StartRequest discuss;
    discuss.engine = "codex";
    const auto plain = prepare(discuss);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->selection);
}

}  // namespace
}  // namespace corvane::agents::commands
