// Restart recovery over the real input queue and session index in a
// temporary folder, with the reconcile exchange against the fake platform:
// settlements, classification, session-row texts, the check before a
// recovered turn is acknowledged, settling cancelled inputs and suppression.

#include <atomic>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/queue/refresh/context_refresh.h"
#include "agents/runtime/init/init.h"
#include "agents/disk/disk.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/state.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/queue/store/refresh_store.h"
#include "agents/inbox/report/report.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/state.h"
#include "durable/file_ops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::recovery {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using refresh_store::Input;
using refresh_store::Operation;
using session::AgentProvenance;
using session::SessionAnchor;
using session::TurnOrigin;

[[maybe_unused]] auto& display_environment = support::add_display_environment();

constexpr std::uint64_t user = 7;
const std::string reconcile_route = "/api/corvane/desktop/agent/reconcile";

session::TurnOrigin request_origin(std::uint64_t request, std::optional<std::string> attempt = "a1") {
    TurnOrigin::Request asked;
    asked.request = request;
    asked.attempt = std::move(attempt);
    return TurnOrigin{std::move(asked)};
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(data_dir() / "agents");
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 3, .name = "test"});
        auto client = auth::sign_in_client(runtime());
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(),
                                      auth::AuthDeps{.runtime = &runtime(), .client = std::move(*client)});
        app_->manage<machine::MachineState>(
            machine::MachineDeps{.machine_uid = "m-1", .client = machine::shared_client(runtime()).value()});
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", user}}});
    }
    void TearDown() override {
        if (app_) runtime().shutdown();
    }

    // The agents state over a queue file holding `data` and an index of
    // `rows`.
    void boot(const refresh_store::Data& data, std::vector<journal::IndexEntry> rows = {},
              durable::FileOps& ops = durable::system_ops()) {
        if (!data.inputs.empty() || !data.operations.empty()) {
            auto bytes = refresh_store::encode(data);
            ASSERT_TRUE(bytes);
            ASSERT_TRUE(refresh_store::atomic_write(queue_file(), *bytes));
        }
        Stores stores{.data_dir = data_dir()};
        stores.index.sessions = std::move(rows);
        stores.refresh = context_refresh::RefreshState::load(queue_file(), ops);
        app_->manage<AgentsState>(std::move(stores), StateDeps{.runtime = &runtime(), .clock = &clock_});
    }

    [[nodiscard]] AgentProvenance provenance(std::uint64_t epoch = 3, std::uint64_t owner = user) const {
        return {.ownership_epoch = epoch, .origin = platform_.origin(), .owner = owner};
    }

    [[nodiscard]] Input input(std::string sid, TurnOrigin origin, std::string state = "queued") const {
        Input in;
        in.id = *refresh_store::input_id(origin);
        in.sid = sid;
        in.custody_sid = std::move(sid);
        in.source = provenance();
        in.blocks = {Json{{"type", "text"}, {"text", "hi"}}};
        in.origin = std::move(origin);
        in.state = std::move(state);
        in.digest = refresh_store::fingerprint(in.blocks, in.origin);
        return in;
    }

    [[nodiscard]] journal::IndexEntry row(std::string sid, std::string state, std::optional<std::string> stop = {},
                                          AgentProvenance source = {}) const {
        journal::IndexEntry entry;
        entry.sid = std::move(sid);
        entry.engine = "codex";
        entry.cwd = "/tmp";
        entry.anchor = session::to_json(SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = 5}});
        entry.state = std::move(state);
        entry.agent_provenance = session::to_json(source.origin.empty() ? provenance() : source);
        if (stop) entry.stop = Json{{"reason", *stop}, {"value", nullptr}};
        return entry;
    }

    [[nodiscard]] Operation operation(std::string id, std::string from, std::string to, std::string phase,
                                      bool recovery = false) const {
        Operation op;
        op.recovery = recovery;
        op.operation = std::move(id);
        op.source_sid = std::move(from);
        op.target_sid = std::move(to);
        op.group = 4;
        op.agent = 5;
        op.source = provenance();
        op.binding = nullptr;
        op.phase = std::move(phase);
        return op;
    }

    refresh_store::Data queue() {
        return state().refresh->with_store([](const refresh_store::Store& store) { return store.data(); });
    }
    std::optional<Input> saved(const TurnOrigin& origin, const AgentProvenance& source) {
        return state().refresh->with_store(
            [&](const refresh_store::Store& store) { return store.input(source, origin); });
    }
    std::optional<Input> saved(const TurnOrigin& origin) { return saved(origin, provenance()); }

    [[nodiscard]] std::size_t reconciles() const {
        std::size_t n = 0;
        for (const auto& request : platform_.requests()) n += request.path() == reconcile_route ? 1 : 0;
        return n;
    }
    // A receipt the platform sends for request 9, attempt "a1".
    static std::string receipt(std::string state, std::string bound, std::uint64_t turn,
                               Json interruption = Json::object()) {
        return Json{{"status", true},
                    {"data",
                     {{"recovery",
                       {{"turn", turn}, {"request", 9}, {"attempt", "a1"}, {"state", state}, {"bound_sid", bound},
                        {"interruption", std::move(interruption)}}}}}}
            .dump();
    }
    static Json rebound(std::string from, std::string to, std::uint64_t turn) {
        return {{"version", 1},        {"request", 9},   {"attempt", "a1"},   {"agent", 5},
                {"ownership_epoch", 3}, {"source_sid", from}, {"machine", 2}, {"turn", turn},
                {"phase", "rebound"},   {"dispatch", "unsent"}, {"target_sid", to}};
    }

    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }
    std::filesystem::path data_dir() const { return home_.path() / "data"; }
    std::filesystem::path queue_file() const { return data_dir() / "agents" / "context_refresh.json"; }

    support::TempDir home_;
    support::FakePlatform platform_;
    rt::ManualClock clock_;
    std::unique_ptr<framework::App> app_;
};

