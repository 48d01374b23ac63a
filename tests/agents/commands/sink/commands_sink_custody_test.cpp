// The sink's records and reports of summary changes and usage, and the
// custody of a session's inputs.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/capacity/state.h"
#include "agents/commands/sink/commands_sink_fixture.h"
#include "agents/commands/sink/sink.h"
#include "agents/inbox/inbox_state.h"
#include "agents/engines/state.h"
#include "agents/personal_jobs/inputs.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/recovery/marked/marked.h"
#include "agents/runtime/limits/limits.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/outbox/outbox.h"
#include "framework/app.h"
#include "agents/runtime/state/stop_flags.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "rt/random_id.h"
#include "support/child.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::commands::testing {
namespace {

using session::AgentProvenance;
using session::SessionAnchor;
using session::TurnOrigin;

const SessionAnchor custody_agent{.kind = SessionAnchor::Agent{.group = 1, .agent = 9}};
// Given to a sink as its provenance, this makes the sink durable when recovery_version is set too.
// Queued inputs are compared with it as their source.
const AgentProvenance custody_owner{.ownership_epoch = 3, .origin = api, .owner = 7};

// Sets only the request number and leaves the other fields at their defaults, so two calls with
// the same number stand for the same input delivered twice.
TurnOrigin request_of(std::uint64_t number) {
    TurnOrigin::Request request;
    request.request = number;
    return TurnOrigin{.kind = request};
}

// What the not-yet-landed neighbours were told.
struct Told {
    // The hooks may be called from the runtime's threads while the test reads, so both add and
    // take hold this lock.
    std::mutex mutex;
    std::vector<std::string> calls;  // guarded by mutex
    void add(std::string call) {
        std::lock_guard lock{mutex};
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        std::lock_guard lock{mutex};
        // Hands over the list and leaves an empty one under a single lock, so each take() returns
        // only the calls made since the one before.
        return std::exchange(calls, {});
    }
};

// The hooks keep a reference to told, so it must outlive every sink made from them. The tests
// declare it first for that reason.
SinkNeighbours recording(Told& told) {
    return SinkNeighbours{
        .supervisor_changed = [&](const session::SessionSummary&) { told.add("supervisor"); },
        .revoke_grant = [&](const std::string& sid) { told.add("revoke " + sid); },
        .share_result = [&](const std::string& sid, const results::ResultKind& kind) {
            // Any kind other than stage is written down as a commit.
            told.add(std::string{kind.kind == results::ResultKind::Kind::stage ? "stage " : "commit "} + sid);
        },
        .queue_report = [&](const session::SessionSummary& summary) { told.add("report " + summary.sid); },
    };
}

// Works on its own copy, so the order of the matching calls is kept and the caller's list is
// untouched.
std::vector<std::string> only(std::vector<std::string> calls, std::string_view prefix) {
    std::erase_if(calls, [&](const std::string& call) { return !call.starts_with(prefix); });
    return calls;
}

TEST_F(WebViewSinkTest, AnEndedInvocationSessionSharesItsStageResultOnce) {
    Told told;
    auto shared = sink(SinkSetup{.neighbours = recording(told)});
    // The last argument ties this session to an invocation. The second session below is started
    // without it and must share nothing.
    auto session = start(shared, {}, std::nullopt, "s1", 42);
    support::run_task(runtime(), session->close(), 20s);
    // Later ended publications (a blocked close, recorded stopped work)
    // carry the same ended summary again.
    shared->changed(session->summary());
    // Together with the close, this makes three ended publications, yet one stage call is
    // expected. The sink has to remember that it has shared already, because the summary itself
    // looks the same each time.
    shared->changed(session->summary());
    EXPECT_EQ(only(told.take(), "stage"), std::vector<std::string>{"stage s1"});

    // A new sink with the same recorder, which the take() above has emptied, so a leftover call
    // cannot be mistaken for a new one.
    auto plain = sink(SinkSetup{.neighbours = recording(told)});
    auto other = start(plain, {}, std::nullopt, "s2");
    support::run_task(runtime(), other->close(), 20s);
    EXPECT_TRUE(only(told.take(), "stage").empty());
}

TEST_F(WebViewSinkTest, AStandbySuccessorsEndIsRecordedAndReportedButNotAnnounced) {
    Told told;
    // The start wrote the successor's index entry.
    sessions().index.with([](journal::Index& index) {
        journal::IndexEntry entry;
        entry.sid = "s1";
        entry.engine = "codex";
        entry.anchor = Json::object();
        // Stored as running, so the exited state read at the end can only have come from the
        // close.
        entry.state = session::State::running;
        index.upsert(std::move(entry));
    });
    // The launch in refresh is what makes this sink's session a standby successor.
    auto standby = sink(SinkSetup{.refresh = context_refresh::Launch{}, .neighbours = recording(told)});
    // Started with an invocation, as in the test above where the end did share a stage result.
    // Here the standby state must hold that back.
    auto session = start(standby, custody_agent, std::nullopt, "s1", 42);
    // Drops whatever the start reported, so the checks below see the calls of the close alone.
    told.take();
    support::run_task(runtime(), session->close(), 20s);
    const auto calls = told.take();
    // The grant is revoked and the queue gets its report even for a standby. Only the supervisor's
    // notice and the shared result are withheld.
    EXPECT_THAT(calls, ::testing::Contains("revoke s1"));
    EXPECT_THAT(calls, ::testing::Contains("report s1"));
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("supervisor")));
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("stage s1")));
    // A missing entry comes out as no value and fails the comparison below instead of
    // dereferencing a null pointer.
    const auto entry = sessions().index.with([](const journal::Index& index) {
        const auto* found = index.get("s1");
        return found ? std::optional{found->state} : std::nullopt;
    });
    EXPECT_EQ(entry, session::State::exited);
}

