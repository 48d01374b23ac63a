// The posts of outbox items against the fake platform: endpoint and exact
// body of each kind, what each outcome does to the entry, the durable
// record of a dropped item, failure notices, the flush, and an accepted
// reply whose record the input queue could not write.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/session/object/object.h"
#include "agents/recovery/journal/transcript.h"
#include "agents/capacity/usage/usage.h"
#include "inbox_fixture.h"
#include "durable/file_ops.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"
#include "agents/runtime/state/state.h"

namespace corvane::agents::inbox {
namespace {

using testing::envelope;
using testing::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* failed_path = "/api/corvane/desktop/agent/failed";
constexpr const char* reply_path = "/api/corvane/desktop/agent/reply";
constexpr const char* context_path = "/api/corvane/desktop/agent/context";

class Posts : public testing::InboxTest {
protected:
    void SetUp() override {
        InboxTest::SetUp();
        sign_in();
        known_session("s-1", source());
    }
    std::uint64_t now() { return session::unix_secs(agents().clock()); }
    // Pushes the item in flight and posts it, as the producers do.
    void post(Json item) {
        const auto entry = inbox_state().outbox.with([&](outbox::Outbox& box) { return box.push_in_flight(item, now()); });
        run(post_entry(*app_, std::move(item), entry));
    }
    std::vector<outbox::Entry> entries() {
        return inbox_state().outbox.with([](const outbox::Outbox& box) { return box.entries; });
    }
    // A reply record: the request, turn and stop reason, and the rest set
    // by `more`.
    static session::ReplyFact fact(std::uint64_t request, std::optional<std::uint64_t> turn, std::string stop_reason,
                                   const std::function<void(session::ReplyFact&)>& more = {}) {
        session::ReplyFact out;
        out.request = request;
        out.turn = turn;
        out.text = "t";
        out.stop_reason = std::move(stop_reason);
        if (more) more(out);
        return out;
    }
    Json reply_item(session::ReplyFact reply) {
        Json item{{"kind", "reply"}, {"sid", "s-1"}, {"source", session::to_json(source())}};
        const Json fields = session::to_json(reply);
        for (const auto& [key, value] : fields.items()) item[key] = value;
        return item;
    }
};

TEST_F(Posts, EachKindGoesToItsEndpointWithItsExactBody) {
    const std::string long_reason = std::string(199, 'x') + "é";  // 200 characters, 201 bytes
    struct Case {
        const char* name;
        Json item;
        const char* path;
        std::string body;
    };
    const Case cases[] = {
        {"a failed reply without a turn",
         reply_item(fact(5, std::nullopt, "failed", [](auto& r) {
             r.attempt = "a1";
             r.reason = "why";
         })), failed_path,
         R"({"machine_uid":"m-1","request":5,"reason":"session ended before queued work started","attempt":"a1","ownership_epoch":3})"},
        {"a failed reply with a turn", reply_item(fact(5, 2, "failed")),
         reply_path, R"({"machine_uid":"m-1","sid":"s-1","request":5,"text":"t","stop_reason":"failed","turn":2,"ownership_epoch":3})"},
        {"a reply with every member",
         reply_item(fact(6, 1, "end_turn",
                         [&](auto& r) {
                             r.attempt = "a";
                             r.context_supplied = true;
                             r.text = "done";
                             r.completion_text = "c";
                             r.reason = long_reason;
                         })),
         reply_path,
         R"({"machine_uid":"m-1","sid":"s-1","request":6,"text":"done","stop_reason":"end_turn","turn":1,"attempt":"a","context_supplied":true,"completion_text":"c","reason":")" +
             std::string(120, 'x') + R"(","ownership_epoch":3})"},
        {"a context record without attempt",
         Json{{"kind", "context"}, {"sid", "s-1"}, {"source", session::to_json(source())},
              {"fact", {{"request", 7}, {"turn", 2}}}},
         context_path, R"({"machine_uid":"m-1","sid":"s-1","request":7,"turn":2,"attempt":null,"ownership_epoch":3})"},
        {"a steering receipt",
         Json{{"kind", "steering"}, {"sid", "s-1"}, {"source", session::to_json(source())},
              {"fact", {{"request", 7}, {"steer", 8}, {"claim", "c"}, {"outcome", "injected"}, {"reason", "r"}}}},
         "/api/corvane/desktop/agent/steer/complete",
         R"({"machine_uid":"m-1","sid":"s-1","steer":8,"claim":"c","outcome":"injected","reason":"r","ownership_epoch":3})"},
        {"a failure notice",
         Json{{"kind", "failed"}, {"source", session::to_json(source())}, {"request", 9}, {"reason", long_reason},
              {"retry_at", -4}},
         failed_path, R"({"machine_uid":"m-1","request":9,"reason":")" + long_reason + R"(","retry_at":-4,"ownership_epoch":3})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform_.reply("POST", c.path, 200, envelope(nullptr));
        const auto before = sent(c.path).size();
        post(c.item);
        const auto requests = sent(c.path);
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().body, c.body);
        EXPECT_THAT(entries(), IsEmpty());
    }
}