TEST_F(RecoveryTest, ReconcileErrorsSettleCountOrHold) {
    struct Case {
        std::string_view name;
        recovery_wire::Error error;
        std::uint32_t attempts_before;
        std::string message;
        bool refused, held, uncounted;
        std::string state_after;
        std::uint32_t attempts_after;
    };
    const std::string not_answering =
        "Corvane is not answering the saved request's recovery; it will wait and retry. No prompt was sent.";
    const Case cases[] = {
        {"409 settles", {0, 409}, 0, "Corvane refused the saved request's recovery (409); it is never sent here.",
         true, false, false, "completed", 0},
        {"404 holds and counts", {0, 404}, 0,
         "Corvane could not confirm this saved request. Check API recovery support or Stop this recovery; no prompt "
         "was sent.",
         false, true, false, "uncertain", 1},
        {"unavailable at 8 counts the ninth", {2, 0}, 8, not_answering, false, false, true, "uncertain", 9},
        {"401 is not answering", {0, 401}, 0, not_answering, false, false, true, "uncertain", 1},
        {"unreadable at 9 settles after 10 answers", {1, 0}, 9,
         "Corvane did not confirm the saved request after 10 answers; it is never sent here.", true, false, false,
         "completed", 9},
    };
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < std::size(cases); ++i) {
        inputs.push_back(input("s1", request_origin(10 + i), "uncertain"));
        inputs.back().reconcile_attempts = cases[i].attempts_before;
    }
    boot({.operations = {}, .inputs = inputs});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto failure = status_refused(state(), inputs[i], 10 + i, c.error);
        EXPECT_EQ(failure.message, c.message);
        EXPECT_EQ(failure.refused, c.refused);
        EXPECT_EQ(failure.held, c.held);
        EXPECT_EQ(failure.uncounted, c.uncounted);
        const auto after = saved(inputs[i].origin);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, c.state_after);
        EXPECT_EQ(after->reconcile_attempts, c.attempts_after);
        if (c.refused) {
            EXPECT_EQ(after->refusal, c.message);
        }
    }
}

TEST_F(RecoveryTest, GiveUpParksWhatIsHeldLiveAndSettlesOnlyInterruptedQueuedInputs) {
    auto live = input("s1", request_origin(1));
    live.interrupted = true;
    live.held_live = true;
    auto plain = input("s1", request_origin(2));
    plain.interrupted = true;
    auto dispatched = input("s1", request_origin(3), "dispatched");
    dispatched.interrupted = true;
    auto cancelled = input("s1", request_origin(4));
    cancelled.interrupted = true;
    cancelled.cancel_pending = true;
    boot({.operations = {}, .inputs = {live, plain, dispatched, cancelled}});
    for (const auto& in : {live, plain, dispatched, cancelled}) give_up(*app_, provenance(), in.origin);

    EXPECT_EQ(saved(live.origin)->state, "parked");
    EXPECT_EQ(saved(live.origin)->refusal, "Corvane still held the saved request live after 30 minutes of refused "
                                           "transfers; it is parked here and never sent.");
    EXPECT_EQ(saved(plain.origin)->state, "completed");
    EXPECT_EQ(saved(plain.origin)->refusal,
              "The saved request's transfer was not confirmed in 30 minutes; it is settled here and never sent.");
    EXPECT_EQ(*saved(dispatched.origin), dispatched);
    EXPECT_EQ(*saved(cancelled.origin), cancelled);
}

TEST_F(RecoveryTest, ConcludeWaitsForInterruptedOpenInputs) {
    auto waiting = input("s1", request_origin(1), "awaiting_reply");
    waiting.interrupted = true;
    auto op = operation("op", "s1", "t1", "blocked", true);
    boot({.operations = {op}, .inputs = {waiting, input("s1", request_origin(2))}});
    auto concluded = [&](std::optional<std::string> text) {
        return state().refresh->with_store(
            [&](refresh_store::Store& store) { return conclude(store, op, text); });
    };
    EXPECT_EQ(concluded("done"), Concluded::open);
    state().refresh->with_store([&](refresh_store::Store& store) {
        ASSERT_TRUE(store.settle_refused(waiting.source, waiting.origin, "x"));
    });
    EXPECT_EQ(concluded(std::nullopt), Concluded::nothing);
    EXPECT_EQ(concluded("done"), Concluded::concluded);
    EXPECT_EQ(queue().operations[0].phase, "cancelled");
    EXPECT_EQ(queue().operations[0].detail, "done");
}

