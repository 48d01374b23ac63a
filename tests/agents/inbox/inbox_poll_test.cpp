// The inbox poll: the gate's coalescing under racing requests, the readers
// of asks and cancelled requests, the heartbeat's marker, and passes
// against the fake platform with an ask nobody here may take.

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/inbox/inbox_state.h"
#include "agents/inbox/poll/poll.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/runtime/state/inbox/siblings.h"
#include "agents/session/records/session.h"
#include "framework/app.h"
#include "inbox_fixture.h"
#include "machine/owners.h"
#include "realtime/routing.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::inbox {
namespace {

using testing::envelope;
using testing::Json;

constexpr const char* failed_notice_path = "/api/corvane/desktop/agent/failed";
constexpr const char* inbox_path = "/api/corvane/desktop/agent/inbox";

// A true from request() tells that caller to start the task; false means a running pass will take
// care of it. A true from finish() tells the task to go round again, and false means the gate is
// closed.
TEST(PollGate, RequestsDuringAPassGiveExactlyOneMore) {
    PollGate gate;
    ASSERT_TRUE(gate.request());
    // Three callers race while the pass runs; none may start a second task.
    std::latch racing{3};
    std::vector<std::thread> callers;
    std::atomic<int> granted{0};
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            // Holds each thread until all three are here, so that the requests really compete.
            racing.arrive_and_wait();
            if (gate.request()) ++granted;
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(granted.load(), 0);
    EXPECT_TRUE(gate.running());
    // Three requests came in during the pass, yet they add up to one further pass: the second
    // finish() closes the gate.
    EXPECT_TRUE(gate.finish());  // one more pass
    EXPECT_TRUE(gate.running());
    EXPECT_FALSE(gate.finish());
    EXPECT_FALSE(gate.running());
    // A request between a pass and its finish is not lost.
    ASSERT_TRUE(gate.request());
    // Refused as a start but remembered, which is why the next finish() returns true.
    EXPECT_FALSE(gate.request());
    EXPECT_TRUE(gate.finish());
    EXPECT_FALSE(gate.finish());
}

TEST(InboxReaders, AsksAreReadOneByOne) {
    const Json data{{"deliverables",
                     Json::array({
                         Json{{"id", 7}, {"sid", "s"}, {"prompt", "p"}},
                         Json{{"id", "8"}, {"sid", "s"}, {"prompt", "p"}},
                         Json{{"id", -1}, {"sid", "s"}, {"prompt", "p"}},
                         Json{{"id", 9.5}, {"sid", "s"}, {"prompt", "p"}},
                         Json{{"id", 10}, {"sid", "s"}, {"prompt", "p"}, {"kind", "steer"}},
                         Json{{"id", 11}, {"sid", "s"}, {"prompt", ""}},
                         Json{{"id", 12}, {"sid", ""}, {"prompt", "p"}},
                         Json{{"id", 13}, {"sid", "s"}, {"prompt", "p"}, {"kind", "STEER"}, {"ownership_epoch", -3},
                              {"priority", "critical"}, {"steer_fallback", 0}, {"attempt", ""}},
                         Json{{"id", 14}, {"sid", "s"}, {"prompt", "p"}, {"action", 2}, {"recovery_token", 5},
                              {"recovery_stamp", "st"}, {"priority", "CRITICAL"}, {"steer_fallback", 4}},
                     })}};
    // Of the nine entries 7, 13 and 14 survive. A bad entry costs only itself: an id that is a
    // string, negative or a fraction, an empty prompt, an empty sid, or the kind "steer". The kind
    // is compared by case, so 13 with "STEER" stays.
    const auto asks = parse_deliverables(data);
    ASSERT_EQ(asks.size(), 3u);
    EXPECT_EQ(asks[0], (Deliverable{.sid = "s", .id = 7, .ownership_epoch = 0, .attempt = std::nullopt, .prompt = "p"}));
    EXPECT_EQ(asks[1].id, 13u);
    // The -3 sent for this ask reads as 0, the same as an epoch that was not sent.
    EXPECT_EQ(asks[1].ownership_epoch, 0u);
    EXPECT_TRUE(asks[1].critical);
    // A fallback of 0 means none, while the 4 of the next ask is kept.
    EXPECT_EQ(asks[1].steer_fallback, std::nullopt);
    // An empty attempt stays an empty string and is not turned into a missing one.
    EXPECT_EQ(asks[1].attempt, "");
    // The token was sent as the number 5. It is read as present but empty, not as missing, so the
    // ask still counts as a continuation, one that origin() then refuses as incomplete.
    EXPECT_EQ(asks[2].recovery_token, "");
    EXPECT_FALSE(asks[2].critical);
    EXPECT_EQ(asks[2].steer_fallback, 4u);
    // A list of the wrong type, or no data at all, reads as no asks and does not throw.
    EXPECT_THAT(parse_deliverables(Json{{"deliverables", Json::object()}}), ::testing::IsEmpty());
    EXPECT_THAT(parse_deliverables(Json(nullptr)), ::testing::IsEmpty());
}

// With no action, token or stamp an ask is a plain request. Once some are given all must be
// usable, or origin() returns an error in place of a request without its recovery part.
TEST(InboxReaders, AnAsksOriginOrWhyItHasNone) {
    const auto plain = Deliverable{.sid = "s", .id = 7, .ownership_epoch = 0, .attempt = "a", .prompt = "p"}.origin();
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, (session::TurnOrigin{session::TurnOrigin::Request{
                          .request = 7, .attempt = "a", .action = std::nullopt, .recovery = std::nullopt, .critical = false}}));

