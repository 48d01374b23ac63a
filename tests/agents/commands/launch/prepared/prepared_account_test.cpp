/*
 * Runs the account phases of a prepared start against a real application whose engine programs are
 * small logging scripts in a temporary directory. The first phase, check_prepared_account, tests
 * the reservation, the token and the sign-in, and holds any admission block without acting on it.
 * The second, choose_and_admit, takes that result, chooses an account and then admits or refuses
 * the start. Tests steer both through the hooks in neighbours and read the effects from the
 * returned failure, the recorded notes, the seed and the log of program calls.
 */
#include "agents/commands/launch/prepared/prepared_account.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/capacity/state.h"
#include "agents/commands/launch/owned/owned_launch.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/state.h"
#include "agents/session/records/session.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "agents/capacity/usage/read.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/recording_refusals.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using engines::EngineId;
using model_selection::FailureKind;
using supervisor::Reason;

// A real application with the agents state over fake engine programs on a
// private PATH; `runs` lists every engine program call.
class PreparedAccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        program("node", "echo v22.3.0\n");
        program("claude", "[ \"$1\" = --version ] && echo '2.1.0 (Claude Code)'\necho '{\"loggedIn\":false}'; exit 1\n");
        program("grok", "echo 'grok 1.2.0'\n");
        // ASSERT_TRUE leaves only SetUp on failure. TearDown still runs then, which is why it
        // tests app before using it.
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app = std::move(*created);
        // The runtime has to be managed before the agents state, which is handed a pointer to it
        // below.
        app->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        // The captured shell environment names only the temporary program directory and home, so
        // engines and sign-ins on the developer's machine do not decide the results.
        shellenv::ShellEnv env{.path = {bin.path()}, .home = std::string{home.path()}};
        manage_states(*app, Stores{.data_dir = home / "data", .home = home.path()},
                      StateDeps{.runtime = &app->state<rt::Runtime>(), .capture = [env] { return env; }});
        app->manage<machine::MachineState>();
        app->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
        neighbours.notes = &notes;
    }
    void TearDown() override {
        // Members are destroyed in reverse order, so neighbours and notes go before app. Shutting
        // the runtime down here keeps its workers from still using them at that point.
        if (app) app->state<rt::Runtime>().shutdown();
    }

    void program(const std::string& name, const std::string& body) {
        support::write_logged_script(bin / name, name, body, home / "runs");
    }
    std::size_t runs_of(const std::string& name) {
        // The space after the name keeps a program whose name merely begins with the same letters
        // from being counted.
        return static_cast<std::size_t>(std::ranges::count_if(
            support::read_lines(home / "runs"), [&](const std::string& line) { return line.starts_with(name + " "); }));
    }

    std::expected<AccountChecked, model_selection::StartFailure> check(StartRequest request, EngineId engine,
                                                                       std::optional<ReservationKey> reservation) {
        StartSeed seed;
        std::optional<model_selection::Selection> selection;
        // The inputs refer to locals and to a temporary that lives until the end of this
        // expression, so the task has to finish inside run_task and must not be detached.
        return support::run_task(app->state<rt::Runtime>(),
                                 check_prepared_account(*app,
                                                        PreparedInputs{.request = request,
                                                                       .seed = seed,
                                                                       .selection = selection,
                                                                       .reservation = reservation,
                                                                       .engine = engine},
                                                        neighbours));
    }
    static StartRequest agent_start(std::string engine) {
        StartRequest request;
        request.engine = std::move(engine);
        // Group 3 and agent 7 are the identity the tests reserve: ReservationKey{3, 7} matches
        // this start, and any other key is a mismatch.
        request.anchor.kind = session::SessionAnchor::Agent{.group = 3, .agent = 7};
        return request;
    }

    // The directories are declared before app and so are removed after it, which keeps its files
    // in place while it is destroyed.
    support::TempDir home{"corvane-prepared"};
    support::TempDir bin{"corvane-bin"};
    std::unique_ptr<framework::App> app;
    support::RecordingRefusals notes;
    PreparedNeighbours neighbours;
};

TEST_F(PreparedAccountTest, AMismatchedReservationProbesNothing) {
    // Only the agent differs, 8 against 7, and that is enough. The failure is plain and not
    // candidate, unlike the account refusals in the later tests, and it comes before any program
    // is run or any refusal is noted.
    const auto refused = check(agent_start("grok"), EngineId::grok, ReservationKey{3, 8});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), reservation_mismatch_text);
    EXPECT_EQ(refused.error().kind(), FailureKind::plain);
    EXPECT_EQ(runs_of("grok"), 0U);
    EXPECT_TRUE(notes.refusals.empty());
}

