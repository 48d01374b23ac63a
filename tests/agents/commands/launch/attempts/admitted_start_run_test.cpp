// The admitted start through the whole start pipeline of a real
// application: the platform's settings for every attempt, real readiness of
// a fake grok program whose accounts are signed out or run the scripted
// adapter, and what the supervisor hears.

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/checks/start_seed.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/commands/launch/spawn/prepared_session_fixture.h"
#include "agents/commands/launch/spawn/start_services.h"
#include "agents/commands/start_request/start_request.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/runtime/state/task_group.h"
#include "agents/runtime/tasks/periodic.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_start_notes.h"
#include "support/recording_start_services.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using Notes = support::RecordingStartNotes;

// Runs the start pipeline with a recorder in the supervisor's place. The tests vary three things:
// how many backups are bound, which account is signed in and what the platform replies.
class AdmittedRun : public PreparedSessionTest {
protected:
    void SetUp() override {
        PreparedSessionTest::SetUp();
        // A failed ASSERT in the base only leaves the base's own SetUp. Without this check the
        // lines below would go on to use an application that may not exist.
        if (HasFatalFailure()) return;
        // Notes and store check go to the same recorder, so a test can script a store error and
        // read the resulting notes in one place.
        auto& services = app->state<StartServices>();
        services.start_notes = &start_notes;
        services.store_check = &start_notes;
        // The supervisor has the attempts' own refusal notes.
        start_notes.noted = true;
        // Installed, signed in nowhere until a test says so.
        program("grok", "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\nexit 1\n");
    }

    // Agent 9 bound to grok's shared account with `count` isolated backups.
    void bind(std::size_t count) {
        auto& state = app->state<AgentsState>();
        app->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& registry) {
            profiles::AgentBinding binding;
            // These numbers must agree with the settings document and with agent_start(): epoch 2,
            // owner 7, group 5, agent 9. A mismatch in one of the three places would test a
            // different case.
            binding.set_key({.ownership_epoch = 2, .origin = platform.origin(), .owner = 7, .group = 5, .agent = 9});
            binding.engine = "grok";
            binding.profile = "default";
            for (std::size_t i = 1; i <= count; ++i) {
                auto added = registry.add(state.data_dir(), "grok", "Backup " + std::to_string(i));
                // Inside a lambda this ASSERT returns from the lambda only. The binding is then
                // never registered, and the test goes on with a failure recorded.
                ASSERT_TRUE(added) << added.error();
                // The copies let the tests look up a backup's id and its config directory later,
                // in roster order.
                backups.push_back(*added);
                binding.fallbacks.push_back({.follow = std::nullopt, .engine = "grok", .profile = added->id,
                                             .model = std::nullopt, .effort = std::nullopt});
            }
            registry.agent_bindings.push_back(std::move(binding));
        });
    }
    // The platform's settings of agent 9, once per attempt.
    void settings(std::size_t attempts) {
        // The workspace id here is the group of the binding and the anchor. The engine is named
        // too, but the account is not, as it comes from the local binding.
        const Json doc{{"id", 9},         {"is_owner", true},          {"owner", {{"id", 7}}},
                       {"engine", "grok"}, {"ownership_epoch", 2}, {"workspace", {{"id", 5}}},
                       {"permission_preference", "full"}};
        // Every attempt asks again, so the primary plus n tried backups need n + 1 replies.
        for (std::size_t i = 0; i < attempts; ++i)
            platform.reply("GET", "/api/corvane/workspace/agent", 200, Json{{"status", true}, {"data", doc}}.dump());
    }
    // Counts by path over the requests sent so far, which shows how many attempts got as far as
    // reading the settings.
    std::size_t settings_asks() const {
        const auto sent = platform.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            sent, [](const auto& r) { return r.path() == "/api/corvane/workspace/agent"; }));
    }

    static StartRequest agent_start() {
        StartRequest request;
        request.engine = "grok";
        request.profile = "default";
        request.ownership_epoch = 2;
        // This flag is what the recorder shows as the true in Attempt{9, true}.
        request.automatic = true;
        request.anchor.kind = session::SessionAnchor::Agent{.group = 5, .agent = 9};
        return request;
    }

    std::expected<session::SessionSummary, std::string> run() {
        auto& state = app->state<SessionsState>();
        StartRequest request = agent_start();
        // The permit is taken while the request still holds its anchor; the request is moved into
        // the start right after. The start then owns the permit.
        auto permit = state.reservations->acquire(request.anchor, std::nullopt, state.sessions);
        EXPECT_TRUE(permit);
        return support::run_task(app->state<rt::Runtime>(),
                                 start_session_admitted(*app, std::move(request), StartSeed{}, std::nullopt,
                                                        std::move(*permit)),
                                 std::chrono::seconds(90));
    }

    // grok runs the scenario's adapter, the first backup is signed in and
    // the platform grants the session.
    void sign_in_first_backup(const support::AdapterScenario& scenario) {
        // Needs bind() first, because it writes into backups[0]. It also replaces the grok program
        // from SetUp, which could only answer "version".
        const auto argv = scenario.argv();
        std::string exec = "exec";
        // Each word gets single quotes so the shell passes it on unchanged: the words a and b c
        // become exec 'a' 'b c'. With exec the adapter takes the place of the shell, so no extra
        // process stands between it and the application.
        for (const auto& word : argv) exec += " '" + word + "'";
        program("grok", "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n[ \"$1\" = agent ] && " + exec +
                            "\nexit 1\n");
        // Signed in here means that the account's own directory holds this file. The shared
        // account gets none and stays signed out.
        std::ofstream{backups[0].config_dir / "auth.json"} << "{}";
        // One grant is queued, for the attempt on the signed-in backup.
        platform.reply("POST", "/api/corvane/desktop/session/grant", 200, good_grant);
    }

    Notes start_notes;
    std::vector<profiles::Profile> backups;
};