    // The recovery fields of one ask, and whether they make a whole continuation: an action other
    // than 0, a token that is not empty, and a stamp.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> action;
        std::optional<std::string> token, stamp;
        bool complete;
    };
    const Case cases[] = {
        {"whole", 3, "t", "st", true},     {"token only", 3, "t", std::nullopt, false},
        {"action 0", 0, "t", "st", false}, {"no action", std::nullopt, "t", "st", false},
        {"empty token", 3, "", "st", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Deliverable ask{.sid = "s", .id = 7, .ownership_epoch = 0, .attempt = std::nullopt, .prompt = "p"};
        ask.action = c.action;
        ask.recovery_token = c.token;
        ask.recovery_stamp = c.stamp;
        const auto origin = ask.origin();
        if (!c.complete) {
            // Equal only when origin() holds this very error, so an origin returned by mistake
            // fails here as well.
            EXPECT_EQ(origin, std::unexpected(std::string{incomplete_continuation}));
            continue;
        }
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->request()->recovery,
                  (session::RecoveryIdentity{.action = 3, .token = "t", .stamp = "st"}));
    }
}

// The repeated 5, the 0 and the -2 add nothing, nor do the string and the 5.0, so one 5 is left.
TEST(InboxReaders, CancelledRequests) {
    EXPECT_EQ(parse_cancel_requests(Json::parse(R"({"cancel_requests":[5,5,"5",0,-2,5.0]})")),
              (std::vector<std::uint64_t>{5}));
    Json many = Json::array();
    for (int id = 1; id <= 70; ++id) many.push_back(id);
    const auto first = parse_cancel_requests(Json{{"cancel_requests", many}});
    // The reader stops at 64 ids and keeps the first ones: of 1 to 70, the ids 65 to 70 are left
    // out.
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(first.back(), 64u);
    EXPECT_THAT(parse_cancel_requests(Json{{"cancel_requests", Json::object()}}), ::testing::IsEmpty());
    EXPECT_THAT(parse_cancel_requests(Json::object()), ::testing::IsEmpty());
}

// Signs nobody in, so a test that reaches the platform calls sign_in() itself.
class Poll : public testing::InboxTest {};