TEST_F(WebViewSinkTest, UsageStoresLimitsOnlyForTheAccountTheSessionStartedWith) {
    engines::Account seen;
    seen.provider_host = "a.example";
    engines::Account other;
    other.provider_host = "b.example";
    struct Case {
        const char* name;
        std::optional<engines::Account> row_account;  // none: the account has no row
        std::string signed_in;
        bool stored;
    };
    // Only a row that contradicts the session blocks the limits. With no row there is nothing to
    // contradict, so they are stored. The last case has the right identity and is still refused,
    // because the account is not known to be signed in.
    const Case cases[] = {{"no row for the account", std::nullopt, "yes", true},
                          {"the identity it started with", seen, "yes", true},
                          {"another identity", other, "yes", false},
                          {"not signed in", seen, "unknown", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one state. Without this, the limits stored by the first two would make
        // the last two look stored as well.
        capacity_state().limits.with([](auto& limits) { limits.clear(); });
        app_->state<engines::EnginesState>().engines.with([&](std::vector<engines::EngineReadiness>& rows) {
            rows.clear();
            engines::EngineReadiness row;
            row.id = engines::EngineId::claude;
            // Without an account the engine's row is still added, but with no profiles in it.
            if (c.row_account) {
                engines::ProfileReadiness account;
                account.id = "work";
                account.signed_in.state = engines::signed_in_state_words.from_word(c.signed_in).value();
                account.account = c.row_account;
                row.profiles.push_back(account);
            }
            rows.push_back(row);
        });
        SinkSetup setup;
        // The identity that the session started with. It carries the host a.example, as does the
        // account called seen, while the one called other has b.example.
        setup.observed_identity->set("third_party/a.example");
        auto with = sink(std::move(setup));
        session::SessionSummary summary;
        summary.sid = "s1";
        summary.engine = "claude-agent";
        summary.profile = "work";
        // The window is named by rateLimitType, and that name is the key looked up below.
        summary.usage = Json{{"meta", {{"claude/rateLimit", {{"rateLimitType", "five_hour"}, {"utilization", 0.5}}}}},
                             {"at", 100}};
        with->usage(summary);
        // Stored under the engine's readiness id and the profile, although the summary names the
        // engine claude-agent.
        EXPECT_EQ(limits_of(capacity_state(), engines::EngineId::claude, "work").contains("five_hour"), c.stored);
    }
}

TEST_F(WebViewSinkTest, OperationsThatDoNotApplyToTheSessionDoNothing) {
    Told told;
    // Extends the recording hooks with the two that report refused and failed turns, so that a
    // call to any of them would be noticed.
    SinkNeighbours hooks = recording(told);
    hooks.note_refusal = [&](std::uint64_t, const std::string& reason, const std::string&, const std::string&) {
        told.add("refusal " + reason);
    };
    hooks.failed_admission = [&](const std::string& sid, const TurnOrigin::Request&, const usage::AvailabilityBlock&,
                                 std::optional<std::uint64_t>) { told.add("failed " + sid); };
    auto with = sink(SinkSetup{.neighbours = hooks});
    session::SessionSummary summary;
    summary.sid = "s1";
    // A persona is not a group agent, and the turn given up below came from an owner's input and
    // not from a request. None of the three operations may reach a neighbour.
    summary.anchor = SessionAnchor{.kind = SessionAnchor::Persona{.group = 1, .persona = "my-agent"}};
    with->result(summary, results::ResultKind{});
    with->prompt_blocked(summary, "blocked");
    with->turn_given_up(summary, TurnOrigin{.kind = TurnOrigin::OwnerInput{.input = "i1"}}, "no");
    EXPECT_TRUE(told.take().empty());

    // Now the anchor is an agent and the origin a request. The same two operations bring one call
    // each, which shows that the silence above was due to the session and not to missing hooks.
    summary.anchor = custody_agent;
    with->prompt_blocked(summary, "blocked");
    with->turn_given_up(summary, request_of(5), "no");
    EXPECT_EQ(told.take(), (std::vector<std::string>{"refusal engine_blocked", "failed s1"}));
}

TEST_F(WebViewSinkTest, CustodyFollowsTheSessionsClass) {
    const auto content = Json::array({{{"type", "text"}, {"text", "hi"}}});
    const TurnOrigin request = request_of(11);
    const TurnOrigin job{.kind = TurnOrigin::OwnerInput{.input = "job-1"}};
    const session::DispatchFacts dispatched{.outcome = session::DispatchFacts::Outcome::dispatched, .turn = 1};
    // Copies the inputs out of the store on each call, so every check sees the queue as it is at
    // that moment.
    const auto queued = [&] { return refresh().with_store([](auto& store) { return store.data().inputs; }); };
    session::SessionSummary summary;
    summary.sid = "s1";
    bool committed = false;
    // Stands for the work that must happen together with a dispatch. The flag tells whether the
    // sink ran it.
    const session::CommitStep step = [&]() -> std::expected<void, std::string> {
        committed = true;
        return {};
    };

    // Untracked: accepted every time, nothing kept.
    auto untracked = sink();
    EXPECT_EQ(untracked->accept_input("s1", content, request), true);
    // The same input is accepted again because nothing was kept to recognise it by.
    EXPECT_EQ(untracked->accept_input("s1", content, request), true);
    EXPECT_EQ(untracked->input_receipt("s1", request, dispatched), std::nullopt);
    EXPECT_EQ(untracked->input_result(summary, request, std::nullopt, true), std::nullopt);
    EXPECT_EQ(untracked->cancel_unsent("s1"), std::nullopt);
    // With no record to write first, the step is simply run.
    EXPECT_TRUE(untracked->dispatch_commit("s1", request, dispatched, step));
    EXPECT_TRUE(committed);
    EXPECT_TRUE(queued().empty());

    // Durable: kept in the queue under the session's provenance.
    auto durable = sink(SinkSetup{.agent_provenance = custody_owner, .recovery_version = 1});
    EXPECT_TRUE(durable->is_durable());
    EXPECT_EQ(durable->accept_input("s1", content, request), true);
    // False without an error means that this input is already held, so the caller must not run it
    // again. The queue still has one entry afterwards.
    EXPECT_EQ(durable->accept_input("s1", content, request), false);
    // A default origin has neither a request nor an input id, so a repeat of it could not be
    // recognised. It is refused and not queued.
    EXPECT_EQ(durable->accept_input("s1", content, TurnOrigin{}), std::unexpected(std::string{"Input has no durable identity."}));
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_EQ(queued()[0].source, custody_owner);
    // No value means that there was no error. The effect is seen in the stored state, which moves
    // on to dispatched.
    EXPECT_EQ(durable->input_receipt("s1", request, dispatched), std::nullopt);
    EXPECT_EQ(queued()[0].state, refresh_store::InputState::dispatched);

    // A private lane: its receipts, not the queue, even with a provenance;
    // an input its receipts do not hold is refused.
    const auto attempt = [](std::string job_id) {
        // Only the job differs between attempts. The sid at the end is the one that the lane part
        // below uses.
        return personal_jobs::Binding{std::move(job_id), 1, "a", 1, "quick", 1, "s2"};
    };
    auto lane = sink(SinkSetup{.agent_provenance = custody_owner,
                               .personal_lane = personal_jobs::LaneProof{.scope = {"https://c.example", 7, "m-1"},
                                                                         .host_epoch = 1,
                                                                         .lane = "quick",
                                                                         .config_revision = 1,
                                                                         .policy = "ask"},
                               .recovery_version = 1});
    // No receipts were written for this lane. It must refuse and not fall back on the queue, which
    // its provenance and recovery version would otherwise open to it.
    EXPECT_EQ(lane->accept_input("s2", content, job),
              std::unexpected(std::string{"This input has no matching private job receipt."}));
    EXPECT_TRUE(lane->accepts_personal_attempt(attempt("job-1")));
    EXPECT_EQ(lane->input_result(summary, job, std::nullopt, true), std::nullopt);
    // The untracked part has set this to true, so it is cleared before the next dispatch is judged
    // by it.
    committed = false;
    EXPECT_EQ(lane->dispatch_commit("s2", job, dispatched, step),
              std::unexpected(std::string{personal_jobs::no_captured_attempt}));
    // The refusal comes before the step, so nothing is sent for an attempt that the lane cannot
    // account for.
    EXPECT_FALSE(committed);
    // Still the single input of the durable sink, so the lane has added nothing.
    EXPECT_EQ(queued().size(), 1u);
    // A sink without a lane proof has nothing to compare an attempt with and lets it through.
    EXPECT_TRUE(untracked->accepts_personal_attempt(attempt("job-9")));
}

TEST_F(WebViewSinkTest, AResultWithoutReplyNeedsTheLatestLineOnDisk) {
    auto durable = sink(SinkSetup{.agent_provenance = custody_owner, .recovery_version = 1});
    auto session = start(durable, custody_agent, custody_owner);
    const TurnOrigin request = request_of(11);
    ASSERT_EQ(durable->accept_input("s1", Json::array(), request), true);
    const auto state_of = [&] {
        return refresh().with_store([](auto& store) {
            return std::string{store.data().inputs.at(0).state.word(refresh_store::input_state_words)};
        });
    };

    auto summary = session->summary();
    // At least one line must have been journalled, or a summary one ahead would not prove anything
    // about the comparison.
    ASSERT_GT(summary.seq, 0u);
    auto ahead = summary;
    // Claims one line more than the journal holds. If the last saved line were 3, this summary
    // would say 4, and the end of the turn could not be shown to be on disk.
    ++ahead.seq;
    EXPECT_EQ(durable->input_result(ahead, request, std::nullopt, true), "The final conversation evidence was not saved.");
    auto unknown = summary;
    unknown.sid = "never-journalled";
    EXPECT_EQ(durable->input_result(unknown, request, std::nullopt, true),
              "The completed conversation could not be flushed.");
    // Both refusals leave the input as it was, so it is not counted as done without evidence.
    EXPECT_EQ(state_of(), "queued");

    // With a reply the transcript is not asked.
    session::ReplyFact reply;
    // The same number as the origin's request, so the reply belongs to this input.
    reply.request = 11;
    reply.text = "done";
    reply.stop_reason = "end_turn";
    // Uses the summary that was refused above. With a reply in hand it passes, and the input waits
    // for that reply instead of being completed.
    EXPECT_EQ(durable->input_result(ahead, request, reply, true), std::nullopt);
    EXPECT_EQ(state_of(), "awaiting_reply");
    // The true summary matches the journal, so the input can be completed without a reply.
    EXPECT_EQ(durable->input_result(summary, request, std::nullopt, true), std::nullopt);
    EXPECT_EQ(state_of(), "completed");
}

TEST_F(WebViewSinkTest, CancellingUnsentInputsTouchesOnlyDurableSessions) {
    const TurnOrigin request = request_of(11);
    auto durable = sink(SinkSetup{.agent_provenance = custody_owner, .recovery_version = 1});
    ASSERT_EQ(durable->accept_input("s1", Json::array(), request), true);
    // A sink without provenance is asked about the very sid whose input is queued. It reports no
    // error and must leave the other sink's input alone.
    EXPECT_EQ(sink()->cancel_unsent("s1"), std::nullopt);
    const auto state_of = [&] {
        return refresh().with_store([](auto& store) {
            return std::string{store.data().inputs.at(0).state.word(refresh_store::input_state_words)};
        });
    };
    EXPECT_EQ(state_of(), "queued");
    EXPECT_EQ(durable->cancel_unsent("s1"), std::nullopt);
    EXPECT_EQ(state_of(), "cancelled");
}

TEST_F(WebViewSinkTest, PendingRepliesIdentityAndQuitHold) {
    auto with = sink();
    // Puts items straight into the outbox, which leaves the sink's own reply path for the later
    // part of the test.
    const auto add = [&](Json item) {
        app_->state<inbox::InboxState>().outbox.with([&](outbox::Outbox& box) { box.append(std::move(item), 1); });
    };
    add({{"kind", "failed"}, {"sid", "s1"}, {"request", 1}});
    add({{"kind", "reply"}, {"sid", "s2"}});
    // The only item for s1 so far is a failure notice, which does not count as a pending reply.
    // The steering item added below does.
    EXPECT_FALSE(with->has_pending_reply("s1"));
    EXPECT_TRUE(with->has_pending_reply("s2"));
    add({{"kind", "steering"}, {"sid", "s1"}});
    EXPECT_TRUE(with->has_pending_reply("s1"));
    // A reply goes into the durable outbox before anything posts it.
    session::SessionSummary replied;
    replied.sid = "s3";
    session::ReplyFact fact;
    fact.request = 4;
    fact.text = "done";
    with->reply(replied, fact);
    // The reply is stored after the call returns, so the outbox is polled before the file is read.
    ASSERT_TRUE(support::wait_until([&] { return with->has_pending_reply("s3"); }));
    EXPECT_THAT(support::read_file(data_dir() / "agents" / "pending_replies.json"), ::testing::HasSubstr(R"("sid": "s3")"));

    session::SessionSummary summary;
    summary.engine = "claude-agent";
    summary.profile = "work";
    EXPECT_FALSE(with->refresh_identity_valid(summary));  // no readiness rows yet
    app_->state<engines::EnginesState>().engines.with([](std::vector<engines::EngineReadiness>& rows) {
        engines::EngineReadiness row;
        row.id = engines::EngineId::claude;
        engines::ProfileReadiness account;
        account.id = "work";
        account.signed_in.state = engines::SignedIn::State::yes;
        row.profiles.push_back(account);
        rows.push_back(row);
    });
    EXPECT_TRUE(with->refresh_identity_valid(summary));  // both identities absent
    SinkSetup observed;
    observed.observed_identity->set("third_party/a.example");
    // The session now has an identity while the account's row still has none. One side missing is
    // a mismatch, unlike both missing.
    EXPECT_FALSE(sink(std::move(observed))->refresh_identity_valid(summary));

    EXPECT_FALSE(with->turns_held());
    // Set after the sink was made, so the sink has to read the flag at each call and not keep a
    // copy.
    app_->state<StopFlags>().quit_hold = true;
    EXPECT_TRUE(with->turns_held());
}

}  // namespace
}  // namespace corvane::agents::commands::testing