TEST_F(Posts, OutcomesSettleTheEntry) {
    auto& log = support::LogCapture::install();
    const Json context{{"kind", "context"}, {"sid", "gone-1"}, {"source", session::to_json(source())},
                       {"fact", {{"request", 7}, {"turn", 2}}}};
    const Json reply = reply_item(fact(5, 1, "end_turn"));

    // 409 drops a context receipt, and the session's journal says so.
    log.clear();
    platform_.reply("POST", context_path, 409, R"({"error":"stale"})");
    post(context);
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_THAT(log.take_messages(), ::testing::Contains("agents: reply for request 7 dropped: stale (HTTP 409)"));
    const auto lines = journal::replay_text(support::read_file(journal::journal_path(data_.path(), "gone-1")), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "reply_dropped");
    EXPECT_EQ(lines[0].payload, (Json{{"request", 7}, {"reason", "stale (HTTP 409)"}}));

    // 409 on a reply waits 5 s; so does being signed out, with nothing sent.
    // The wait counts from the failed attempt, which may fall a second
    // after the push on a busy machine.
    platform_.reply("POST", reply_path, 409, R"({"error":"busy"})");
    const auto pushed = now();
    post(reply);
    const auto settled = now();
    auto kept = entries();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].attempts, 1u);
    EXPECT_GE(kept[0].queued_at, pushed);
    EXPECT_GE(kept[0].next_at, kept[0].queued_at + 5);
    EXPECT_LE(kept[0].next_at, settled + 5);
    EXPECT_FALSE(kept[0].in_flight);
    inbox_state().outbox.with([](outbox::Outbox& box) { box.entries.clear(); });

    auth::set_session(auth(), std::nullopt);
    const auto before = platform_.requests().size();
    post(reply);
    EXPECT_EQ(platform_.requests().size(), before);
    EXPECT_EQ(entries().at(0).attempts, 1u);
    inbox_state().outbox.with([](outbox::Outbox& box) { box.entries.clear(); });

    // 403 drops for good; the queue holds no input it answers, and says so.
    sign_in();
    platform_.reply("POST", reply_path, 403, R"({"error":"moved"})");
    log.clear();
    post(reply);
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_THAT(log.take_messages(), ::testing::Contains("agents: the reply to request 5 matched no saved input"));
}