TEST_F(Poll, TheBeatsMarkerForcesARecheckOnChangeAndAsksForAPollWhenSet) {
    // One heartbeat and what it must cause. The recheck is forced when the marker differs from the
    // beat before, and a poll is asked for when the marker is not 0, changed or not.
    struct Beat {
        std::uint64_t marker;
        bool forced;
        bool polls;
    };
    // The order matters, as the state remembers the last marker, starting from 0. The first 3 is a
    // change and polls; the second only polls; the return to 0 is a change with nothing to poll
    // for.
    const Beat beats[] = {{0, false, false}, {3, true, true}, {3, false, true}, {0, true, false}, {0, false, false}};
    auto& state = inbox_state();
    for (const auto& beat : beats) {
        SCOPED_TRACE(beat.marker);
        // Left empty until the callback runs, so a beat that skips the recheck call fails even
        // where false is expected.
        std::optional<bool> forced;
        bool polled = false;
        dispatch_heartbeat_work(state, beat.marker, [&](bool force) { forced = force; }, [&] { polled = true; });
        EXPECT_EQ(forced, beat.forced);
        EXPECT_EQ(polled, beat.polls);
        if (polled) {
            // No pass runs in this test, so the gate is closed by hand. Left running, it would
            // refuse the request of the next beat with a marker, and the second 3 would not poll.
            EXPECT_FALSE(state.poll_gate.finish());
        }
    }
}

// No session is added to the index, so "nope" is unknown here. The pass must tell the platform so,
// or the request would stay unanswered.
TEST_F(Poll, AnAskForAnUnknownSessionIsAnsweredAsFailed) {
    sign_in();
    platform_.reply("GET", inbox_path, 200,
                    envelope(Json{{"deliverables",
                                   Json::array({Json{{"id", 5}, {"sid", "nope"}, {"prompt", "hi"}, {"ownership_epoch", 4},
                                                     {"attempt", "a"}}})}}));
    platform_.reply("POST", failed_notice_path, 200, envelope(nullptr));
    // Returns when the whole pass is over, its notice included, so the requests can be counted
    // without waiting.
    run(poll_once(*app_));

    const auto fetches = sent(inbox_path);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].target, "/api/corvane/desktop/agent/inbox?machine_uid=m-1");
    const auto notices = sent(failed_notice_path);
    ASSERT_EQ(notices.size(), 1u);
    // The attempt and the epoch 4 are the ask's own, sent back so that the notice names the same
    // offer. The text is compared whole, so the order of the members counts too.
    EXPECT_EQ(notices[0].body,
              R"({"machine_uid":"m-1","request":5,"reason":"no live session for this ask","attempt":"a","ownership_epoch":4})");
    // The accepted notice has left the outbox; an entry still here would be posted again by a
    // later flush.
    EXPECT_TRUE(inbox_state().outbox.with([](const outbox::Outbox& box) { return box.entries.empty(); }));
}

