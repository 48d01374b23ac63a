// The admitted start over scripted attempts: which accounts are tried in
// which order, what each attempt is given, the one text the caller gets and
// what the supervisor hears.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/commands/launch/attempts/admitted_start.h"
#include "agents/commands/launch/owned/start_accounts.h"
#include "agents/engines/readiness.h"
#include "agents/commands/launch/attempts/scripted_attempts.h"
#include "support/recording_refusals.h"
#include "support/recording_start_notes.h"
#include "rt/runtime.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using model_selection::FailureKind;
using model_selection::StartFailure;
using Notes = support::RecordingStartNotes;
using supervisor::TriedAccount;

// What one attempt was given, kept so that the tests can compare the primary's request and seed
// with those of the backups.
struct Call {
    StartRequest request;
    StartSeed seed;
};

// An availability refusal with a retry time; the tests on blocks depend on which of these times is
// the earliest.
usage::AvailabilityBlock quota(std::int64_t retry_at, std::string detail) {
    return {.reason = usage::AdmissionReason::quota, .retry_at = retry_at, .detail = std::move(detail)};
}

engines::Provider third_party(std::string host) {
    engines::Provider provider;
    provider.kind = engines::ProviderKind::third_party;
    provider.host = std::move(host);
    return provider;
}

// Sign-in state and readiness are set apart because the roster combines them: "yes" without ready
// is reported as "not_ready".
engines::ProfileReadiness account(std::string id, std::string signed_in, bool ready) {
    engines::ProfileReadiness row;
    row.id = std::move(id);
    row.signed_in.state = engines::signed_in_state_words.from_word(signed_in).value();
    row.ready = ready;
    return row;
}

// Drives the admitted start with attempts that only record their input and return the next
// scripted result, so the order of accounts and the notes can be checked without engines or a
// platform.
class AdmittedStart : public ::testing::Test {
protected:
    AdmittedStart() {
        request.anchor.kind = session::SessionAnchor::Agent{.group = 3, .agent = 7};
        request.engine = "claude-agent";
        request.profile = "main";
        request.model = "opus";
        request.mode = "plan";
        request.automatic = true;
        // Group, agent, engine and profile repeat those of the request, so the binding describes
        // the agent being started.
        binding.group = 3;
        binding.agent = 7;
        binding.engine = "claude-agent";
        binding.profile = "main";
        // Each backup has a model of its own, sonnet-1 to sonnet-4, so a model carried over from
        // the primary's "opus" would show up.
        for (int i = 1; i <= 4; ++i)
            binding.fallbacks.push_back({.follow = std::nullopt, .engine = "claude-agent", .profile = "b" + std::to_string(i),
                                         .model = "sonnet-" + std::to_string(i), .effort = "high"});
        engines::EngineReadiness claude;
        claude.id = engines::EngineId::claude;
        // The rows cover the different outcomes of the roster: b2 is signed in but not ready, b3
        // needs no sign-in and b4 has a state of its own. They stand in roster order, and one test
        // relies on their positions.
        claude.profiles = {account("main", "yes", true), account("b1", "no", false), account("b2", "yes", false),
                           account("b3", "not_required", true), account("b4", "stalled", false)};
        rows.push_back(std::move(claude));
    }

    // Each attempt answers the next scripted result; the first one captures
    // the launch authority as an owned attempt does.
    std::expected<session::SessionSummary, std::string> run() {
        Attempt attempt = [this](StartRequest r, StartSeed s) {
            // This must happen before the seed is moved into the call list. The slot is shared by
            // the attempts, so the first one fills it and later ones find it taken. The binding in
            // it is where the start learns of the backups.
            if (capture) s.launch_authority->with([&](auto& slot) {
                if (!slot) slot = LaunchAuthority{.context = {}, .binding = binding};
            });
            calls.push_back({std::move(r), std::move(s)});
            return testing::next_scripted(script);
        };
        // The rows are handed over through a callback that returns a copy, so changes a test makes
        // before run() are seen.
        AdmittedNotes neighbours{notes, refusals, [this] { return rows; }};
        // Request and seed are passed without a move, so a test can still compare the fixture's
        // own seed with what the attempts received.
        return support::run_task(runtime, admitted_start(request, seed, std::move(attempt), std::move(neighbours)));
    }