TEST_F(Posts, FailureNoticesCarryTheSourceOfTheirEpochOnly) {
    auto& log = support::LogCapture::install();
    log.clear();
    platform_.reply("POST", failed_path, 200, envelope(nullptr));
    run(failed(*app_, Deliverable{.sid = "s-1", .id = 11, .ownership_epoch = 3, .attempt = "a"}, "app_update",
               Ends::nothing));
    // Issued under another epoch.
    run(failed(*app_, Deliverable{.sid = "s-1", .id = 12, .ownership_epoch = 4}, "app_update", Ends::nothing));
    const auto requests = sent(failed_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, R"({"machine_uid":"m-1","request":11,"reason":"app_update","attempt":"a","ownership_epoch":3})");
    EXPECT_THAT(log.take_messages(),
                ::testing::Contains("agents: reply for request 12 dropped: original sign-in is unknown"));
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(data_.path(), "s-1")));
    EXPECT_THAT(entries(), IsEmpty());

    // Admission notices: the reason word; the retry time for quota only.
    platform_.reply("POST", failed_path, 200, envelope(nullptr)).reply("POST", failed_path, 200, envelope(nullptr));
    using usage::AdmissionReason;
    run(failed_admission(*app_, Deliverable{.sid = "s-1", .id = 13, .ownership_epoch = 3},
                         usage::AvailabilityBlock{.reason = AdmissionReason::quota, .retry_at = 99, .detail = "d"},
                         Ends::nothing));
    run(failed_admission(*app_, Deliverable{.sid = "s-1", .id = 14, .ownership_epoch = 3},
                         usage::AvailabilityBlock{.reason = AdmissionReason::signed_out, .retry_at = 99, .detail = "d"},
                         Ends::nothing));
    const auto notices = sent(failed_path);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[1].body, R"({"machine_uid":"m-1","request":13,"reason":"quota","retry_at":99,"ownership_epoch":3})");
    EXPECT_EQ(notices[2].body, R"({"machine_uid":"m-1","request":14,"reason":"signed_out","ownership_epoch":3})");
}

// The post fails: the reply waits in the file, under its session's source.
TEST_F(Posts, AQueuedReplyIsOnDiskWhileItsPostIsOwed) {
    platform_.reply("POST", reply_path, 503, "{}");
    run(reply(*app_, "s-1", fact(5, 1, "end_turn")));
    ASSERT_EQ(sent(reply_path).size(), 1u);
    const auto on_disk = outbox::Outbox::load(outbox_path());
    ASSERT_EQ(on_disk.entries.size(), 1u);
    EXPECT_EQ(on_disk.entries[0].item, reply_item(fact(5, 1, "end_turn")));
    EXPECT_EQ(on_disk.entries[0].item.at("source"), session::to_json(source()));
    EXPECT_FALSE(entries().at(0).in_flight);
}

TEST_F(Posts, TheFlushPostsWhatIsDueAndDropsWhatIsOld) {
    auto& log = support::LogCapture::install();
    const auto t = now();
    const auto item = [&](std::uint64_t request) {
        return Json{{"kind", "failed"}, {"source", session::to_json(source())}, {"request", request}, {"reason", "r"}};
    };
    inbox_state().outbox.with([&](outbox::Outbox& box) {
        box.append(item(1), t - 86'401);  // tried for more than a day in this run
        box.entries.back().post_tried = true;
        box.entries.back().first_try = t - 86'401;
        box.entries.back().last_try = t;
        box.append(item(2), t);           // due
        box.append(item(3), t);
        box.entries.back().in_flight = true;  // its producer posts it
        box.append(item(4), t);
        box.entries.back().next_at = t + 60;  // not yet due
    });
    log.clear();
    platform_.reply("POST", failed_path, 200, envelope(nullptr));
    run(flush(*app_));
    const auto requests = sent(failed_path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].body, HasSubstr(R"("request":2)"));
    EXPECT_THAT(log.take_messages(), ::testing::Contains("agents: reply for request 1 dropped: unposted for 24 h"));
    std::vector<std::uint64_t> left;
    for (const auto& entry : entries()) left.push_back(entry.item.at("request").get<std::uint64_t>());
    EXPECT_EQ(left, (std::vector<std::uint64_t>{3, 4}));

    // During the platform's back-off nothing is posted.
    inbox_state().outbox.with([&](outbox::Outbox& box) { box.entries.back().next_at = t; });
    static_cast<void>(app_->state<machine::MachineState>().note_status(429, {{"Retry-After", "60"}}));
    run(flush(*app_));
    EXPECT_EQ(sent(failed_path).size(), 1u);
}