// The ask is for a successor being prepared under another ownership epoch:
// the refresh refuses to hold it, and nothing else may take it or answer it.
TEST_F(Poll, AnAskTheRefreshCannotHoldStaysUndelivered) {
    auto& log = support::LogCapture::install();
    sign_in();
    // Written straight into the store, so the refresh stands at preparing without one having been
    // run. Its source has epoch 3 while the ask below carries 4, and that difference is what makes
    // the refresh refuse it.
    refresh_store::Operation preparing;
    preparing.operation = "op-1";
    preparing.source_sid = "src";
    preparing.target_sid = "succ";
    preparing.source = source(3);
    preparing.phase = refresh_store::Phase::preparing;
    ASSERT_TRUE(app_->state<context_refresh::RefreshState>().with_store(
        [&](refresh_store::Store& store) { return store.open_refresh(preparing); }));
    platform_.reply("GET", inbox_path, 200,
                    envelope(Json{{"deliverables",
                                   Json::array({Json{{"id", 5}, {"sid", "succ"}, {"prompt", "hi"}, {"ownership_epoch", 4},
                                                     {"attempt", "a"}}})}}));
    // A reply is ready although no notice is expected, so one sent by mistake would be accepted
    // and show up in the count below.
    platform_.reply("POST", failed_notice_path, 200, envelope(nullptr));
    // Lines from signing in and opening the refresh are dropped, leaving those of the pass.
    log.clear();
    run(poll_once(*app_));

    EXPECT_EQ(sent(inbox_path).size(), 1u);
    // Unlike an unknown session, this one is claimed by the refresh, so a failed notice would end
    // a request that may still be delivered.
    EXPECT_EQ(sent(failed_notice_path).size(), 0u);
    EXPECT_TRUE(inbox_state().outbox.with([](const outbox::Outbox& box) { return box.entries.empty(); }));
    const auto logged = log.take_messages();
    EXPECT_THAT(logged, ::testing::Contains(fmt::format("agents: refresh input 5 remains undelivered: {}",
                                                        context_refresh::delivery_not_owned)));
    EXPECT_THAT(logged, ::testing::Not(::testing::Contains(::testing::HasSubstr("could not be delivered"))));
    // The refused ask must not be saved as an input either.
    EXPECT_TRUE(app_->state<context_refresh::RefreshState>().with_store(
        [](const refresh_store::Store& store) { return store.data().inputs.empty(); }));
}

// Goes through the links that connect() sets up instead of calling poll_once(), so a link left out
// or tied to the wrong entry shows as a missing pass.
TEST_F(Poll, TheLinksAndTheBeatsEntriesReachThePollGate) {
    sign_in();
    machine::Owners owners;
    connect(*app_, owners);
    EXPECT_EQ(owners.routes.readers.parse_cancel_requests(Json{{"cancel_requests", Json::parse(R"([5,5,"5",0,-2,5.0])")}}),
              (std::vector<realtime::RequestId>{5}));

    const auto ask = [](std::uint64_t id) {
        return envelope(Json{{"deliverables", Json::array({Json{{"id", id}, {"sid", "nope"}, {"prompt", "hi"}}})}});
    };
    // Each pass answers its one ask; the gate closes only once the pass,
    // its notice and its flush are done.
    const auto pass_done = [&](std::size_t notices) {
        // Waits first and counts after, as the notice is sent while the gate is still running.
        // This relies on the trigger taking the gate before it returns; otherwise the wait could
        // end before the pass began.
        return support::wait_until([&] { return !inbox_state().poll_gate.running(); }) &&
               sent(failed_notice_path).size() == notices;
    };
    // One fetch reply for each of the three triggers below, used in this order.
    platform_.reply("GET", inbox_path, 200, ask(5)).reply("GET", inbox_path, 200, ask(6)).reply("GET", inbox_path, 200, ask(7));
    platform_.reply("POST", failed_notice_path, 200, envelope(nullptr));
    realtime::apply(owners.routes, nullptr, realtime::effect::Inbox{.agent = 1});
    EXPECT_TRUE(pass_done(1));
    realtime::apply(owners.routes, nullptr, realtime::effect::Decision{.agent = 1});
    EXPECT_TRUE(pass_done(2));

    // The beat's last hand-out step: a marker asks for a pass, and is kept.
    owners.inbox_marker(3);
    EXPECT_TRUE(pass_done(3));
    // The kept 3 is what the next beat is compared with, so the same marker again would not force
    // a recheck.
    EXPECT_EQ(inbox_state().last_inbox_marker.load(), 3u);
    EXPECT_EQ(sent(inbox_path).size(), 3u);
    // Cancelled requests of the beat with no running turn change nothing.
    owners.routes.interrupt_requests({5, 0, -2});
    EXPECT_EQ(sent(inbox_path).size(), 3u);
}

}  // namespace
}  // namespace corvane::agents::inbox
