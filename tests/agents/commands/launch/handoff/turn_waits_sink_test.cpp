// The turn waits' sink on live sessions: a blocked session's end and a
// durable session's fresh turn.

#include "agents/commands/launch/handoff/turn_waits.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/commands/sink/sink.h"
#include "agents/commands/launch/handoff/turn_waits_fixture.h"
#include "agents/commands/launch/reservations/table/reservations.h"
#include "agents/runtime/state/sessions.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/object/object.h"
#include "framework/app.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::commands {
namespace {

using session::SessionAnchor;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Hands the sink a live session, three unsent inputs and a quota block, then checks the session's
// final state, the report and the notices to the platform. The plain QueuedInput between the two
// requests has no request in its origin, so it must add no notice.
TEST_F(TurnWaitsTest, ABlockedSessionEndsExitedReportedAndItsRequestsAreTold) {
    const auto anchor = SessionAnchor{.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id}};
    // Builds an unsent input that stems from a platform request. The attempt is optional so that
    // one round covers a request with an attempt and one without.
    const auto request = [](std::uint64_t number, std::optional<std::string> attempt) {
        return session::QueuedInput{.origin = session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                        .request = number, .attempt = attempt, .action = std::nullopt,
                                        .recovery = std::nullopt}}};
    };
    // The agent's reservation held by another start: closed in place; free:
    // the hand-off closes and retires it and tells its requests alike. Each
    // round asks its own requests: a request is answered once.
    for (const bool elsewhere : {true, false}) {
        SCOPED_TRACE(elsewhere ? "reservation held elsewhere" : "reservation free");
        const std::string sid = elsewhere ? "s1" : "s2";
        // The first round asks requests 11 and 12 and the second 21 and 22, so no number comes up
        // twice.
        const std::uint64_t base = elsewhere ? 10 : 20;
        const std::vector<session::QueuedInput> unsent{request(base + 1, "a1"), session::QueuedInput{},
                                                       request(base + 2, std::nullopt)};
        // Declared inside the loop body so that the permit lasts to the end of the first round. In
        // the second round it stays empty.
        std::optional<launch::Permit> held;
        if (elsewhere) {
            auto taken = sessions().reservations->acquire(anchor, std::nullopt, sessions().sessions);
            ASSERT_TRUE(taken);
            held.emplace(std::move(*taken));
        }
        session::SessionSetup setup;
        setup.sid = sid;
        setup.anchor = anchor;
        setup.provenance = provenance();
        auto made = support::make_session(std::move(setup));
        sessions().sessions.with([&](auto& sessions) { sessions.insert_or_assign(sid, made.session); });
        // The recorded requests pile up over both rounds, so the counts before the call are the
        // baseline for what this round adds.
        const auto reports = requests_to("/api/corvane/desktop/session/report").size();
        const auto notices = requests_to("/api/corvane/desktop/agent/failed").size();

        ASSERT_TRUE(*support::run_task(runtime(), boxed(boxed_void(sink()->blocked(made.session, unsent, quota_block()))),
                                       30s));

        // State, detail and report are checked straight after the task, with no wait, so blocked()
        // must have settled them by the time it finishes.
        EXPECT_EQ(made.session->state(), session::State::exited);
        EXPECT_EQ(made.session->summary().detail, "out of quota");
        EXPECT_EQ(requests_to("/api/corvane/desktop/session/report").size(), reports + 1);
        // The notices may still be on their way when blocked() is done, so they get a wait of
        // their own.
        ASSERT_TRUE(support::wait_until(
            [&] { return requests_to("/api/corvane/desktop/agent/failed").size() >= notices + 2; }));
        const auto sent = requests_to("/api/corvane/desktop/agent/failed");
        // The wait above ends at two or more. The exact count here catches a notice for the input
        // without a request.
        ASSERT_EQ(sent.size(), notices + 2);
        // Notices follow the order of the unsent list: the one at the old count is for base + 1,
        // the next for base + 2.
        const auto first = Json::parse(sent[notices].body);
        const auto second = Json::parse(sent[notices + 1].body);
        EXPECT_EQ(first.at("request"), base + 1);
        EXPECT_EQ(first.at("attempt"), "a1");
        EXPECT_EQ(first.at("reason"), "quota");
        EXPECT_EQ(first.at("retry_at"), 1'900'000'000);
        EXPECT_EQ(second.at("request"), base + 2);
        // Takes the ended session out of the shared table so that the next round starts without
        // it.
        sessions().sessions.with([&](auto& sessions) { sessions.erase(sid); });
    }
}