TEST(RecoveryAdoption, OnlyALiveSessionOfTheSameAgentAndIdentityAdopts) {
    session::SessionSummary interrupted;
    interrupted.sid = "old";
    interrupted.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = 5}};
    const AgentProvenance source{.ownership_epoch = 3, .origin = "https://p", .owner = 7};
    auto live = interrupted;
    live.sid = "new";
    live.state = session::State::running;
    live.agent_provenance = source;
    struct Case {
        std::string_view name;
        std::function<void(session::SessionSummary&)> change;
        bool draining;
        bool adopts;
    };
    const Case cases[] = {
        {"same agent and identity", [](auto&) {}, false, true},
        {"draining", [](auto&) {}, true, false},
        {"exited", [](auto& s) { s.state = session::State::exited; }, false, false},
        {"the source itself", [](auto& s) { s.sid = "old"; }, false, false},
        {"another epoch", [](auto& s) { s.agent_provenance->ownership_epoch = 4; }, false, false},
        {"another agent", [](auto& s) { s.anchor.kind = SessionAnchor::Agent{.group = 4, .agent = 6}; }, false, false},
        {"no provenance", [](auto& s) { s.agent_provenance.reset(); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto candidate = live;
        c.change(candidate);
        EXPECT_EQ(adoptable(candidate, c.draining, interrupted, source), c.adopts);
    }
}

TEST(RecoverySuccessors, HeirFollowsFinishedRefreshesAndStopsAtALoop) {
    auto op = [](std::string from, std::string to, std::string phase) {
        Operation out;
        out.source_sid = std::move(from);
        out.target_sid = std::move(to);
        out.phase = std::move(phase);
        return out;
    };
    Successors successors{{op("a", "b", "complete"), op("b", "c", "promoted"), op("c", "d", "preparing"),
                           op("a", "z", "complete"), op("x", "y", "complete"), op("y", "x", "complete")}};
    EXPECT_EQ(successors.heir("a"), "c");
    EXPECT_EQ(successors.heir("b"), "c");
    EXPECT_EQ(successors.heir("d"), "d");
    EXPECT_EQ(successors.heir("x"), "x");
    EXPECT_EQ(successors.heir("y"), "y");
}

TEST_F(RecoveryTest, ClassificationReturnsSuppressesOrOpensOneOperationPerEndedSession) {
    // "b" handed over to "c" by a finished refresh: its inputs belong to "c".
    auto on_a = input("a", request_origin(1));
    auto on_b = input("b", request_origin(2));
    auto quit_queued = input("q", request_origin(3));
    auto quit_dispatched = input("q", request_origin(4), "dispatched");
    quit_dispatched.interrupted = true;
    auto updated = input("u", request_origin(5), "dispatched");
    auto older_epoch = input("e", request_origin(6));
    older_epoch.source = provenance(2);
    auto running = input("r", request_origin(7));
    const std::vector<journal::IndexEntry> rows{row("a", "failed"), row("c", "exited"), row("q", "failed", "quit"),
                                                row("u", "failed", "app_update"), row("e", "failed"),
                                                row("r", "running")};
    boot({.operations = {operation("refresh", "b", "c", "complete")},
          .inputs = {on_a, on_b, quit_queued, quit_dispatched, updated, older_epoch, running}},
         rows);
    const auto accounts = state().profiles.copy();
    auto classified = [&] {
        return state().refresh->with_store(
            [&](refresh_store::Store& store) { return classify(store, rows, accounts, data_dir()); });
    };
    ASSERT_TRUE(classified());

    const auto data = queue();
    ASSERT_EQ(data.operations.size(), 3U);
    std::set<std::string> sources;
    for (std::size_t i = 1; i < 3; ++i) {
        const auto& op = data.operations[i];
        EXPECT_TRUE(op.recovery);
        EXPECT_EQ(op.phase, "preparing");
        EXPECT_EQ(op.detail, "Recovering saved input that never reached the engine.");
        EXPECT_EQ(op.source, provenance());
        EXPECT_EQ(op.agent, 5U);
        EXPECT_TRUE(recovery_wire::sid(op.target_sid));
        sources.insert(op.source_sid);
    }
    EXPECT_EQ(sources, (std::set<std::string>{"a", "c"}));
    EXPECT_TRUE(saved(on_a.origin)->interrupted);
    EXPECT_TRUE(saved(on_b.origin)->interrupted);
    EXPECT_EQ(saved(quit_queued.origin)->state, "cancelled");
    EXPECT_TRUE(saved(quit_queued.origin)->cancel_pending);
    EXPECT_TRUE(saved(quit_queued.origin)->blocks.empty());
    EXPECT_EQ(saved(quit_dispatched.origin)->state, "dispatched");
    EXPECT_FALSE(saved(quit_dispatched.origin)->interrupted);
    EXPECT_EQ(saved(updated.origin)->state, "returned");
    EXPECT_TRUE(saved(updated.origin)->blocks.empty());
    EXPECT_EQ(*saved(older_epoch.origin, provenance(2)), older_epoch);
    EXPECT_EQ(*saved(running.origin), running);

    // The sessions are now named by open operations: nothing new.
    ASSERT_TRUE(classified());
    EXPECT_EQ(queue(), data);
}

TEST_F(RecoveryTest, ClassificationBlocksAnOperationWhoseInputMayHaveActed) {
    auto dispatched = input("a", request_origin(1), "dispatched");
    const std::vector<journal::IndexEntry> rows{row("a", "failed")};
    boot({.operations = {}, .inputs = {input("a", request_origin(2)), dispatched}}, rows);
    const auto accounts = state().profiles.copy();
    ASSERT_TRUE(state().refresh->with_store(
        [&](refresh_store::Store& store) { return classify(store, rows, accounts, data_dir()); }));
    ASSERT_EQ(queue().operations.size(), 1U);
    EXPECT_EQ(queue().operations[0].phase, "blocked");
    EXPECT_EQ(queue().operations[0].detail,
              "An interrupted input may have performed actions. Check its outcome before continuing. It will not be "
              "repeated automatically; Stop clears this recovery.");
}

TEST_F(RecoveryTest, SessionRowsSayWhatRecoveryOrTheQueueIsDoing) {
    auto moved = input("s1", request_origin(1), "cancelled");
    moved.cancel_pending = true;
    moved.custody_sid = "b";
    auto first = operation("r1", "s2", "t1", "preparing", true);
    first.detail = "first";
    auto later = operation("r2", "s3", "s2", "blocked", true);
    later.detail = "later";
    auto silent = operation("r3", "s4", "t4", "preparing", true);
    auto refresh = operation("f", "s5", "t5", "preparing");
    refresh.detail = "refreshing";
    boot({.operations = {first, later, silent, refresh, operation("f2", "b", "c", "complete")}, .inputs = {moved}});
    const auto snapshot = state().refresh->with_store(
        [](const refresh_store::Store& store) { return DecorationSnapshot::make(store); });
    const auto shown = [&](std::string sid) {
        session::SessionSummary summary;
        summary.sid = std::move(sid);
        summary.detail = "own";
        snapshot.decorate(summary);
        return summary.detail;
    };
    EXPECT_EQ(shown("s2"), "later");
    EXPECT_EQ(shown("t1"), "first");
    EXPECT_EQ(shown("s4"), std::nullopt);
    EXPECT_EQ(shown("s5"), "own");
    EXPECT_EQ(shown("s1"), std::string{cancelling_text});
    EXPECT_EQ(shown("c"), std::string{cancelling_text});
    EXPECT_EQ(shown("b"), "own");
}

TEST_F(RecoveryTest, AnUnreadableQueueNamesItselfOnAgentRowsAndRefusesStarts) {
    {
        std::ofstream{queue_file()} << "{not json";
    }
    boot({});
    session::SessionSummary agent;
    agent.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = 5}};
    session::SessionSummary other;
    other.detail = "own";
    decorate(state(), agent);
    decorate(state(), other);
    const std::string text =
        "The saved agent input queue cannot be read. No new input or automatic recovery is allowed until the saved "
        "queue is repaired.";
    EXPECT_EQ(agent.detail, text);
    EXPECT_EQ(other.detail, "own");
    EXPECT_EQ(check_store(state()), std::unexpected(text));
}