namespace corvane::agents::commands::testing {
namespace {

TEST_F(WebViewSinkTest, ADurableSessionsFinishedTurnIsSettledInTheQueue) {
    auto durable = sink(SinkSetup{.agent_provenance = custody_owner, .recovery_version = 1});
    auto session = start(durable, custody_agent, custody_owner);
    const TurnOrigin input{.kind = TurnOrigin::OwnerInput{.input = "in-1"}};
    const auto content = Json::array({{{"type", "text"}, {"text", "hello"}}});
    // Goes through the session this time, so accepting, dispatching and settling are all driven by
    // a real turn and not called one by one.
    ASSERT_TRUE(session::Session::prompt_from(session, content, input));
    // Gives an empty word while the queue holds nothing, so the polling below can start before the
    // input has been stored.
    const auto state_of = [&]() -> std::string {
        return refresh().with_store([](auto& store) {
            return store.data().inputs.empty()
                       ? std::string{}
                       : std::string{store.data().inputs.at(0).state.word(refresh_store::input_state_words)};
        });
    };
    // The turn's end is on disk before the queue hears of it.
    ASSERT_TRUE(support::wait_until([&] { return state_of() == "completed"; }, 20s))
        << state_of() << " " << support::read_file(journal::journal_path(data_dir(), "s1"));
    // The session may already have written its next state line; the turn's end must be there.
    const auto lines = journal::replay_file(journal::journal_path(data_dir(), "s1"), 0);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const auto& line) { return line.kind == "turn_end"; }))
        << support::read_file(journal::journal_path(data_dir(), "s1"));
    // A second delivery of the same input is not run again.
    ASSERT_TRUE(session::Session::prompt_from(session, content, input));
    // The call succeeds for a repeat as well. The first entry must stay completed and not go back
    // to an earlier state.
    EXPECT_EQ(state_of(), "completed");
}