// Takes turn_ack through a refusal by the before_ack hook, a fresh acknowledgement that is saved,
// and a repeat for a turn already known.
TEST_F(TurnWaitsTest, ADurableSessionsFreshTurnIsCheckedAndRecorded) {
    const auto origin = session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                                .request = 7, .attempt = "a1", .action = std::nullopt, .recovery = std::nullopt}};
    std::vector<std::string> checked;
    // The hook below captures this by reference and returns its current value. Setting it makes
    // the hook refuse and clearing it lets the turn through, without building another sink.
    std::optional<session::TurnAckFailure> settled;
    SinkSetup setup{.agent_provenance = provenance(), .recovery_version = 1};
    setup.neighbours.before_ack = [&](const session::AgentProvenance&, const session::TurnOrigin& asked) {
        // Notes who was asked about: the attempt of a request, or "owner" for an origin without
        // one. The list then shows both the order and the number of checks.
        checked.push_back(asked.request() ? asked.request()->attempt.value_or("") : "owner");
        return settled;
    };
    auto with = sink(std::move(setup));
    session::SessionSetup live;
    live.sid = "s1";
    live.anchor.kind = SessionAnchor::Agent{.group = group_id, .agent = agent_id};
    live.provenance = provenance();
    auto made = support::make_session(std::move(live));
    sessions().sessions.with([&](auto& sessions) { sessions.insert_or_assign("s1", made.session); });
    // An empty turn asks for a fresh acknowledgement, and a number names a turn the platform has
    // already given.
    const auto ack = [&](session::TurnOrigin asked, std::optional<std::uint64_t> turn) {
        return *support::run_task(runtime(), boxed(with->turn_ack("s1", std::move(asked), turn)), 30s);
    };
    const std::string turn_path = "/api/corvane/desktop/agent/turn";
    // Turn 3 in this reply is the number that the saved input and the later acknowledgement must
    // show.
    const auto running = R"({"status":true,"data":{"request":7,"turn":3,"approve_requests":false,"state":"running"}})";

    // Recovery refuses: its failure is the answer and nothing is posted,
    // also for an owner input.
    settled = session::TurnAckFailure::refusal("already settled");
    EXPECT_EQ(ack(origin, std::nullopt).error(), *settled);
    EXPECT_EQ(ack(session::TurnOrigin{}, std::nullopt).error(), *settled);
    EXPECT_TRUE(requests_to(turn_path).empty());

    // Acknowledged: the saved input records the platform's turn.
    settled.reset();
    // The input has to be saved before the acknowledgement, because the turn is recorded on that
    // saved input.
    ASSERT_TRUE(*with->accept_input("s1", Json::array({{{"type", "text"}, {"text", "hi"}}}), origin));
    platform.reply("POST", turn_path, 200, running);
    const auto fresh = ack(origin, std::nullopt);
    ASSERT_TRUE(fresh) << fresh.error().message;
    // Copies the turns out inside the callback, so no reference into the store is used after
    // with_store returns.
    const auto recorded = app->state<context_refresh::RefreshState>().with_store([](const refresh_store::Store& store) {
        std::vector<std::optional<std::uint64_t>> turns;
        for (const auto& input : store.data().inputs) turns.push_back(input.acknowledged_turn);
        return turns;
    });
    // One saved input, holding the turn from the platform's reply. The two refused
    // acknowledgements left nothing behind.
    EXPECT_EQ(recorded, (std::vector<std::optional<std::uint64_t>>{3}));

    // A known turn is acknowledged again without the check or the record.
    platform.reply("POST", turn_path, 200, running);
    const auto again = ack(origin, 3);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->turn, 3U);
    // Four acknowledgements but three checks: two refused, one fresh, and none for the known turn.
    // The platform saw two posts, the fresh one and the repeat.
    EXPECT_EQ(checked, (std::vector<std::string>{"a1", "owner", "a1"}));
    EXPECT_EQ(requests_to(turn_path).size(), 2U);
}

}  // namespace
}  // namespace corvane::agents::commands