TEST_F(Posts, AHeldLostSessionReportIsLoggedOncePerBatch) {
    auto& log = support::LogCapture::install();
    const auto held_line = [](int count) {
        return std::to_string(count) + " lost-session report(s) held";
    };
    const auto reply = [&](std::string sid) {
        inbox_state().outbox.with([&](outbox::Outbox& box) {
            box.append(Json{{"kind", "reply"}, {"sid", sid}, {"request", 1}}, now());
            box.entries.back().next_at = now() + outbox::max_backoff_secs;  // owed, backed off, not yet due
        });
    };
    const auto lost = [&](std::string sid) {
        session::SessionSummary summary;
        summary.sid = std::move(sid);
        inbox_state().lost_summaries.with([&](auto& list) { list.push_back(std::move(summary)); });
    };
    const auto held_lines = [&] {
        std::vector<std::string> out;
        for (const auto& line : log.take_messages())
            if (line.find("lost-session report(s) held") != std::string::npos) out.push_back(line);
        return out;
    };
    reply("s-1");
    lost("s-1");
    log.clear();
    for (int pass = 0; pass < 3; ++pass) run(flush(*app_));
    EXPECT_THAT(held_lines(), ElementsAre(::testing::HasSubstr(held_line(1))));

    // Another report held makes another batch, logged once too.
    reply("s-2");
    lost("s-2");
    for (int pass = 0; pass < 3; ++pass) run(flush(*app_));
    EXPECT_THAT(held_lines(), ElementsAre(::testing::HasSubstr(held_line(2))));
}

// Renames of the input queue's file fail while `fail` is set.
class FailingQueue final : public durable::FileOps {
public:
    std::atomic<bool> fail{false};
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (!fail) return durable::FileOps::rename(from, to);
        errno = EIO;
        return -1;
    }
};

// Posts on a clock the test moves, over an input queue that can be made to
// fail, restarted on the same data folder.
class AcceptedReply : public Posts {
protected:
    AcceptedReply() { agents_clock_ = &clock_; }
    durable::FileOps& queue_ops() override { return ops_; }
    template <typename Edit>
    auto queue(Edit&& edit) {
        return app_->state<context_refresh::RefreshState>().with_store(std::forward<Edit>(edit));
    }
    // Flushes once the clock passed `gap`.
    void flush_after(std::chrono::seconds gap) {
        clock_.advance(gap);
        run(flush(*app_));
    }

    FailingQueue ops_;
    rt::ManualClock clock_;
};

// The queue's file cannot be read, so it never learns of the reply: the
// platform has it once, and later flushes post nothing. The entry outlives
// its day: the file may hold the reply's input still open, and a start that
// reads it would answer the request again were the entry gone. Nothing says
// the reply was dropped.
TEST_F(AcceptedReply, AReplyTheQueueCannotRecordIsPostedOnceAndNeverSaidDropped) {
    support::write_file(data_.path() / "agents" / "context_refresh.json", "{\"version\":");
    restart();
    ASSERT_EQ(queue([](const refresh_store::Store& store) { return store.freeze(); }),
              refresh_store::FreezeCause::unreadable);
    auto& log = support::LogCapture::install();
    log.clear();
    platform_.reply("POST", reply_path, 200, envelope(nullptr));
    post(reply_item(fact(5, 1, "end_turn")));
    ASSERT_EQ(sent(reply_path).size(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_TRUE(entries()[0].answered);

    for (int hour = 0; hour < 25; ++hour) flush_after(std::chrono::hours{1});
    EXPECT_EQ(sent(reply_path).size(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_TRUE(entries()[0].answered);
    const auto lines = log.take_messages();
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("could not record it in 24 h"))));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(HasSubstr("dropped"))));
    EXPECT_FALSE(std::filesystem::exists(journal::journal_path(data_.path(), "s-1")));
}