TEST(RecoveryStanding, ReceiptsStandOpenCompletedOrEnded) {
    const auto ended = [](const Standing& s) {
        const auto* e = std::get_if<Ended>(&s);
        return e != nullptr ? e->sentence : std::string{};
    };
    for (const auto* word : {"joined", "steered", "answered"})
        EXPECT_TRUE(std::holds_alternative<AlreadyCompleted>(standing({.state = word}))) << word;
    EXPECT_EQ(ended(standing({.state = "withdrawn"})), "Corvane ended the saved request (withdrawn); it is never sent here.");
    EXPECT_EQ(ended(standing({.state = "delivered", .interruption = {{"dispatch", "dispatched"}}})),
              "Corvane holds dispatch evidence for the saved request; it is never sent here.");
    EXPECT_TRUE(std::holds_alternative<Open>(standing({.state = "running"})));
}

TEST(RecoveryTransfer, RetryDelaysGrowWithCountedRefusals) {
    const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {{1, 5s},  {2, 5s},  {3, 5s},  {4, 15s},
                                                                     {5, 30s}, {6, 60s}, {9, 60s}, {UINT32_MAX, 60s}};
    for (const auto& [count, delay] : cases) EXPECT_EQ(transfer_delay(count), delay) << count;
}

TEST(RecoveryTransfer, LineageFollowsRefreshesOfTheSameAgentAndSource) {
    Input in;
    in.source = {.ownership_epoch = 3, .origin = "https://p", .owner = 7};
    const recovery_wire::Identity identity{.group = 4, .agent = 5, .ownership_epoch = 3};
    auto op = [&](std::string from, std::string to, std::string phase) {
        Operation out;
        out.source_sid = std::move(from);
        out.target_sid = std::move(to);
        out.phase = std::move(phase);
        out.source = in.source;
        out.group = 4;
        out.agent = 5;
        return out;
    };
    auto recovery = op("a", "r", "complete");
    recovery.recovery = true;
    auto other_agent = op("a", "o", "complete");
    other_agent.agent = 6;
    auto other_epoch = op("a", "o", "complete");
    other_epoch.source.ownership_epoch = 2;
    const std::vector<Operation> ops{recovery,           other_agent,         other_epoch, op("a", "b", "promoted"),
                                     op("b", "c", "complete"), op("c", "a", "complete"), op("c", "x", "preparing")};
    EXPECT_EQ(successor_lineage(ops, in, identity, "a"), (Lineage{"a", "b", "c"}));
}