    std::vector<std::string> profiles_tried() const {
        std::vector<std::string> out;
        // A request that names no account is listed as "default", which keeps one entry per call.
        for (const auto& call : calls) out.push_back(call.request.profile.value_or("default"));
        return out;
    }

    static AttemptResult fail(FailureKind kind, std::string text) { return std::unexpected(StartFailure{kind, std::move(text)}); }
    static AttemptResult ok(std::string sid) {
        session::SessionSummary summary;
        summary.sid = std::move(sid);
        return summary;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "test"}};
    StartRequest request;
    StartSeed seed;
    profiles::AgentBinding binding;
    std::vector<engines::EngineReadiness> rows;
    std::deque<AttemptResult> script;
    std::vector<Call> calls;
    // Set to false, the slot stays empty, as when a start fails before its launch was captured.
    bool capture = true;
    Notes notes;
    support::RecordingRefusals refusals;
};

TEST_F(AdmittedStart, FourFailingBackupsGiveFiveAttemptsAndTheWholeRoster) {
    // The numbered texts show whose error is returned: the last attempt's is "refused 4".
    for (int i = 0; i < 5; ++i) script.push_back(fail(FailureKind::candidate, "refused " + std::to_string(i)));
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "refused 4");
    EXPECT_EQ(profiles_tried(), (std::vector<std::string>{"main", "b1", "b2", "b3", "b4"}));
    // Starts at 1 because call 0 is the primary; call i therefore belongs to fallbacks[i - 1].
    for (std::size_t i = 1; i < calls.size(); ++i) {
        const auto& [r, s] = calls[i];
        EXPECT_EQ(r.engine, "claude-agent");
        EXPECT_EQ(r.model, "sonnet-" + std::to_string(i));
        EXPECT_EQ(r.effort, "high");
        EXPECT_FALSE(r.mode) << "a backup runs in its engine's own mode";
        EXPECT_TRUE(r.automatic);
        ASSERT_TRUE(s.backup);
        EXPECT_EQ(*s.backup, binding.fallbacks[i - 1]);
    }
    EXPECT_EQ(calls[0].request.mode, "plan");
    // The roster takes the sign-in word of each account with one exception: b2 says "yes" but is
    // not ready and becomes "not_ready". The words "no" and "stalled" stay as they are although
    // those accounts are not ready either.
    EXPECT_EQ(notes.notes,
              (std::vector<Notes::Note>{Notes::Attempt{7, true},
                                        Notes::Refused{7, true,
                                                       {TriedAccount{"claude-agent", "main", "yes"},
                                                        {"claude-agent", "b1", "no"}, {"claude-agent", "b2", "not_ready"},
                                                        {"claude-agent", "b3", "not_required"},
                                                        {"claude-agent", "b4", "stalled"}}}}));
    EXPECT_EQ(refusals.details, std::vector<std::string>{"refused 4"});
    // No attempt noted a refusal of its own, so the start adds a single general one. It names no
    // account because five were tried.
    ASSERT_EQ(refusals.refusals.size(), 1u);
    EXPECT_EQ(refusals.refusals[0].reason, supervisor::Reason::unknown);
    EXPECT_FALSE(refusals.refusals[0].account);
}

TEST_F(AdmittedStart, AFailureThatIsNotTheAccountsIsFinal) {
    // These kinds say nothing against the account, so another account would not help and the four
    // backups are left alone.
    for (const auto kind : {FailureKind::plain, FailureKind::unverified, FailureKind::load}) {
        SCOPED_TRACE(static_cast<int>(kind));
        // The fixture lives through all three rounds, so what the previous kind recorded has to be
        // cleared.
        calls.clear();
        notes.notes.clear();
        notes.noted = true;  // a refusal was noted inside the attempt
        refusals = {};
        script = {fail(kind, "no way")};
        EXPECT_EQ(run(), std::unexpected(std::string{"no way"}));
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_EQ(notes.notes, (std::vector<Notes::Note>{Notes::Attempt{7, true},
                                                         Notes::Refused{7, true, {{"claude-agent", "main", "yes"}}}}));
        // Because a refusal was already noted inside the attempt, the start adds no general one,
        // and the more precise reason is kept.
        EXPECT_TRUE(refusals.refusals.empty());
    }
}

