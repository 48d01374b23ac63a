// The heartbeat's session inventory: the rows and their order, the held
// requests of live sessions, staged and parked asks, the registry of
// sessions not yet live, and the collection over a real agents state.

#include "agents/runtime/inventory/collect/collect.h"
#include "agents/runtime/inventory/inventory.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/init/states.h"
#include "agents/queue/refresh_store/refresh_store.h"
#include "agents/session/object/object.h"
#include "auth/state.h"
#include "rt/clock.h"
#include "support/core.h"
#include "support/recording_sink.h"

namespace corvane::agents::inventory {
namespace {

using Json = nlohmann::ordered_json;
using session::SessionAnchor;
using session::State;
using session::TurnOrigin;

constexpr std::string_view origin = "https://corvane.test";

// A `TurnOrigin` with a request id in it; a default one has no request, and the held lists below
// pass over it.
TurnOrigin platform_request(std::uint64_t id) {
    TurnOrigin::Request request;
    request.request = id;
    return TurnOrigin{std::move(request)};
}

// The ordered JSON type keeps keys in the order they were written, so comparing the text also
// checks the order of the fields.
std::string rows_of(const Inventory& inventory) {
    return Json(inventory.rows).dump();
}

TEST(InventoryRows, ComposeSortsCutsAndWritesEachRow) {
    struct Case {
        std::string_view name;
        std::vector<Entry> entries;
        std::string rows;
    };
    const std::string long_sid(70, 'x');
    // Having an agent outranks age: the agent's session from 9 comes before the item's from 5. An
    // entry with no state given is written as "starting", and fields without a value are left out.
    // In the last case 7 is the running request and 9 is there twice, so held shrinks from 7, 9, 9
    // to just 9.
    const Case cases[] = {
        {"an agent's session before an older one without an agent",
         {Entry{.sid = "item", .since = 5, .state = State::waiting}, Entry{.agent = 4, .sid = "agent", .since = 9}},
         R"([{"sid":"agent","state":"starting","agent":4},{"sid":"item","state":"waiting"}])"},
        {"the same start time orders by session id",
         {Entry{.sid = "b", .since = 5, .state = State::running}, Entry{.sid = "a", .since = 5, .state = State::running}},
         R"([{"sid":"a","state":"running"},{"sid":"b","state":"running"}])"},
        {"a 70-character session id goes as its first 64",
         {Entry{.sid = long_sid}},
         fmt::format(R"([{{"sid":"{}","state":"starting"}}])", std::string(64, 'x'))},
        {"the running request is left out of held, repeats once",
         {Entry{.agent = 1, .request = 7, .sid = "s", .held = {7, 9, 9}, .state = State::running}},
         R"([{"sid":"s","state":"running","agent":1,"request":7,"held":[9]}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto inventory = compose(c.entries);
        EXPECT_EQ(rows_of(inventory), c.rows);
        EXPECT_FALSE(inventory.truncated);
    }
}

TEST(InventoryRows, MoreThan128SessionsKeepTheFirstInSortOrder) {
    std::vector<Entry> entries;
    // Entries go in backwards, s129 first and s000 last, all with the same start time, so only
    // sorting by id can produce the expected order. The zero padding makes text order equal to
    // number order.
    for (std::uint64_t i = 0; i < 130; ++i) entries.push_back(Entry{.sid = fmt::format("s{:03}", 129 - i), .since = 100});
    const auto inventory = compose(entries);
    ASSERT_EQ(inventory.rows.size(), 128u);
    EXPECT_TRUE(inventory.truncated);
    EXPECT_EQ(inventory.rows.front()["sid"], "s000");
    // 130 entries minus the limit of 128 leaves out s128 and s129. The cut has to come after the
    // sort, or s000 and s001, added last, would be the ones lost.
    EXPECT_EQ(inventory.rows.back()["sid"], "s127");

    Json body = Json::object();
    stamp_sessions(body, "online", inventory);
    EXPECT_EQ(body["sessions"].size(), 128u);
    EXPECT_EQ(body["sessions_truncated"], true);
    Json offline = Json::object();
    // An offline heartbeat gets neither the list nor the truncation mark, so the body stays an
    // empty object and not one with an empty list.
    stamp_sessions(offline, "offline", inventory);
    EXPECT_EQ(offline.dump(), "{}");
}

TEST(InventoryHeld, SetAsideThenQueueEachRequestOnce) {
    const std::vector<TurnOrigin> queued{TurnOrigin{}, platform_request(7), platform_request(9), platform_request(11),
                                         platform_request(9)};
    // The set-aside request 12 comes first, then the queue in its own order. The running 7 is
    // skipped, 9 is listed only at its first place, and the input without a request adds nothing.
    EXPECT_EQ(held_of(7, platform_request(12), queued), (std::vector<std::uint64_t>{12, 9, 11}));
    // With nothing running, 7 is an ordinary queued request and is listed.
    EXPECT_EQ(held_of(std::nullopt, std::nullopt, queued), (std::vector<std::uint64_t>{7, 9, 11}));
    EXPECT_TRUE(held_of(7, TurnOrigin{}, {platform_request(7)}).empty());
}

TEST(InventoryParked, AnAskGoesToItsSessionElseTheAgentsNewest) {
    // All of agent 4's sessions differ in start time except the two at 30, which are there to test
    // the tie. The item's session is the newest of all but has no agent, so it must not attract
    // any ask.
    std::vector<Entry> entries{Entry{.agent = 4, .sid = "old", .since = 10}, Entry{.agent = 4, .sid = "new", .since = 20},
                               Entry{.agent = 4, .sid = "tie-a", .since = 30}, Entry{.agent = 4, .sid = "tie-b", .since = 30},
                               Entry{.sid = "item", .since = 40}};
    // Request 1 finds its own session. Request 2 names one that is gone and goes to agent 4's
    // newest, where tie-b beats tie-a. Request 3 matches the item's id, but that session does not
    // belong to agent 5, so the matching id alone is not enough and the ask is dropped.
    attach_parked(entries, {Parked{.sid = "old", .agent = 4, .request = 1}, Parked{.sid = "gone", .agent = 4, .request = 2},
                            Parked{.sid = "item", .agent = 5, .request = 3}});
    EXPECT_EQ(entries[0].held, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(entries[1].held.empty());
    EXPECT_TRUE(entries[2].held.empty());
    EXPECT_EQ(entries[3].held, std::vector<std::uint64_t>{2});  // latest, then the larger id
    EXPECT_TRUE(entries[4].held.empty());                       // no session of agent 5
}

TEST(InventoryStaged, ASuccessorListsTheRequestsItsRefreshHandedIt) {
    const session::AgentProvenance source{.ownership_epoch = 1, .origin = std::string{origin}, .owner = 7};
    // `custody` names the session an input was handed to; when it is empty, the session in `sid`
    // still has it. The source is shared, so an input belongs to the operation's owner and epoch
    // unless a case changes it.
    const auto input = [&](std::string sid, std::optional<std::string> custody, std::uint64_t request,
                           std::string state = "queued") {
        refresh_store::Input in;
        in.id = fmt::format("request:{}", request);
        in.sid = std::move(sid);
        in.custody_sid = std::move(custody);
        in.source = source;
        in.origin = platform_request(request);
        in.state = refresh_store::input_state_of(state);
        return in;
    };
    refresh_store::Data data;
    // The prepared operation is the link from old to successor, and requests are followed along
    // it. Without it neither session would lead to the other.
    refresh_store::Operation op;
    op.operation = "op-1";
    op.source_sid = "old";
    op.target_sid = "successor";
    op.agent = 4;
    op.source = source;
    op.phase = refresh_store::phase_of("prepared");
    data.operations.push_back(op);
    data.inputs.push_back(input("old", "successor", 1));
    data.inputs.push_back(input("old", std::nullopt, 2));        // still held by the old session
    data.inputs.push_back(input("old", "successor", 3, "dispatched"));
    data.inputs.push_back(input("elsewhere", std::nullopt, 4));  // outside the custody chain
    // Cancelled with the cancellation still pending: even so, the successor must not list it as a
    // request waiting for its turn.
    auto cancelled = input("old", "successor", 5, "cancelled");
    cancelled.cancel_pending = true;
    data.inputs.push_back(cancelled);
    auto other = input("old", "successor", 6);
    // Everything matches except the ownership epoch, so request 6 belongs to another period of
    // ownership and must stay out.
    other.source.ownership_epoch = 2;
    data.inputs.push_back(other);
    // Takes its argument by value, so one `data` can fill several stores. The contents are handed
    // over as already loaded, which is why the path need not exist.
    const auto store_of = [](refresh_store::Data held) {
        refresh_store::LoadedQueue loaded;
        loaded.data = std::move(held);
        return refresh_store::Store{"/nonexistent/queue.json", std::move(loaded)};
    };
    const auto queue = store_of(data);

    // Of the six inputs, 1 was handed to the successor and 2 waits with the old session that the
    // operation replaces. 3 is already dispatched, 4 is outside the chain, 5 is cancelled and 6
    // has another epoch. The last argument names sessions that list their own requests, and old is
    // not among them here.
    EXPECT_EQ(staged_requests(queue, "successor", {"successor"}), (std::vector<std::uint64_t>{1, 2}));
    // The old session lists its own request itself.
    EXPECT_EQ(staged_requests(queue, "successor", {"successor", "old"}), std::vector<std::uint64_t>{1});
    // The operation leads to the successor and not to old, so asking for old gives nothing.
    EXPECT_TRUE(staged_requests(queue, "old", {}).empty());
    // A copy with just the phase changed: once the operation is complete, the same inputs are no
    // longer staged for the successor.
    auto closed = data;
    closed.operations[0].phase = refresh_store::Phase::complete;
    EXPECT_TRUE(staged_requests(store_of(closed), "successor", {}).empty());
}

TEST(Unpublished, AnEntryLivesWhileAGuardKeepsItAndTheSessionIsNotOver) {
    rt::ManualClock clock;
    Unpublished registry{clock};
    // Wrapped in an optional so the test can end each guard's life at a chosen point with `reset`.
    auto first = std::make_optional(registry.begin("s-1", 4, true, std::nullopt));
    // A second `begin` for the same session adds a token to the existing entry, giving 1 and 2,
    // and leaves agent 4 and the scoped flag as they were.
    auto second = std::make_optional(registry.begin("s-1", 9, false, std::nullopt));
    auto snapshot = registry.snapshot();
    ASSERT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(snapshot[0].second.agent, 4u);  // the first begin's fields stay
    EXPECT_TRUE(snapshot[0].second.scoped);
    // The start time is the manual clock's, which has not been moved, so the value is exact.
    EXPECT_EQ(snapshot[0].second.since, 1'700'000'000u);
    EXPECT_EQ(snapshot[0].second.tokens, (std::vector<std::uint64_t>{1, 2}));

    session::SessionSummary summary;
    summary.sid = "s-1";
    summary.state = State::running;
    registry.observe(summary);
    EXPECT_EQ(registry.snapshot()[0].second.summary->state, State::running);
    // One guard is left, so the entry has to stay. It goes only with the second `reset`; dropping
    // it here would hide a session somebody is still starting.
    first.reset();
    EXPECT_EQ(registry.snapshot().size(), 1u);
    second.reset();
    EXPECT_TRUE(registry.snapshot().empty());

    // The guard `third` is still alive when the exit is observed, and the entry disappears anyway:
    // a session that is over is not listed, whoever still holds it.
    auto third = registry.begin("s-2", std::nullopt, false, std::nullopt);
    summary.sid = "s-2";
    summary.state = State::exited;
    registry.observe(summary);
    EXPECT_TRUE(registry.snapshot().empty());
}

// The collection over a real agents state.
class InventoryCollect : public ::testing::Test {
protected:
    // The default user 7 and the origin match the provenance that `live` gives its sessions, so
    // they count as this person's unless a test changes one of the two.
    static auth::AuthContext signed_in(std::uint64_t user = 7) {
        return auth::AuthContext{.user_id = user, .api_base = std::string{origin}, .token = "t", .generation = 1};
    }
    // Puts a running session into the same map `collect` reads. Passing `std::nullopt` as the
    // origin leaves the session without provenance, as for the item's session below.
    std::shared_ptr<session::Session> live(std::string sid, SessionAnchor anchor, std::uint64_t started,
                                           std::optional<std::string> provenance_origin = std::string{origin}) {
        session::SessionSummary summary;
        summary.sid = std::move(sid);
        summary.engine = "codex";
        summary.cwd = "/w";
        summary.anchor = std::move(anchor);
        summary.state = State::running;
        summary.started = started;
        if (provenance_origin)
            summary.agent_provenance = session::AgentProvenance{.ownership_epoch = 1, .origin = *provenance_origin, .owner = 7};
        auto session = support::live_session(summary);
        sessions.sessions.with([&](auto& map) { map[summary.sid] = session; });
        return session;
    }

    // The order of the members matters: `state` uses `dir` and a pointer to `clock`, and
    // `sessions` takes its clock from `state`, so each needs the ones above it built first and
    // destroyed last.
    support::TempDir dir{"corvane-inventory"};
    rt::ManualClock clock;
    AgentsState state{{.data_dir = dir / "data", .home = dir.path(), .clock = &clock}};
    SessionsState sessions{dir / "data", state.clock(), journal::Index{}};
    context_refresh::RefreshState refresh;
};

// Held requests come from two places. The queue of 7, 9, 9 with 7 running leaves 9, and the parked
// ask 11 is added behind it, which gives 9 and 11. In the order of rows, the agents' sessions
// again come before the item's, though the item's started first.
TEST_F(InventoryCollect, ListsTheSignedInPersonsSessionsOnceWithTheirHeldRequests) {
    const auto agent = live("agent", SessionAnchor{SessionAnchor::Agent{3, 4}}, 50);
    // The running turn and the queue are set together under the session's lock. Request 7 is in
    // both, as the running one and as a queued one, so it must show up as "request" and not in
    // held.
    agent->inner.with([](session::Inner& in) {
        in.busy = true;
        in.turn_origin = platform_request(7);
        for (const std::uint64_t id : {7, 9, 9}) in.queue.push_back(session::QueuedInput{.origin = platform_request(id)});
    });
    // Without provenance there is no owner to compare, so this session is listed for user 7 and
    // for user 8 alike.
    live("item", SessionAnchor{SessionAnchor::Item{3, 8}}, 10, std::nullopt);
    // Same owner and epoch but another origin: sessions that belong to a different platform
    // address stay out of both lists.
    live("elsewhere", SessionAnchor{SessionAnchor::Agent{3, 5}}, 20, "https://other.test");
    // The session is already live, so its registry entry must not add a second row; the live one,
    // with its state and requests, is used.
    auto pending_live = sessions.unpublished.begin("agent", 4, true, std::nullopt);
    // The returned guards need names: an unnamed one would be destroyed at the end of its
    // statement and take its entry with it before `collect` runs.
    auto pending = sessions.unpublished.begin("starting", 6, false, std::nullopt);
    auto ended = sessions.unpublished.begin("ended", 6, false, std::nullopt);
    session::SessionSummary over;
    over.sid = "ended";
    over.state = State::exited;
    // Marks the third entry as over while its guard still lives, so it is missing from both lists.
    sessions.unpublished.observe(over);

    // A parked ask of agent 4 joins its only session.
    EXPECT_EQ(rows_of(collect(sessions, refresh, signed_in(), {Parked{.sid = "next", .agent = 4, .request = 11}})),
              R"([{"sid":"agent","state":"running","agent":4,"request":7,"held":[9,11]},)"
              R"({"sid":"starting","state":"starting","agent":6},{"sid":"item","state":"running"}])");

    // Another person: the agent's session is not theirs, the item's is.
    EXPECT_EQ(rows_of(collect(sessions, refresh, signed_in(8), {})),
              R"([{"sid":"starting","state":"starting","agent":6},{"sid":"item","state":"running"}])");
}

}  // namespace
}  // namespace corvane::agents::inventory