TEST_F(RecoveryTest, AnInterruptedInputMovesToTheAcknowledgingSessionBeforeItRuns) {
    auto in = input("old", request_origin(9));
    in.interrupted = true;
    boot({.operations = {}, .inputs = {in}}, {row("old", "failed"), row("new", "running")});
    platform_.reply("POST", reconcile_route, 200, receipt("running", "old", 2))
        .reply("POST", reconcile_route, 200, receipt("delivered", "new", 2, rebound("old", "new", 2)));
    const auto answer =
        support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new"));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_EQ(reconciles(), 2U);
    const auto bodies = platform_.requests();
    EXPECT_THAT(bodies.back().body, ::testing::HasSubstr(R"("action":"unsent","turn":2,"target_sid":"new")"));
    const auto after = saved(in.origin);
    EXPECT_EQ(after->sid, "new");
    EXPECT_EQ(after->acknowledged_turn, 2U);
    EXPECT_EQ(after->rebind, std::nullopt);
    EXPECT_TRUE(after->interrupted);

    // Bound here: the next acknowledgement goes ahead without asking.
    EXPECT_EQ(support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new")), std::nullopt);
    EXPECT_EQ(reconciles(), 2U);
}

TEST_F(RecoveryTest, ChecksRefuseWithoutAskingWhatMustNotRunAgain) {
    auto cancelled = input("old", request_origin(1), "completed");
    cancelled.cancel_pending = true;
    auto acted = input("old", request_origin(2), "dispatched");
    acted.interrupted = true;
    auto settled = input("old", request_origin(3), "returned");
    auto owner_turn = input("old", TurnOrigin{TurnOrigin::OwnerInput{"o1"}});
    owner_turn.interrupted = true;
    auto fresh = input("elsewhere", request_origin(5));
    boot({.operations = {}, .inputs = {cancelled, acted, settled, owner_turn, fresh}}, {row("new", "running")});
    struct Case {
        TurnOrigin origin;
        std::string sid;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {request_origin(1), "new", "This saved input was cancelled before dispatch."},
        {request_origin(2), "new",
         "An interrupted input may have performed actions. Check its outcome before continuing. It will not be "
         "repeated automatically; Stop clears this recovery."},
        {request_origin(3), "new", "This saved input was settled; it is never sent again."},
        {TurnOrigin{TurnOrigin::OwnerInput{"o1"}}, "new", "Not a request input."},
        {TurnOrigin{}, "new", "This input has no saved acceptance receipt."},
        {request_origin(5), "new", std::nullopt},
    };
    for (const auto& c : cases) {
        auto answer = support::run_task(runtime(), before_ack(*app_, provenance(), c.origin, c.sid));
        SCOPED_TRACE(session::to_json(c.origin).dump());
        if (!c.refusal) {
            EXPECT_EQ(answer, std::nullopt);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message, *c.refusal);
        EXPECT_TRUE(answer->refused);
    }
    // Not in the index, the live table or the held successors.
    auto unknown = support::run_task(runtime(), before_ack(*app_, provenance(), TurnOrigin{TurnOrigin::OwnerInput{"o1"}},
                                                           "nowhere"));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->message, "Recovery target is not recorded.");
    EXPECT_FALSE(unknown->refused);
    EXPECT_EQ(reconciles(), 0U);
}

TEST_F(RecoveryTest, RefusedTransfersBackOffAndRecheckEveryThirdCount) {
    std::vector<Input> inputs;
    for (std::uint32_t k = 0; k < 9; ++k) {
        auto in = input("old", request_origin(9, "a" + std::to_string(k + 1)));
        in.interrupted = true;
        in.held_live = true;
        in.unsent_refusals = k;
        in.rebind = refresh_store::Rebind{.source_sid = "old", .target_sid = "new", .turn = 2};
        inputs.push_back(in);
    }
    boot({.operations = {}, .inputs = inputs}, {row("new", "running")});
    for (std::uint32_t k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        const auto& in = inputs[k];
        const auto count = k + 1;
        // The move is refused, and so is the status of its target.
        platform_.reply("POST", reconcile_route, 409).reply("POST", reconcile_route, 409);
        const bool recheck = count % 3 == 0;
        if (recheck) {
            auto open = Json::parse(receipt("running", "old", 2));
            open["data"]["recovery"]["attempt"] = in.origin.request()->attempt.value();
            platform_.reply("POST", reconcile_route, 200, open.dump());
        }
        const auto before = reconciles();
        const auto answer = support::run_task(runtime(), before_ack(*app_, provenance(), in.origin, "new"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->message,
                  "Corvane still holds the saved request live; its transfer is retried later. No prompt was sent.");
        EXPECT_TRUE(answer->held);
        EXPECT_EQ(answer->retry_after, std::chrono::nanoseconds{transfer_delay(count)});
        EXPECT_EQ(reconciles() - before, recheck ? 3U : 2U);
        const auto after = saved(in.origin);
        EXPECT_EQ(after->unsent_refusals, count);
        EXPECT_TRUE(after->held_live);
        EXPECT_EQ(after->state, "queued");
    }
}

class CancelSettlementTest : public RecoveryTest {
protected:
    Input pending(std::uint64_t request, std::uint32_t attempts = 0) const {
        auto in = input("s1", request_origin(request), "cancelled");
        in.cancel_pending = true;
        in.blocks.clear();
        in.reconcile_attempts = attempts;
        return in;
    }
    void settle() { support::run_task(runtime(), settle_cancelled_inputs(*app_), 20s); }
};

TEST_F(CancelSettlementTest, APassTakesTheFirstEightAndSettlesRefusals) {
    std::vector<Input> inputs;
    for (std::uint64_t i = 1; i <= 12; ++i) inputs.push_back(pending(i));
    boot({.operations = {}, .inputs = inputs}, {row("s1", "failed")});
    platform_.set_default_reply({.status = 409});
    settle();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto after = saved(inputs[i].origin);
        if (i < 8) {
            EXPECT_EQ(after->state, "completed");
            EXPECT_EQ(after->refusal, "Corvane refused this cancellation (409); the input was never sent.");
            EXPECT_FALSE(after->cancel_pending);
        } else {
            EXPECT_EQ(*after, inputs[i]);
        }
    }
    EXPECT_EQ(reconciles(), 8U);
}