TEST_F(AdmittedStart, WithoutALaunchAuthorityACandidateFailureIsFinal) {
    // Without the captured binding no backups are known, so even a failure that would normally
    // move on to the next account ends the start.
    capture = false;
    script = {fail(FailureKind::candidate, "signed out")};
    EXPECT_EQ(run(), std::unexpected(std::string{"signed out"}));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(AdmittedStart, ABackupThatStartsEndsTheStart) {
    // b3 and b4 get no scripted result, as a start that goes on after b2 would be an error.
    script = {fail(FailureKind::candidate, "quota"), fail(FailureKind::candidate, "signed out"), ok("s-b2")};
    const auto result = run();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sid, "s-b2");
    EXPECT_EQ(profiles_tried(), (std::vector<std::string>{"main", "b1", "b2"}));
    // Three attempts give two Attempt notes: one for the primary and one for the backup that
    // started. The failed b1 leaves no trace here.
    EXPECT_EQ(notes.notes,
              (std::vector<Notes::Note>{Notes::Attempt{7, true}, Notes::Attempt{7, true}, Notes::Succeeded{7}}));
    EXPECT_TRUE(refusals.details.empty());
}

TEST_F(AdmittedStart, ATemporaryFailureStopsTheBackups) {
    // A candidate failure leads on to b1, and the temporary one there stops the series before b2.
    script = {fail(FailureKind::candidate, "quota"), fail(FailureKind::transient, "could not reach Corvane")};
    EXPECT_EQ(run(), std::unexpected(std::string{"could not reach Corvane"}));
    EXPECT_EQ(profiles_tried(), (std::vector<std::string>{"main", "b1"}));
    // The earlier quota failure is not reported either; the temporary one decides the outcome, so
    // nothing is recorded as refused.
    EXPECT_EQ(notes.notes, (std::vector<Notes::Note>{Notes::Attempt{7, true}, Notes::Transient{7}}));
    EXPECT_TRUE(refusals.details.empty());
    EXPECT_TRUE(refusals.refusals.empty());
}

TEST_F(AdmittedStart, AllAvailabilityRefusalsGiveOneBlock) {
    // The earliest retry time is picked from the five: 900, given by both b1 and b2. The first of
    // the two wins, so the caller reads "b1 is out", not the last text "b4 is out".
    script = {std::unexpected(StartFailure::admission(quota(1200, "main is out"))),
              std::unexpected(StartFailure::admission(quota(900, "b1 is out"))),
              std::unexpected(StartFailure::admission(quota(900, "b2 is out"))),
              std::unexpected(StartFailure::admission(quota(1500, "b3 is out"))),
              std::unexpected(StartFailure::admission(quota(1000, "b4 is out")))};
    EXPECT_EQ(run(), std::unexpected(std::string{"b1 is out"}));
    ASSERT_EQ(notes.notes.size(), 3u);
    // The block goes to the supervisor with the binding it applies to, so it knows the agent and
    // the time to try again.
    const Notes::Note handoff = Notes::HandoffRefusal{7, quota(900, "b1 is out"), binding};
    EXPECT_EQ(notes.notes[1], handoff);
    // The ordinary refusal still follows, which makes three notes with the first attempt.
    EXPECT_TRUE(std::holds_alternative<Notes::Refused>(notes.notes[2]));
}