// The queue could not record the accepted reply; after a restart it can:
// the record is written from the outbox's entry, and nothing is posted.
TEST_F(AcceptedReply, AReplyTheQueueRecordsLaterIsNotPostedAgain) {
    session::TurnOrigin::Request asked;
    asked.request = 5;
    asked.attempt = "a1";
    const session::TurnOrigin origin{asked};
    const auto reply = fact(5, 1, "end_turn", [](auto& r) { r.attempt = "a1"; });
    using refresh_store::Store;
    ASSERT_EQ(queue([&](Store& store) { return store.accept("s-1", source(), {}, origin); }), true);
    ASSERT_TRUE(queue([&](Store& store) { return store.receipt(source(), origin, "dispatched", "s-1"); }));
    ASSERT_TRUE(queue([&](Store& store) { return store.result(source(), "s-1", origin, reply, true); }));
    ops_.fail = true;
    platform_.reply("POST", reply_path, 200, envelope(nullptr));
    post(reply_item(reply));
    ASSERT_EQ(sent(reply_path).size(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_TRUE(entries()[0].answered);

    // The entry and its mark outlive the run; start-up's refill adds no
    // second copy of the owed reply.
    ops_.fail = false;
    restart();
    ASSERT_EQ(entries().size(), 1u);
    flush_after(std::chrono::seconds{300});
    EXPECT_EQ(sent(reply_path).size(), 1u);
    EXPECT_THAT(entries(), IsEmpty());
    const auto kept = queue([](const Store& store) { return store.data().inputs; });
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].state, refresh_store::InputState::completed);

    restart();
    run(flush(*app_));
    EXPECT_EQ(sent(reply_path).size(), 1u);
    EXPECT_THAT(entries(), IsEmpty());
}

// The platform refuses with 409 a reply to an attempt it has replaced. Only
// once the queue holds a later attempt of the request does that 409 settle
// the reply's record; the entry is tried on, as every refused reply is.
TEST_F(AcceptedReply, A409ForAReplyToAReplacedAttemptSettlesItsRecord) {
    const auto origin = [](std::string attempt) {
        session::TurnOrigin::Request asked;
        asked.request = 5;
        asked.attempt = std::move(attempt);
        return session::TurnOrigin{asked};
    };
    const auto reply = fact(5, 1, "end_turn", [](auto& r) { r.attempt = "a1"; });
    using refresh_store::InputState;
    using refresh_store::Store;
    ASSERT_EQ(queue([&](Store& store) { return store.accept("s-1", source(), {}, origin("a1")); }), true);
    ASSERT_TRUE(queue([&](Store& store) { return store.receipt(source(), origin("a1"), "dispatched", "s-1"); }));
    ASSERT_TRUE(queue([&](Store& store) { return store.result(source(), "s-1", origin("a1"), reply, true); }));
    const auto first_state = [&] {
        return queue([](const Store& store) { return store.data().inputs.at(0).state.known(); });
    };
    // Every post of it is refused, as the platform refuses every answer to a
    // replaced attempt.
    for (int post = 0; post < 40; ++post) platform_.reply("POST", reply_path, 409, R"({"error":"replaced"})");
    post(reply_item(reply));
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(first_state(), InputState::awaiting_reply);

    ASSERT_EQ(queue([&](Store& store) { return store.accept("s-1", source(), {}, origin("a2")); }), true);
    flush_after(std::chrono::seconds{300});
    EXPECT_EQ(sent(reply_path).size(), 2u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_FALSE(entries()[0].answered);
    EXPECT_EQ(first_state(), InputState::completed);

    // Refused again, it is tried again.
    flush_after(std::chrono::seconds{300});
    EXPECT_EQ(sent(reply_path).size(), 3u);
    EXPECT_EQ(entries().size(), 1u);
}

// A request refused while the queue cannot be written: its record is kept
// in memory and its notice is accepted. The program stops before the record
// is written, so the next run's queue does not know the request; the
// outbox's accepted notice tells it at the next flush, as told, and the
// offer of the request again is not run and gets nothing more.
TEST_F(AcceptedReply, ANoticeStaysTheAnswerWhenTheQueueLostItsRefusalAtARestart) {
    ops_.fail = true;
    platform_.reply("POST", failed_path, 200, envelope(nullptr));
    const Deliverable ask{.sid = "s-1", .id = 9, .ownership_epoch = 3, .attempt = "a1", .prompt = "go"};
    run(failed(*app_, ask, "no live session for this ask", Ends::nothing));
    ASSERT_EQ(sent(failed_path).size(), 1u);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_TRUE(entries()[0].answered);

    restart();
    ops_.fail = false;
    const auto origin = ask.origin().value();
    const auto asked_by = source();
    ASSERT_EQ(queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin).standing; }),
              refresh_store::Standing::unknown);
    flush_after(std::chrono::minutes{10});
    EXPECT_THAT(entries(), IsEmpty());
    EXPECT_EQ(queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin).standing; }),
              refresh_store::Standing::refused_told);
    Asked again{.ask = ask, .ends = Ends::nothing, .under = source()};
    EXPECT_EQ(run(answer(*app_, std::move(again), Said{Reoffered{}})), Given::nothing);
    EXPECT_EQ(sent(failed_path).size(), 1u);
}