TEST_F(CancelSettlementTest, UnconfirmedAnswersCountUntilTheTenthSettles) {
    struct Case {
        std::string_view name;
        int status;
        std::uint32_t attempts;
        bool settled;
        std::uint32_t attempts_after;
    };
    const Case cases[] = {
        {"503 waits", 503, 0, false, 0},
        {"404 counts", 404, 0, false, 1},
        {"the ninth only counts", 404, 8, false, 9},
        {"the tenth settles", 404, 9, true, 9},
        // Last: the failed token refresh may end the sign-in.
        {"401 waits", 401, 0, false, 0},
    };
    std::vector<Input> inputs;
    for (std::uint64_t i = 0; i < std::size(cases); ++i) inputs.push_back(pending(20 + i, cases[i].attempts));
    boot({.operations = {}, .inputs = inputs}, {row("s1", "failed")});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        platform_.set_default_reply({.status = c.status});
        // One input due at a time: the others are leased a minute ahead.
        state().refresh->with_store([&](refresh_store::Store& store) {
            for (std::size_t j = 0; j < inputs.size(); ++j)
                ASSERT_TRUE(store.edit_input(inputs[j].source, inputs[j].origin, [&](Input& in) {
                    in.cancel_retry_at = j == i ? 0 : UINT64_MAX;
                }));
        });
        settle();
        const auto after = saved(inputs[i].origin);
        EXPECT_EQ(after->reconcile_attempts, c.attempts_after);
        if (c.settled) {
            EXPECT_EQ(after->state, "completed");
            EXPECT_EQ(after->refusal,
                      "Corvane did not confirm this cancellation after 10 answers; the input was never sent.");
        } else {
            EXPECT_TRUE(after->cancel_pending);
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch());
            EXPECT_EQ(after->cancel_retry_at, static_cast<std::uint64_t>(now.count()) + 60);
        }
    }
}

TEST_F(RecoveryTest, SuppressionStopsOnlyMatchingOperationsAndMarksTheirSessions) {
    auto mine = operation("mine", "a", "a2", "blocked", true);
    auto theirs = operation("theirs", "b", "b2", "preparing", true);
    theirs.source = provenance(3, 8);
    auto closed = operation("closed", "c", "c2", "complete", true);
    closed.source = theirs.source;
    auto queued_b = input("b", request_origin(1));
    queued_b.source = theirs.source;
    queued_b.interrupted = true;
    auto queued_a = input("a", request_origin(2));
    queued_a.interrupted = true;
    boot({.operations = {mine, theirs, closed}, .inputs = {queued_a, queued_b}},
         {row("a", "exited"), row("b", "exited", std::nullopt, theirs.source), row("c", "exited")});
    // A sign-in change to user 7 on the same platform spares user 7's.
    suppress_matching(*app_, std::nullopt, supervisor::StopReason{.kind = supervisor::StopKind::auth},
                      OwnerFilter{.api_base = platform_.origin(), .owner = user});

    const auto data = queue();
    EXPECT_EQ(data.operations[0].phase, "blocked");
    EXPECT_EQ(data.operations[1].phase, "cancelling");
    EXPECT_EQ(data.operations[2].phase, "complete");
    EXPECT_EQ(saved(queued_b.origin, theirs.source)->state, "cancelled");
    EXPECT_EQ(saved(queued_a.origin)->state, "queued");
    const auto index = journal::Index::load_status(state().index_path()).index;
    ASSERT_NE(index.get("b"), nullptr);
    ASSERT_TRUE(index.get("b")->stop);
    EXPECT_EQ(index.get("b")->stop->at("reason"), "auth");
    EXPECT_EQ(index.get("b")->detail, "Interrupted recovery was stopped.");
    EXPECT_EQ(index.get("a")->stop, std::nullopt);
    EXPECT_EQ(index.get("c")->stop, std::nullopt);

    // Sign-out: every owner.
    suppress_matching(*app_, std::nullopt, supervisor::StopReason{.kind = supervisor::StopKind::auth}, OwnerFilter{});
    EXPECT_EQ(queue().operations[0].phase, "cancelling");
    EXPECT_EQ(saved(queued_a.origin)->state, "cancelled");
}