TEST_F(AdmittedStart, OneRefusalThatIsNotAvailabilityKeepsTheLastText) {
    // Three signed-out backups stand among the quota refusals. Waiting until 900 would not cure
    // those, so no common block is given and the last text is returned.
    script = {std::unexpected(StartFailure::admission(quota(1200, "main is out"))),
              fail(FailureKind::candidate, "b1 signed out"),
              std::unexpected(StartFailure::admission(quota(900, "b2 is out"))),
              fail(FailureKind::candidate, "b3 signed out"), fail(FailureKind::candidate, "b4 signed out")};
    EXPECT_EQ(run(), std::unexpected(std::string{"b4 signed out"}));
    EXPECT_FALSE(std::holds_alternative<Notes::HandoffRefusal>(notes.notes[1]));
}

TEST_F(AdmittedStart, BackupsInheritTheLaunchReasonAndDropTheSavedConversation) {
    // A saved conversation belongs to the account it was made with, hence the primary may resume
    // acp-1 and a backup may not.
    seed.continue_from = session::ContinueFrom{.sid = "old", .acp_session_id = "acp-1", .detail = std::nullopt};
    usage::LaunchReason reason{.kind = usage::LaunchKind::capacity, .outcome = usage::LaunchOutcome::moved};
    script = {std::unexpected(StartFailure::capacity(reason)), ok("s-b1")};
    ASSERT_TRUE(run());
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].seed.continue_from->acp_session_id, "acp-1");
    // The reason arises from the primary's failure, so the primary itself starts without one.
    EXPECT_FALSE(calls[0].seed.launch_reason);
    const auto& moved = calls[1].seed;
    EXPECT_EQ(moved.launch_reason, reason);
    ASSERT_TRUE(moved.continue_from);
    // The backup still knows which session it continues, but without the saved conversation id it
    // cannot load it; the detail says why.
    EXPECT_EQ(moved.continue_from->sid, "old");
    EXPECT_FALSE(moved.continue_from->acp_session_id);
    EXPECT_EQ(moved.continue_from->detail, "the selected account changed during startup");
    // Compares the shared slot itself and not its content. A fresh slot per backup would lose the
    // authority captured by the first attempt.
    EXPECT_EQ(moved.launch_authority, seed.launch_authority) << "every attempt shares the slot";
}

TEST_F(AdmittedStart, OnlyBackupsBilledLikeThePrimaryAreTried) {
    const auto gateway = third_party("gw.example");
    auto& accounts = rows[0].profiles;
    // Positions follow the rows of the constructor: 0 is main, 2 is b2, 4 is b4. b1 and b3 have no
    // third-party provider and b4 has another host, which leaves b2 as the one backup with the
    // primary's payer.
    accounts[0].provider = gateway;
    accounts[2].provider = gateway;  // b2
    accounts[4].provider = third_party("other");
    script = {fail(FailureKind::candidate, "quota"), fail(FailureKind::candidate, "quota b2")};
    EXPECT_EQ(run(), std::unexpected(std::string{"quota b2"}));
    EXPECT_EQ(profiles_tried(), (std::vector<std::string>{"main", "b2"}));
    const auto& refused = std::get<Notes::Refused>(notes.notes.back());
    // Accounts passed over for their payer are not listed as tried, so the supervisor sees two
    // entries instead of five.
    EXPECT_EQ(refused.tried, (std::vector<TriedAccount>{{"claude-agent", "main", "yes"}, {"claude-agent", "b2", "not_ready"}}));
}

TEST_F(AdmittedStart, AStartForNoAgentTellsTheSupervisorNothing) {
    // The anchor names a group but no agent, so there is nobody the supervisor could hold the
    // outcome against.
    request.anchor.kind = session::SessionAnchor::Discuss{.group = 3, .seed = std::nullopt};
    script = {fail(FailureKind::plain, "nope")};
    EXPECT_EQ(run(), std::unexpected(std::string{"nope"}));
    // Not even the first Attempt is noted, while the caller still gets the error text.
    EXPECT_TRUE(notes.notes.empty());
    EXPECT_TRUE(refusals.details.empty());
}

}  // namespace
}  // namespace corvane::agents::commands