TEST_F(WebViewSinkTest, AnEndedSessionStopsItsWorksProcessesAndShowsWhatWasStopped) {
    auto shared = sink();
    auto session = start(shared, {}, std::nullopt, "s1");
    // The map shares ownership of the session, which is why the entry is erased again at the end
    // of the test.
    sessions().sessions.with([&](auto& live) { live.insert_or_assign("s1", session); });
    // A server the session's work left running in the work's folder.
    const std::string work = "w-" + rt::random_uuid();
    const auto folder = data_dir() / "work";
    std::filesystem::create_directories(folder);
    marked::works().begin("s1", work, folder);
    support::TempDir bin;
    // Copied under the name node because the summary counts stopped processes by kind, and the
    // expected kind below is node.
    std::filesystem::copy_file(support::built(CORVANE_MARKED_SERVER), bin / "node");
    auto environment = support::ChildEnvironment::inherited();
    // The child carries the work's id in its environment, matching the work begun above for s1.
    environment.set(std::string{marked::work_variable}, work);
    support::Child server{support::ChildOptions{
        .argv = {(bin / "node").string()}, .environment = environment, .working_dir = folder}};
    // Waits until the server is up. If the session closed earlier, there might be no process yet
    // to find and stop.
    ASSERT_EQ(server.read_line(10s), "ready");

    support::run_task(runtime(), session->close(), 20s);
    // The stopped work is added to the summary after the close has returned, so it is waited for
    // separately.
    ASSERT_TRUE(support::wait_until([&] { return session->summary().stopped_work.has_value(); }, 30s));
    EXPECT_EQ(session->summary().stopped_work->dump(), R"({"count":1,"kinds":{"node":1}})");
    // The server heard its stop.
    EXPECT_TRUE(server.read_line(10s).has_value());
    sessions().sessions.with([](auto& live) { live.erase("s1"); });
}

}  // namespace
}  // namespace corvane::agents::commands::testing