TEST_F(RecoveryTest, ARecoveryRunReconcilesWhatWasInFlightAndConcludesOrParks) {
    const profiles::AgentBinding bound{.ownership_epoch = 3,
                                       .origin = platform_.origin(),
                                       .owner = user,
                                       .group = 4,
                                       .agent = 5,
                                       .engine = "codex",
                                       .profile = "default"};
    const auto recovering = [&](std::string id, std::string from, std::string to) {
        auto op = operation(std::move(id), std::move(from), std::move(to), "blocked", true);
        op.binding = Json::parse(profiles::compact_text(bound));
        return op;
    };
    const auto in_flight = [&](std::string sid, std::uint64_t request) {
        auto in = input(std::move(sid), request_origin(request), "dispatched");
        in.interrupted = true;
        return in;
    };
    // "both": every input refused, so the first sentence concludes it.
    // "mixed": answers that count, wait or settle, so it stays parked.
    // "done" and "gone": nothing left in flight.
    const auto both = recovering("both", "s2", "t2");
    const auto mixed = recovering("mixed", "s1", "t1");
    const auto done = recovering("done", "s3", "t3");
    const auto gone = recovering("gone", "s4", "t4");
    const std::vector<Input> inputs{in_flight("s2", 21), in_flight("s2", 22), in_flight("s1", 11),
                                    in_flight("s1", 12), in_flight("s1", 13), in_flight("s1", 14)};
    boot({.operations = {both, mixed, done, gone}, .inputs = inputs}, {row("t3", "exited")});
    state().profiles.with([&](profiles::Profiles& registry) { registry.agent_bindings.push_back(bound); });
    for (const int status : {404, 409, 404, 402, 503, 401}) platform_.reply("POST", reconcile_route, status);

    for (const auto& op : {both, done, gone, mixed}) support::run_task(runtime(), run(*app_, op), 20s);

    const auto refused = [](int status) {
        return fmt::format("Corvane refused the interrupted input's recovery ({}); it is never replayed.", status);
    };
    const auto data = queue();
    EXPECT_EQ(data.operations[0].phase, "cancelled");
    EXPECT_EQ(data.operations[0].detail, refused(404));
    EXPECT_EQ(saved(inputs[1].origin)->refusal, refused(409));
    EXPECT_EQ(data.operations[2].phase, "complete");
    EXPECT_EQ(data.operations[3].phase, "cancelled");

    EXPECT_EQ(data.operations[1].phase, "blocked");
    EXPECT_EQ(data.operations[1].detail, std::string{may_have_acted_text});
    EXPECT_EQ(saved(inputs[2].origin)->state, "completed");
    EXPECT_EQ(saved(inputs[2].origin)->refusal, refused(404));
    EXPECT_EQ(saved(inputs[3].origin)->reconcile_attempts, 1U);
    EXPECT_EQ(saved(inputs[4].origin)->reconcile_attempts, 0U);
    EXPECT_EQ(saved(inputs[5].origin)->reconcile_attempts, 0U);
    EXPECT_EQ(saved(inputs[5].origin)->state, "dispatched");
}

// Queued inputs of an interrupted session go, in queue order, to the
// operation's live successor, or else to a live session of the same agent
// and identity, which the operation then names as its target.
TEST_F(RecoveryTest, ARecoveryRunHandsQueuedInputsToALiveOrAdoptedSession) {
    // Agent 5's operation finds its target "t1" live; agent 6's target "t2"
    // is gone, and its live session "other" adopts the inputs.
    struct Case {
        std::string_view name;
        std::uint64_t agent;
        std::string source_sid;
        std::string target_sid;
        std::string live_sid;
    };
    const Case cases[] = {{"the operation's target", 5, "s1", "t1", "t1"},
                          {"an adopting session", 6, "s2", "t2", "other"}};
    refresh_store::Data data;
    std::vector<journal::IndexEntry> rows;
    std::vector<profiles::AgentBinding> bindings;
    for (const auto& c : cases) {
        const profiles::AgentBinding bound{.ownership_epoch = 3,
                                           .origin = platform_.origin(),
                                           .owner = user,
                                           .group = 4,
                                           .agent = c.agent,
                                           .engine = "codex",
                                           .profile = "default"};
        bindings.push_back(bound);
        auto op = operation("r" + c.source_sid, c.source_sid, c.target_sid, "blocked", true);
        op.agent = c.agent;
        op.binding = Json::parse(profiles::compact_text(bound));
        data.operations.push_back(op);
        for (const std::uint64_t request : {c.agent * 10 + 1, c.agent * 10 + 2}) {
            auto in = input(c.source_sid, request_origin(request));
            in.interrupted = true;
            data.inputs.push_back(std::move(in));
        }
        auto entry = row(c.source_sid, "failed");
        entry.anchor = session::to_json(SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = c.agent}});
        rows.push_back(std::move(entry));
    }
    boot(data, rows);
    app_->manage<report::ReportState>();
    state().profiles.with([&](profiles::Profiles& registry) {
        for (const auto& bound : bindings) registry.agent_bindings.push_back(bound);
    });
    platform_.set_default_reply(support::FakeReply{.status = 200, .body = R"({"status":true})"});
    std::vector<std::shared_ptr<session::Session>> live;
    for (const auto& c : cases) {
        session::SessionSummary summary;
        summary.sid = c.live_sid;
        summary.engine = "codex";
        summary.anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = 4, .agent = c.agent}};
        summary.state = session::State::running;
        summary.agent_provenance = provenance();
        live.push_back(support::live_session(summary));
        state().sessions.with([&](auto& sessions) { sessions.insert_or_assign(c.live_sid, live.back()); });
    }

    for (const auto& op : data.operations) support::run_task(runtime(), run(*app_, op), 20s);

    const auto after = queue();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after.operations[i].phase, "complete") << after.operations[i].detail.value_or("");
        EXPECT_EQ(after.operations[i].target_sid, c.live_sid);
        const auto queued = live[i]->inner.with([](session::Inner& in) {
            std::vector<std::uint64_t> requests;
            for (const auto& turn : in.queue)
                if (const auto* request = turn.origin.request()) requests.push_back(request->request);
            return requests;
        });
        EXPECT_THAT(queued, ::testing::ElementsAre(c.agent * 10 + 1, c.agent * 10 + 2));
        const auto continued = state().index.with(
            [&](const journal::Index& index) { return index.get(c.source_sid)->continued_in; });
        EXPECT_EQ(continued, c.live_sid);
    }
}