TEST_F(AdmittedRun, FourSignedOutBackupsAreEachTriedAndTheSupervisorGetsTheRoster) {
    bind(4);
    // The primary and four backups make five attempts.
    settings(5);
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(settings_asks(), 5u) << "every attempt reads the agent's settings afresh";
    // Five attempts give two notes: the first attempt and the final refusal. Backups that fail are
    // not announced one by one.
    ASSERT_EQ(start_notes.notes.size(), 2u);
    const Notes::Note attempt = Notes::Attempt{9, true};
    EXPECT_EQ(start_notes.notes[0], attempt);
    const auto& refused = std::get<Notes::Refused>(start_notes.notes[1]);
    ASSERT_EQ(refused.tried.size(), 5u);
    EXPECT_EQ(refused.tried[0].account, "default");
    // Place 0 belongs to the primary, so backup i is found at i + 1.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(refused.tried[i + 1].account, backups[i].id);
    for (const auto& tried : refused.tried) {
        EXPECT_EQ(tried.engine, "grok");
        EXPECT_EQ(tried.signed_in, "no");
    }
    // One signed-out note per attempt, in roster order, and the last text.
    ASSERT_EQ(doubles.notes.refusals.size(), 5u);
    EXPECT_EQ(doubles.notes.refusals[0].account, (std::pair<std::string, std::string>{"grok", "default"}));
    EXPECT_EQ(doubles.notes.refusals[4].account, (std::pair<std::string, std::string>{"grok", backups[3].id}));
    for (const auto& note : doubles.notes.refusals) EXPECT_EQ(note.reason, supervisor::Reason::signed_out);
    // The supervisor is given one detail text, that of the last attempt, and it equals the error
    // the caller gets.
    EXPECT_EQ(doubles.notes.details, std::vector<std::string>{result.error()});
    EXPECT_TRUE(adapters_gone());
}

TEST_F(AdmittedRun, ABackupThatIsSignedInStartsTheSession) {
    bind(2);
    // Enough for the primary and the first backup. The second backup is bound but must not be
    // reached.
    settings(2);
    support::AdapterScenario scenario{adapter_ok()};
    sign_in_first_backup(scenario);

    const auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->profile, backups[0].id);
    // The second Attempt stands for the backup that started, and the success follows it.
    EXPECT_EQ(start_notes.notes, (std::vector<Notes::Note>{Notes::Attempt{9, true}, Notes::Attempt{9, true},
                                                           Notes::Succeeded{9}}));
    EXPECT_EQ(settings_asks(), 2u) << "the second backup is not tried";
    auto session = live_session(result->sid);
    ASSERT_TRUE(session);
    // The live session still has its adapter running, so it has to be closed before the check that
    // no adapter is left.
    close(session);
    EXPECT_TRUE(adapters_gone());
}

// The ticks wait while nothing is live; the session the pipeline registers
// sets them going.
TEST_F(AdmittedRun, AStartedSessionSetsTheWaitingTicksGoing) {
    bind(1);
    settings(2);
    support::AdapterScenario scenario{adapter_ok()};
    sign_in_first_backup(scenario);
    auto& refresh = app->state<context_refresh::RefreshState>();
    agents::task_group(app->state<rt::Runtime>()).spawn("ticks", tick_task(*app));
    // The ticks must be seen parked before the start. Otherwise the later wait for 0 could be met
    // by a task that had not parked yet, and would prove nothing.
    ASSERT_TRUE(support::wait_until([&] { return refresh.parked() == 1; }));

    const auto result = run();
    ASSERT_TRUE(result) << result.error();
    // The ticks wake up on the runtime, not inside run(), so the test has to wait for the count to
    // drop.
    EXPECT_TRUE(support::wait_until([&] { return refresh.parked() == 0; }));
    auto session = live_session(result->sid);
    ASSERT_TRUE(session);
    close(session);
    EXPECT_TRUE(adapters_gone());
}

TEST_F(AdmittedRun, AnUnreachablePlatformIsATemporaryFailure) {
    bind(4);
    // One reply is enough: a platform that cannot be reached would fail each backup in the same
    // way, so the first attempt ends the start despite four bound backups.
    platform.reply("GET", "/api/corvane/workspace/agent", 503, "");
    const auto result = run();
    EXPECT_EQ(result, std::unexpected(std::string{unreachable_settings_text}));
    // Transient takes the place of Refused, so the supervisor can tell an outage from accounts
    // that do not work.
    EXPECT_EQ(start_notes.notes, (std::vector<Notes::Note>{Notes::Attempt{9, true}, Notes::Transient{9}}));
    EXPECT_TRUE(doubles.notes.refusals.empty());
    EXPECT_EQ(settings_asks(), 1u);
}

TEST_F(AdmittedRun, AnAgentStartNeedsAWorkingInputStore) {
    bind(1);
    // The store check answers with this error, and its text reaches the caller unchanged.
    start_notes.store = std::unexpected(std::string{"The saved input queue cannot be read."});
    const auto result = run();
    EXPECT_EQ(result, std::unexpected(std::string{"The saved input queue cannot be read."}));
    // The store is checked before the platform is asked, which is why no settings are scripted.
    EXPECT_EQ(settings_asks(), 0u);
    const auto& refused = std::get<Notes::Refused>(start_notes.notes.back());
    EXPECT_EQ(refused.tried.size(), 1u) << "a plain failure tries no backup";
}

}  // namespace
}  // namespace corvane::agents::commands