TEST_F(PreparedAccountTest, ARefusedAccountCheckIsNotedWithItsReason) {
    using Refusal = support::RecordingRefusals::Refusal;
    StartRequest item = agent_start("grok");
    item.anchor.kind = session::SessionAnchor::Item{.group = 3, .id = 9};
    struct Case {
        const char* name;
        StartRequest request;
        EngineId engine;
        std::optional<ReservationKey> reservation;
        std::string text;
        std::vector<Refusal> noted;
    };
    // No sign-in file exists in the temporary home, so Grok counts as signed out. An item start
    // gets the same text but no note, because it has no agent to note it for. The Claude row
    // reports the missing adapter although the script also says it is not logged in, so the
    // adapter takes precedence.
    const Case cases[] = {
        {"grok signed out", agent_start("grok"), EngineId::grok, ReservationKey{3, 7},
         "Grok is not signed in \u2014 Open Terminal and run `grok login`",
         {{7, Reason::signed_out, std::pair{"grok", "default"}}}},
        {"item start", item, EngineId::grok, std::nullopt,
         "Grok is not signed in \u2014 Open Terminal and run `grok login`", {}},
        {"claude without adapter", agent_start("claude-agent"), EngineId::claude, ReservationKey{3, 7},
         "the Claude Agent adapter is not installed", {{7, Reason::adapter, std::pair{"claude-agent", "default"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder belongs to the fixture, so notes of the previous case would otherwise show
        // up in this one.
        notes.refusals.clear();
        const auto refused = check(c.request, c.engine, c.reservation);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), c.text);
        EXPECT_EQ(refused.error().kind(), FailureKind::candidate);
        EXPECT_EQ(notes.refusals, c.noted);
    }
}

TEST_F(PreparedAccountTest, ASignedInAccountIsAdmittedOrHeldWithItsBlock) {
    std::filesystem::create_directories(home / ".grok");
    // The file holds just an empty object, and that is enough for the account to count as signed
    // in.
    std::ofstream{home / ".grok" / "auth.json"} << "{}";
    const auto admitted = check(agent_start("grok"), EngineId::grok, ReservationKey{3, 7});
    // The text after << is evaluated only if the assertion fails, and only then is there an
    // error() to read.
    ASSERT_TRUE(admitted) << admitted.error().text();
    EXPECT_EQ(admitted->facts.profile, "default");
    EXPECT_FALSE(admitted->account.isolated);
    EXPECT_FALSE(admitted->block);

    // Admission's block is held for the account choice, not acted on here.
    std::optional<bool> asked_paid;
    // asked_paid starts empty, so a hook that was not called can be told from one that was called
    // with false.
    neighbours.admission = [&](const PreparedNeighbours::AdmissionAsk& ask) {
        asked_paid = ask.allow_paid_usage;
        return std::optional{usage::AvailabilityBlock{.reason = usage::AdmissionReason::quota, .detail = "spent"}};
    };
    StartRequest paid = agent_start("grok");
    paid.allow_paid_usage = true;
    // The check still succeeds: a block is part of its result and not a failure, and no refusal is
    // noted for it.
    const auto held = check(paid, EngineId::grok, ReservationKey{3, 7});
    ASSERT_TRUE(held) << held.error().text();
    ASSERT_TRUE(held->block);
    EXPECT_EQ(held->block->detail, "spent");
    EXPECT_EQ(asked_paid, true);
    EXPECT_TRUE(notes.refusals.empty());
}

TEST_F(PreparedAccountTest, AMissingTokenRefusesBeforeAnyProbe) {
    // There is no sign-in file in this test either, yet the token text is returned, so the token
    // is looked at before the sign-in. The refusal is still noted although Grok was not run.
    neighbours.token_ready = [](EngineId, const std::optional<profiles::Profile>&) {
        return std::optional{engines::TokenError{engines::TokenProblem::missing, std::string{token_missing_text}}};
    };
    const auto refused = check(agent_start("grok"), EngineId::grok, ReservationKey{3, 7});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), token_missing_text);
    EXPECT_EQ(refused.error().kind(), FailureKind::candidate);
    EXPECT_EQ(runs_of("grok"), 0U);
    EXPECT_EQ(notes.refusals.size(), 1U);
}

// An owned agent on a signed-in Grok account without backups.
class AccountChoiceRunTest : public PreparedAccountTest {
protected:
    void SetUp() override {
        // The base has to run first, since it builds the application and connects the neighbours
        // that are extended here.
        PreparedAccountTest::SetUp();
        std::filesystem::create_directories(home / ".grok");
        std::ofstream{home / ".grok" / "auth.json"} << "{}";
        // The binding names the same group and agent as agent_start and the reservation, so the
        // start gets past the reservation check.
        launch.binding.engine = "grok";
        launch.binding.profile = "default";
        launch.binding.agent = 7;
        launch.binding.group = 3;
        // Refusals and admissions are reported through separate pointers; both lead to the same
        // recorder.
        neighbours.admission_notes = &notes;
    }
    void used(double percent) {
        // The value is the share used, the opposite of the remaining share the choice works with:
        // 95 used means 5 left. The time comes from the application's own clock, so the reading is
        // current by the clock it is judged with.
        remember_limits(app->state<capacity::CapacityState>(), EngineId::grok, "default", "five_hour",
                        nlohmann::ordered_json{{"info", {{"utilization", percent}}},
                                               {"at", usage::now_secs(app->state<AgentsState>().clock().wall_now())}});
    }
    // Both phases, as the prepared start runs them.
    std::expected<void, model_selection::StartFailure> run(const AgentLaunch* owned) {
        StartRequest request = agent_start("grok");
        std::optional<model_selection::Selection> selection;
        // Both phases get the same inputs. The seed is a fixture member, not a local, so a test
        // can read the launch reason after run returns.
        PreparedInputs in{.request = request, .seed = seed, .launch = owned, .selection = selection,
                          .reservation = ReservationKey{3, 7}, .engine = EngineId::grok};
        auto& runtime = app->state<rt::Runtime>();
        auto checked = support::run_task(runtime, check_prepared_account(*app, in, neighbours));
        // The second phase needs the checked account, so a failure of the first ends the start
        // here.
        if (!checked) return std::unexpected(checked.error());
        return support::run_task(runtime, choose_and_admit(*app, in, neighbours, *checked));
    }