// The update exit gives back an unstarted input while the queue cannot be
// written: its refusal is kept in memory, its notice accepted, and the stop
// loses the refusal, so the next run's queue holds the input open again.
// The outbox's accepted notice ends it at the next flush: the supervisor's
// restart notice and the turn's reply then find the request answered.
TEST_F(AcceptedReply, AnEarlierRunsNoticeEndsTheInputTheStopLeftOpen) {
    using refresh_store::InputState;
    using refresh_store::Store;
    for (const auto state : {InputState::queued, InputState::dispatched}) {
        SCOPED_TRACE(refresh_store::input_state_words.to_word(state));
        const Deliverable ask{.sid = "s-1", .id = state == InputState::queued ? 11u : 12u, .ownership_epoch = 3,
                              .attempt = "a1", .prompt = "go"};
        const auto origin = ask.origin().value();
        const auto asked_by = source();
        ASSERT_EQ(queue([&](Store& store) { return store.accept("s-1", asked_by, {}, origin); }), true);
        if (state == InputState::dispatched) {
            ASSERT_TRUE(queue([&](Store& store) { return store.receipt(asked_by, origin, "dispatched", "s-1"); }));
        }
        const auto notices = sent(failed_path).size();
        ops_.fail = true;
        platform_.reply("POST", failed_path, 200, envelope(nullptr));
        run(failed(*app_, ask, "app_update", Ends::returned));
        ASSERT_EQ(sent(failed_path).size(), notices + 1);

        restart();
        ops_.fail = false;
        ASSERT_EQ(queue([&](const Store& store) { return store.held(asked_by, origin).standing; }),
                  state == InputState::queued ? refresh_store::Standing::queued : refresh_store::Standing::dispatched);
        flush_after(std::chrono::minutes{10});
        EXPECT_THAT(entries(), IsEmpty());
        const auto kept = queue([&](const Store& store) { return store.input(asked_by, origin); });
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->state, InputState::completed);
        EXPECT_EQ(kept->refusal, "app_update");

        run(failed(*app_, ask, "restart", Ends::input));
        platform_.reply("POST", reply_path, 200, envelope(nullptr));
        run(reply(*app_, "s-1", fact(ask.id, 1, "end_turn", [](auto& r) { r.attempt = "a1"; })));
        EXPECT_EQ(sent(failed_path).size(), notices + 1);
        EXPECT_TRUE(sent(reply_path).empty());
    }
}

}  // namespace
}  // namespace corvane::agents::inbox