// The queue file's renames fail for want of space while `full` is set.
class FullDisk final : public durable::FileOps {
public:
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        ++renames;
        if (full.load()) {
            errno = ENOSPC;
            return -1;
        }
        return FileOps::rename(from, to);
    }
    std::atomic<bool> full{false};
    std::atomic<int> renames{0};
};

TEST_F(RecoveryTest, AFullDiskHoldsWorkOnceAndRetriesTheSaveWhenThereIsRoom) {
    auto& logs = support::LogCapture::install();
    FullDisk disk;
    auto in = input("s1", request_origin(1));
    boot({.operations = {}, .inputs = {in}}, {}, disk);
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app_->state<supervisor::SupervisorState>().actions = supervisor_actions();
    disk.full = true;
    state().refresh->with_store([&](refresh_store::Store& store) {
        ASSERT_FALSE(store.note_reconcile_attempt(in.source, in.origin));
        ASSERT_EQ(store.freeze(), refresh_store::FreezeCause::disk_full);
    });
    const auto size = state().refresh->with_store([](const refresh_store::Store& store) { return store.size(); });
    std::uint64_t free_bytes = 0;
    int banners = 0;
    const TickPlatform platform{
        .read_disk = [&](const std::filesystem::path&) { return std::optional{disk::Reading{free_bytes, 1ULL << 40}}; },
        .banner =
            [&](std::string_view title, std::string_view body) {
                EXPECT_EQ(title, disk_full_title);
                EXPECT_EQ(body, disk_full_body);
                ++banners;
                return true;
            },
    };
    const auto pass = [&](std::chrono::seconds later) {
        clock_.advance(later);
        logs.clear();
        const int before = disk.renames.load();
        tick(*app_, platform);
        return disk.renames.load() - before;
    };
    EXPECT_EQ(pass(0s), 0);
    EXPECT_EQ(banners, 1);
    EXPECT_EQ(supervisor::queue_hold(*app_), supervisor::Reason::disk_full);
    EXPECT_EQ(pass(29s), 0);
    // 30 s, but not yet the room the file needs plus 64 MiB.
    free_bytes = size + retry_headroom - 1;
    EXPECT_EQ(pass(1s), 0);
    free_bytes = size + retry_headroom;
    EXPECT_EQ(pass(0s), 1);
    EXPECT_EQ(pass(29s), 0);
    disk.full = false;
    EXPECT_EQ(pass(1s), 1);
    EXPECT_THAT(logs.take_messages(), ::testing::Contains("agents: input queue saved again"));
    EXPECT_EQ(supervisor::queue_hold(*app_), std::nullopt);
    EXPECT_EQ(pass(60s), 0);
    EXPECT_THAT(logs.take_messages(), ::testing::Not(::testing::Contains("agents: input queue saved again")));
    EXPECT_EQ(banners, 1);
    EXPECT_TRUE(state().refresh->with_store([&](refresh_store::Store& store) {
        return store.note_reconcile_attempt(in.source, in.origin).has_value();
    }));
}

TEST_F(RecoveryTest, AnUnreadableQueueNeitherHoldsWorkNorStartsSettlement) {
    {
        std::ofstream{queue_file()} << "[";
    }
    boot({});
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), nullptr);
    app_->state<supervisor::SupervisorState>().actions = supervisor_actions();
    int banners = 0;
    tick(*app_, TickPlatform{.read_disk = [](const std::filesystem::path&) { return std::optional<disk::Reading>{}; },
                             .banner = [&](std::string_view, std::string_view) { return ++banners > 0; }});
    EXPECT_EQ(banners, 0);
    EXPECT_EQ(supervisor::queue_hold(*app_), std::nullopt);
    EXPECT_FALSE(state().refresh->task_running(std::string{context_refresh::settlement_task}));
}

}  // namespace
}  // namespace corvane::agents::recovery