    AgentLaunch launch;
    StartSeed seed;
};

TEST_F(AccountChoiceRunTest, ABlockedAccountWithoutBackupsIsRefusedWithItsBlock) {
    const usage::AvailabilityBlock block{.reason = usage::AdmissionReason::quota, .retry_at = 500, .detail = "spent"};
    neighbours.admission = [&](const PreparedNeighbours::AdmissionAsk&) { return std::optional{block}; };
    // The null launch stands for a start that is not owned. Both are refused with the same block,
    // but only the owned one goes through the account choice and leaves a reason.
    for (const AgentLaunch* owned : std::vector<const AgentLaunch*>{&launch, nullptr}) {
        SCOPED_TRACE(owned ? "owned" : "not owned");
        notes.admissions.clear();
        // The seed survives between rounds. Without the reset, the reason left by the owned start
        // would appear in the second round.
        seed.launch_reason.reset();
        const auto refused = run(owned);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "spent");
        EXPECT_EQ(refused.error().kind(), FailureKind::candidate);
        EXPECT_EQ(refused.error().block(), block);
        // The refusal is noted once, although the start went through two phases.
        ASSERT_EQ(notes.admissions.size(), 1U);
        EXPECT_EQ(notes.admissions[0].account, (std::pair<std::string, std::string>{"grok", "default"}));
        // Only the owned start chose, and found no backup.
        EXPECT_EQ(seed.launch_reason ? seed.launch_reason->outcome.word(usage::launch_outcome_words) : "", owned ? "stayed_no_backup" : "");
    }
}

TEST_F(AccountChoiceRunTest, ABackupThatCannotRunIsConsideredUnknownAndNeverChosen) {
    profiles::FallbackAccount backup;
    // With no such program on the path the backup cannot be probed, so its headroom stays unknown.
    // It still counts as considered, which is why the outcome is stayed_low and not
    // stayed_no_backup.
    backup.engine = "codex";  // no program installed
    backup.profile = "default";
    launch.binding.fallbacks = {backup};
    used(95.0);
    // 95 used leaves 5, which is low, but a low account without a block may still start. The
    // choice only records why it stayed.
    ASSERT_TRUE(run(&launch));
    ASSERT_TRUE(seed.launch_reason);
    EXPECT_EQ(seed.launch_reason->outcome, usage::LaunchOutcome::stayed_low);
    ASSERT_EQ(seed.launch_reason->considered.size(), 1U);
    EXPECT_EQ(seed.launch_reason->considered[0].engine, "codex");
    EXPECT_EQ(seed.launch_reason->considered[0].state, usage::HeadroomState::unknown);
    EXPECT_EQ(seed.launch_reason->chosen, std::nullopt);
}

TEST_F(AccountChoiceRunTest, ALowBoundAccountStaysWithAReasonAndAHealthyOneWithout) {
    struct Case {
        double used;
        std::string outcome;  // empty: no launch reason
    };
    // The two values lie on either side of the limit: 85.0 used leaves 15.0, which is low and
    // gives a reason, while 84.9 leaves 15.1 and gives none.
    for (const Case& c : {Case{85.0, "stayed_no_backup"}, Case{84.9, ""}}) {
        SCOPED_TRACE(c.used);
        seed.launch_reason.reset();
        // The new reading takes the place of the one from the previous round, as it is stored for
        // the same account and the same window.
        used(c.used);
        ASSERT_TRUE(run(&launch));
        EXPECT_EQ(seed.launch_reason ? seed.launch_reason->outcome.word(usage::launch_outcome_words) : "", c.outcome);
        // The state is a figure because the share came from a reading and not from a block. The
        // considered list is empty, as the binding has no fallbacks.
        if (seed.launch_reason) {
            EXPECT_EQ(seed.launch_reason->primary.state, usage::HeadroomState::figure);
            EXPECT_TRUE(seed.launch_reason->considered.empty());
        }
    }
}

}  // namespace
}  // namespace corvane::agents::commands
