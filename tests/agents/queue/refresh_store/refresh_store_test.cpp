// The queue store: faults, limits, the transition table, repeats,
// hand-over, promotion and pruning, over a real data folder.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "refresh_store_test_support.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::agents::refresh_store {
namespace {

using namespace testing;

constexpr std::string_view unreadable_sentence =
    "The saved context-refresh queue could not be read. Input was not accepted.";
constexpr std::string_view write_failed_sentence =
    "The saved context-refresh queue could not be written. Input was not accepted.";
constexpr std::string_view disk_full_sentence =
    "This computer's disk is full, so new input could not be saved. Input was not accepted; it waits in "
    "Corvane's queue until there is room.";
constexpr std::string_view full_sentence = "The durable input queue is full. Resolve pending input before sending more.";

// A session's report that its queued input of `request` (attempt "x")
// failed before its turn started: no turn, as its post names none.
ReplyFact failed_before_its_turn(std::uint64_t request) {
    auto report = reply_for(request, "");
    report.turn.reset();
    report.attempt = "x";
    report.stop_reason = "failed";
    return report;
}

class StoreTest : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path file() const { return dir_ / "agents" / "context_refresh.json"; }
    [[nodiscard]] Store fresh(std::uint64_t limit = default_limit) {
        return Store{file(), read_file(file(), ops_), ops_, limit};
    }
    [[nodiscard]] Data on_disk() const {
        auto loaded = read_file(file());
        EXPECT_FALSE(loaded.freeze);
        return loaded.data;
    }

    support::TempDir dir_;
    FailingOps ops_;
};

TEST_F(StoreTest, AnUnreadableFileRefusesEveryChangeAndKeepsItsBytes) {
    const std::string bytes = R"({"version":2,"operations":[],"inputs":[]})";
    support::write_file(file(), bytes);
    auto store = fresh();
    EXPECT_EQ(store.freeze(), FreezeCause::unreadable);
    EXPECT_EQ(store.data(), Data{});
    EXPECT_EQ(store.size(), bytes.size());
    EXPECT_EQ(store.accept("s", provenance(), text("hi"), owner_input("1")).error(), unreadable_sentence);
    EXPECT_EQ(store.commit([](Data&) {}).error(), unreadable_sentence);
    EXPECT_EQ(store.cancel_owned(provenance(), {"s"}).error(), unreadable_sentence);
    EXPECT_EQ(store.recover(), false);
    EXPECT_EQ(store.prune({}, 0).operations, 0u);
    EXPECT_EQ(support::read_file(file()), bytes);
}

TEST_F(StoreTest, AMissingFileIsAHealthyEmptyQueue) {
    auto store = fresh();
    EXPECT_FALSE(store.freeze());
    EXPECT_EQ(store.size(), 0u);
    ASSERT_TRUE(store.commit([](Data&) {}));
    EXPECT_EQ(support::read_file(file()), R"({"version":1,"operations":[],"inputs":[]})");
    EXPECT_EQ(store.size(), 41u);
}

TEST_F(StoreTest, DiskFullKeepsAnsweringRepeatsUntilRecovered) {
    auto store = fresh();
    ASSERT_EQ(store.accept("s", provenance(), text("a"), owner_input("a")), true);
    ops_.fail = Step::write;
    ops_.error_number = ENOSPC;
    EXPECT_EQ(store.accept("s", provenance(), text("b"), owner_input("b")).error(),
              "The durable input queue could not be flushed.");
    EXPECT_EQ(store.freeze(), FreezeCause::disk_full);
    EXPECT_EQ(store.data().inputs.size(), 1u);
    EXPECT_EQ(store.accept("s", provenance(), text("a"), owner_input("a")), false);
    EXPECT_EQ(store.accept("s", provenance(), text("c"), owner_input("c")).error(), disk_full_sentence);
    EXPECT_EQ(store.receipt(provenance(), owner_input("a"), "dispatched", "s").error(),
              (session::ReceiptError{.sentence = std::string{disk_full_sentence}}));
    EXPECT_EQ(store.recover(), false);  // still full
    ops_.fail = Step::none;
    EXPECT_EQ(store.recover(), true);
    EXPECT_FALSE(store.freeze());
    EXPECT_EQ(store.accept("s", provenance(), text("c"), owner_input("c")), true);
    EXPECT_EQ(on_disk().inputs.size(), 2u);
}

// A request about to be answered with a failure notice is settled first:
// noted while the disk is full it is a repeat at once, its record reaches
// the file as soon as the record fits, and a queue read again from the
// file still knows it. It owes its notice until the notice settles; a
// request the queue holds keeps its state unless the refusal ends it.
TEST_F(StoreTest, ARefusedRequestIsARepeatThatOwesItsNoticeUntilTheNoticeSettles) {
    auto store = fresh();
    const auto standing = [](const Store& in, std::uint64_t number, std::optional<std::string> attempt) {
        return in.held(provenance(), request(number, std::move(attempt))).standing;
    };
    const auto note = [](Store& in, std::uint64_t number, std::optional<std::string> attempt) {
        in.note_refused("s", provenance(), request(number, std::move(attempt)), "disk_full", Ending::stays);
    };
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(1, "x")), true);
    EXPECT_EQ(standing(store, 1, "x"), Standing::queued);
    EXPECT_EQ(standing(store, 9, "x"), Standing::unknown);

    ops_.fail = Step::write;
    ops_.error_number = ENOSPC;
    ASSERT_FALSE(store.accept("s", provenance(), text("b"), request(2, "x")));
    note(store, 2, "x");
    EXPECT_EQ(store.held(provenance(), request(2, "x")),
              (Held{.standing = Standing::refused_owed, .sid = "s", .refusal = "disk_full", .reply = std::nullopt,
                    .retry_at = std::nullopt, .attempt = "x"}));
    EXPECT_EQ(store.accept("s", provenance(), text("b"), request(2, "x")), false);
    // Another attempt is another request.
    EXPECT_EQ(store.accept("s", provenance(), text("b"), request(2, "y")).error(), disk_full_sentence);
    store.notice_settled(provenance(), 2, "y");
    EXPECT_EQ(standing(store, 2, "x"), Standing::refused_owed);
    store.notice_settled(provenance(), 2, "x");
    EXPECT_EQ(standing(store, 2, "x"), Standing::refused_told);
    EXPECT_FALSE(store.save_refusals());
    EXPECT_EQ(on_disk().inputs.size(), 1u);

    // Room for the record, not yet for the queue: written, still frozen.
    ops_.fail = Step::none;
    EXPECT_TRUE(store.save_refusals());
    EXPECT_EQ(store.freeze(), FreezeCause::disk_full);
    EXPECT_FALSE(store.has_unsaved_refusals());
    const auto saved = on_disk().inputs;
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].state, InputState::completed);
    EXPECT_EQ(saved[1].refusal, "disk_full");
    EXPECT_FALSE(saved[1].notice_owed);
    EXPECT_EQ(saved[1].holder(), "s");
    ASSERT_EQ(store.recover(), true);

    auto again = fresh();
    EXPECT_EQ(again.accept("s", provenance(), text("b"), request(2, "x")), false);
    EXPECT_EQ(standing(again, 2, "x"), Standing::refused_told);
    // With room, the note is written at once, owing its notice until the
    // notice settles.
    again.note_refused("s", provenance(), request(3), "no live session for this ask", Ending::stays);
    ASSERT_EQ(on_disk().inputs.size(), 3u);
    EXPECT_TRUE(on_disk().inputs[2].notice_owed);
    again.notice_settled(provenance(), 3, std::nullopt);
    EXPECT_FALSE(on_disk().inputs[2].notice_owed);

    // A refusal that takes a held input from its turn ends it.
    again.note_refused("s", provenance(), request(1, "x"), "restart", Ending::settled);
    EXPECT_EQ(on_disk().inputs[0].state, InputState::completed);
    EXPECT_EQ(standing(again, 1, "x"), Standing::refused_owed);
}

TEST_F(StoreTest, AFailedFolderFlushKeepsTheSavedChangeAndFreezes) {
    auto store = fresh();
    ops_.fail = Step::flush_folder;
    EXPECT_EQ(store.accept("s", provenance(), text("a"), owner_input("a")), true);
    EXPECT_EQ(store.freeze(), FreezeCause::write_failed);
    EXPECT_EQ(store.data().inputs.size(), 1u);
    EXPECT_EQ(on_disk(), store.data());
    EXPECT_EQ(store.accept("s", provenance(), text("b"), owner_input("b")).error(), write_failed_sentence);
    ops_.fail = Step::none;
    EXPECT_EQ(store.recover(), true);
    EXPECT_EQ(store.data().inputs.size(), 1u);
}

TEST_F(StoreTest, RecoverKeepsTheFaultWhenTheFileVanishedUnderAFullQueue) {
    auto store = fresh();
    ASSERT_TRUE(store.accept("s", provenance(), text("a"), owner_input("a")));
    ops_.fail = Step::rename;
    ASSERT_FALSE(store.accept("s", provenance(), text("b"), owner_input("b")));
    ops_.fail = Step::none;
    std::filesystem::remove(file());
    auto& logs = support::LogCapture::install();
    logs.clear();
    EXPECT_EQ(store.recover(), false);
    EXPECT_EQ(store.freeze(), FreezeCause::write_failed);
    const auto lines = logs.take_messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "agents: the saved refresh queue file is gone; the queue stays frozen"),
              lines.end());
}

// The encoded size of one accepted owner input whose text has `n` letters.
std::uint64_t size_with(std::size_t n) {
    Data data;
    Input in;
    in.id = "owner:big";
    in.sid = "s";
    in.custody_sid = "s";
    in.source = provenance();
    in.blocks = text(std::string(n, 'x'));
    in.origin = owner_input("big");
    in.state = InputState::queued;
    in.digest = std::string(64, '0');
    data.inputs.push_back(in);
    return encode(data)->size();
}

TEST_F(StoreTest, TheLimitAllowsExactlyItsOwnSize) {
    const auto letters = static_cast<std::size_t>(default_limit - size_with(0));
    ASSERT_EQ(size_with(letters), default_limit);
    {
        auto store = fresh();
        EXPECT_EQ(store.accept("s", provenance(), text(std::string(letters + 1, 'x')), owner_input("big")).error(),
                  full_sentence);
        EXPECT_EQ(store.data(), Data{});
        EXPECT_FALSE(std::filesystem::exists(file()));
        EXPECT_FALSE(store.freeze());
    }
    auto store = fresh();
    EXPECT_EQ(store.accept("s", provenance(), text(std::string(letters, 'x')), owner_input("big")), true);
    EXPECT_EQ(store.size(), default_limit);
    EXPECT_EQ(std::filesystem::file_size(file()), default_limit);
}

// The limit refuses new input, never the record of an answer: at the limit
// a refusal, a reply's result and its settlement are written, and a new
// input is still refused.
TEST_F(StoreTest, AtTheLimitTheRecordsOfAnswersAreWrittenAndNewInputIsNot) {
    {
        auto filling = fresh();
        ASSERT_EQ(filling.accept("s", provenance(), text("a"), request(1, "x")), true);
        ASSERT_TRUE(filling.receipt(provenance(), request(1, "x"), "dispatched", "s"));
    }
    auto store = fresh(std::filesystem::file_size(file()));
    EXPECT_EQ(store.accept("s", provenance(), text("b"), request(2, "x")).error(), full_sentence);
    store.note_refused("s", provenance(), request(2, "x"), "no live session for this ask", Ending::stays);
    EXPECT_FALSE(store.has_unsaved_refusals());
    auto reply = reply_for(1, std::string(200, 'r'));
    reply.attempt = "x";
    ASSERT_TRUE(store.result(provenance(), "s", request(1, "x"), reply, true));
    EXPECT_EQ(store.held(provenance(), request(1, "x")).standing, Standing::awaiting_reply);
    ASSERT_EQ(store.settle_reply(provenance(), "s", reply), true);
    store.notice_settled(provenance(), 2, "x");

    auto again = fresh();
    EXPECT_EQ(again.held(provenance(), request(1, "x")).standing, Standing::completed);
    EXPECT_EQ(again.held(provenance(), request(2, "x")).standing, Standing::refused_told);
    EXPECT_GT(again.size(), store.limit());
}

// A parked input and one settled without a confirmed outcome are answered
// by a notice at their request's next offer: pruning keeps them, however
// closed their session, until that notice was told; a told refusal goes,
// at the next start when it was told in this run.
TEST_F(StoreTest, PruningKeepsTheInputsWhoseNoticeTheNextOfferSends) {
    auto store = fresh();
    for (std::uint64_t number : {1, 2, 3})
        ASSERT_EQ(store.accept("gone", provenance(), text("a"), request(number, "x")), true);
    ASSERT_TRUE(store.park(provenance(), request(1, "x"), "set aside"));
    ASSERT_TRUE(store.settle_unconfirmed(provenance(), request(2, "x")));
    ASSERT_TRUE(store.settle_refused(provenance(), request(3, "x"), "refused", Owed::no));
    static_cast<void>(store.prune({}, 0));
    const auto standing = [&](std::uint64_t number) { return store.held(provenance(), request(number, "x")).standing; };
    EXPECT_EQ(standing(1), Standing::parked);
    EXPECT_EQ(standing(2), Standing::exhausted);
    EXPECT_EQ(standing(3), Standing::unknown);
    for (std::uint64_t number : {1, 2}) {
        store.note_refused("gone", provenance(), request(number, "x"), "told", Ending::settled);
        store.notice_settled(provenance(), number, "x");
    }
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(store.data().inputs.size(), 2u);
    auto again = fresh();
    static_cast<void>(again.prune({}, 0));
    EXPECT_EQ(again.data().inputs.size(), 0u);
}

// Restart recovery's settle of a refusal no notice told: it is owed, and
// the next start's refill carries its notice, unless the input already
// held a refusal with its own notice (a second notice would be a second
// answer) or the platform's own refusal ended the request.
TEST_F(StoreTest, ASettledRefusalOwesItsNoticeOnlyWhereNoneWent) {
    auto store = fresh();
    for (std::uint64_t number : {1, 2, 3, 4})
        ASSERT_EQ(store.accept("s", provenance(), text("a"), request(number, "x")), true);
    store.note_refused("s", provenance(), request(3, "x"), "told", Ending::stays);
    store.notice_settled(provenance(), 3, "x");
    // A queued input the session cancelled and reported failed; the report
    // was taken while restart recovery still had the cancel to settle.
    ASSERT_TRUE(store.commit([](Data& d) {
        d.inputs[3].state = InputState::cancelled;
        d.inputs[3].cancel_pending = true;
    }));
    ASSERT_TRUE(store.settle_reply(provenance(), "s", failed_before_its_turn(4)));
    ASSERT_TRUE(store.settle_refused(provenance(), request(1, "x"), "never sent", Owed::yes));
    ASSERT_TRUE(store.settle_refused(provenance(), request(2, "x"), "refused there", Owed::no));
    ASSERT_TRUE(store.settle_refused(provenance(), request(3, "x"), "never sent", Owed::yes));
    ASSERT_TRUE(store.settle_refused(provenance(), request(4, "x"), "never sent", Owed::yes));

    auto again = fresh();
    const auto standing = [&](std::uint64_t number) { return again.held(provenance(), request(number, "x")).standing; };
    EXPECT_EQ(standing(1), Standing::refused_owed);
    EXPECT_EQ(standing(2), Standing::refused_told);
    EXPECT_EQ(standing(3), Standing::refused_told);
    EXPECT_EQ(standing(4), Standing::refused_told);
    const auto owed = again.owed_notices();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].value("request", std::uint64_t{0}), 1u);
    EXPECT_EQ(owed[0].value("reason", std::string{}), "never sent");
}

// A queued input cancelled when its session ended, reported failed with no
// turn: that report's post names only the request and attempt, so it is the
// request's answer whichever session made it (after a handoff the record
// still names the first session), and restart recovery's settle of the
// cancel, in either order with the report, owes no second notice.
TEST_F(StoreTest, AnEndedSessionsReportAnswersItsCancelledInputWhicheverSessionMadeIt) {
    struct Case {
        std::string_view name;
        std::string reporter;
        bool report_first;
    };
    const Case cases[] = {
        {"its own session, reported first", "s", true},
        {"its own session, settled first", "s", false},
        {"the session a handoff gave it to, reported first", "t", true},
        {"the session a handoff gave it to, settled first", "t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        auto store = fresh();
        ASSERT_EQ(store.accept("s", provenance(), text("a"), request(4, "x")), true);
        ASSERT_TRUE(store.commit([](Data& d) {
            d.inputs[0].state = InputState::cancelled;
            d.inputs[0].cancel_pending = true;
        }));
        const auto report = failed_before_its_turn(4);
        const auto settle = [&] {
            ASSERT_TRUE(store.settle_refused(provenance(), request(4, "x"), "never sent", Owed::yes));
        };
        if (!c.report_first) settle();
        ASSERT_TRUE(store.settle_reply(provenance(), c.reporter, report));
        if (c.report_first) settle();

        auto again = fresh();
        EXPECT_EQ(again.held(provenance(), request(4, "x")).standing, Standing::refused_told);
        EXPECT_TRUE(again.owed_notices().empty());
    }
}

// A session's cancel of a queued request that the queue could not save at
// first, saved by the recovery tick only after restart recovery had settled
// the input (the platform's answer to its settlement went out as a notice)
// and pruning had taken the ended session's record: that ending was the
// request's answer, so the cancel finds the input answered, as it finds a
// settled record, and its session reports no failure of its own. Any other
// receipt of an input no record holds still succeeds and changes nothing.
TEST_F(StoreTest, ACancelSavedAfterPruningTookItsInputFindsItAnswered) {
    auto store = fresh();
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(4, "x")), true);
    ASSERT_TRUE(store.settle_refused(provenance(), request(4, "x"), "refused there", Owed::no));
    static_cast<void>(store.prune({}, 0));
    ASSERT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::unknown);

    const auto cancelled = store.receipt(provenance(), request(4, "x"), "cancelled", "s");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, session::ReceiptError::Kind::answered);
    EXPECT_TRUE(store.receipt(provenance(), request(4, "x"), "completed", "s"));
    EXPECT_TRUE(store.data().inputs.empty());
    EXPECT_TRUE(fresh().data().inputs.empty());
}

// An outcome saved over a cancel still to report, by any means (restart
// recovery's "completed" over a record the person cancelled meanwhile, as a
// turn's result does), is the request's answer: the record is settled, no
// cancel is left to report, and pruning takes it once its session is gone.
TEST_F(StoreTest, AnOutcomeSavedOverAPendingCancelSettlesIt) {
    auto store = fresh();
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(4, "x")), true);
    ASSERT_TRUE(store.receipt(provenance(), request(4, "x"), "cancelled", "s"));
    ASSERT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::cancel_pending);
    ASSERT_TRUE(store.receipt(provenance(), request(4, "x"), "completed", "s"));
    EXPECT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::completed);
    EXPECT_FALSE(std::any_of(store.data().inputs.begin(), store.data().inputs.end(),
                             [](const Input& in) { return cancel_unreported(in) || in.cancel_pending; }));
    static_cast<void>(store.prune({}, 0));
    EXPECT_TRUE(store.data().inputs.empty());
    EXPECT_TRUE(fresh().data().inputs.empty());
}

// A request without an attempt, cancelled while its turn's acknowledgement
// was on its way: its next offer was told the cancel's notice, which the
// platform refused (503), so the notice is owed; then the stopped turn's
// failed reply was saved. The notice stays the request's one answer: the
// next start's refill posts it, and the reply is held back behind it.
TEST_F(StoreTest, AResultSavedOverARefusalKeepsTheNoticeItsAnswer) {
    {
        auto store = fresh();
        ASSERT_EQ(store.accept("s", provenance(), text("a"), request(5)), true);
        ASSERT_TRUE(store.receipt(provenance(), request(5), "cancelled", "s"));
        ASSERT_EQ(store.held(provenance(), request(5)).standing, Standing::cancelled);
        store.note_refused("s", provenance(), request(5), "session ended before queued work started",
                           Ending::stays);
        auto failed = reply_for(5, "");
        failed.attempt.reset();
        failed.turn.reset();
        failed.stop_reason = "failed";
        ASSERT_TRUE(store.result(provenance(), "s", request(5), failed, true));
        EXPECT_EQ(store.held_reply(provenance(), "s", failed).standing, Standing::refused_owed);
    }
    auto again = fresh();
    EXPECT_EQ(again.held(provenance(), request(5)).standing, Standing::refused_owed);
    const auto owed = again.owed_notices();
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0]["reason"], "session ended before queued work started");
    EXPECT_TRUE(again.pending_replies().empty());
}

// A queue frozen by a failed folder flush, whose disk then fills: an offer
// is told the disk is full, not that the queue could not be written.
TEST_F(StoreTest, AQueueFrozenByAFailedWriteTellsOffersOfTheDiskFillingSince) {
    auto store = fresh();
    ops_.fail = Step::flush_folder;
    ASSERT_EQ(store.accept("s", provenance(), text("a"), owner_input("a")), true);
    ASSERT_EQ(store.freeze(), FreezeCause::write_failed);
    ops_.fail = Step::write;
    ops_.error_number = ENOSPC;
    EXPECT_EQ(store.accept("s", provenance(), text("b"), owner_input("b")).error(), disk_full_sentence);
    EXPECT_EQ(store.freeze(), FreezeCause::disk_full);
    ops_.fail = Step::none;
    EXPECT_EQ(store.recover(), true);
    EXPECT_EQ(store.accept("s", provenance(), text("b"), owner_input("b")), true);
}

// Past its limit (the records of answers are written whatever the limit)
// the queue still takes every edit that does not grow the file: an
// acknowledgement of the same size, a cancel and pruning, which shrink it;
// new input is refused until the file is back under the limit.
TEST_F(StoreTest, PastItsLimitTheQueueRefusesOnlyGrowth) {
    {
        auto filling = fresh();
        ASSERT_EQ(filling.accept("s", provenance(), text("a"), request(1, "x")), true);
        ASSERT_EQ(filling.accept("gone", provenance(), text(std::string(100, 'b')), owner_input("b")), true);
        ASSERT_TRUE(filling.receipt(provenance(), request(1, "x"), "dispatched", "s"));
        ASSERT_TRUE(filling.acknowledge(provenance(), "s", request(1, "x"), 1));
    }
    auto store = fresh(std::filesystem::file_size(file()) + 50);
    auto reply = reply_for(1, std::string(2000, 'r'));
    reply.attempt = "x";
    ASSERT_TRUE(store.result(provenance(), "s", request(1, "x"), reply, true));
    ASSERT_GT(store.size(), store.limit());

    const auto at = [&] { return std::filesystem::file_size(file()); };
    auto before = at();
    EXPECT_TRUE(store.acknowledge(provenance(), "s", request(1, "x"), 2));
    EXPECT_EQ(at(), before);
    EXPECT_TRUE(store.cancel_owned(provenance(), {"gone"}));
    EXPECT_LT(at(), before);
    before = at();
    EXPECT_TRUE(store.prune_closed({"s"}, 0));
    EXPECT_LT(at(), before);
    EXPECT_EQ(store.data().inputs.size(), 1u);
    EXPECT_EQ(store.accept("s", provenance(), text("c"), owner_input("c")).error(), full_sentence);
    // The reply's settle compacts it: back under the limit, input is taken.
    ASSERT_EQ(store.settle_reply(provenance(), "s", reply), true);
    ASSERT_LE(store.size(), store.limit());
    EXPECT_EQ(store.accept("s", provenance(), text("c"), owner_input("c")), true);
}

// The input a reply answers is told by one rule for the gate's look-up and
// for the settle of its post: the session's own input of the request
// before another session's, wherever the other stands in the file.
TEST_F(StoreTest, AReplyIsJudgedByTheInputItsPostSettles) {
    auto store = fresh();
    auto other = request(3, "x");
    std::get<TurnOrigin::Request>(other.kind).action = 1;
    ASSERT_EQ(store.accept("t", provenance(), text("a"), other), true);
    store.note_refused("t", provenance(), other, "no live session for this ask", Ending::settled);
    store.notice_settled(provenance(), 3, "x");
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(3, "x")), true);
    ASSERT_TRUE(store.receipt(provenance(), request(3, "x"), "dispatched", "s"));
    auto reply = reply_for(3);
    reply.attempt = "x";
    reply.turn = std::nullopt;
    EXPECT_EQ(store.held_reply(provenance(), "s", reply).standing, Standing::dispatched);
    ASSERT_EQ(store.settle_reply(provenance(), "s", reply), true);
    EXPECT_EQ(store.held_reply(provenance(), "s", reply).standing, Standing::completed);
    // An ask is its request's number and attempt, whatever action it names:
    // the first record of it answers.
    EXPECT_EQ(store.held(provenance(), request(3, "x")).standing, Standing::refused_told);
}

// A request is told by its number and attempt wherever it is looked up: a
// refusal learnt from a notice (which names no action) is the answer of an
// offer naming one, and a refusal of an offer naming one is the record a
// notice settles.
TEST_F(StoreTest, AnAskIsOneRequestWhateverActionItNames) {
    auto store = fresh();
    auto acted = request(6, "x");
    std::get<TurnOrigin::Request>(acted.kind).action = 9;
    store.note_refused("", provenance(), request(6, "x"), "no live session for this ask", Ending::stays,
                       std::nullopt, Owed::no);
    EXPECT_EQ(store.held(provenance(), acted).standing, Standing::refused_told);
    EXPECT_EQ(store.data().inputs.size(), 1u);

    auto acted_again = request(7, "x");
    std::get<TurnOrigin::Request>(acted_again.kind).action = 9;
    ASSERT_EQ(store.accept("s", provenance(), text("a"), acted_again), true);
    store.note_refused("s", provenance(), request(7, "x"), "no live session for this ask", Ending::settled);
    EXPECT_EQ(store.data().inputs.size(), 2u);
    EXPECT_EQ(store.held(provenance(), acted_again).standing, Standing::refused_owed);
    store.notice_settled(provenance(), 7, "x");
    EXPECT_EQ(store.held(provenance(), acted_again).standing, Standing::refused_told);
}

// A refusal that may not have reached the platform outlives its session in
// the file until its notice settles. Told, it stays for the rest of the run
// (a parked copy of its request, held in memory, may still ask) unless the
// file is past its limit; the next start's pruning takes it.
TEST_F(StoreTest, PruningKeepsARefusalUntilItsNoticeSettles) {
    auto store = fresh();
    store.note_refused("gone", provenance(), request(4, "x"), "no live session for this ask", Ending::stays);
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::refused_owed);
    store.notice_settled(provenance(), 4, "x");
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::refused_told);
    auto again = fresh();
    static_cast<void>(again.prune({}, 0));
    EXPECT_EQ(again.held(provenance(), request(4, "x")).standing, Standing::unknown);
}

// Edits that settle, lease, acknowledge or record the cancel of an input
// the queue holds are written at its limit, however they lengthen the
// record: refused, the input's turn would be given up, or its cancel never
// settled. New input is still refused.
TEST_F(StoreTest, AtTheLimitEditsThatSettleAnInputAreWritten) {
    {
        auto filling = fresh();
        ASSERT_EQ(filling.accept("s", provenance(), text("a"), request(1, "x")), true);
        ASSERT_TRUE(filling.receipt(provenance(), request(1, "x"), "dispatched", "s"));
    }
    auto store = fresh(std::filesystem::file_size(file()));
    EXPECT_TRUE(store.acknowledge(provenance(), "s", request(1, "x"), 123'456));
    EXPECT_TRUE(store.rebind_input(provenance(), request(1, "x"), 1'234'567, "s", "t"));
    EXPECT_TRUE(store.acknowledge_restarted(provenance(), request(1, "x"), "s", 12'345'678));
    EXPECT_TRUE(store.set_restart_counts(provenance(), request(1, "x"), 1'000, true));
    EXPECT_TRUE(store.note_reconcile_attempt(provenance(), request(1, "x")));
    EXPECT_TRUE(store.record_cancellation(provenance(), request(1, "x"), Cancellation{.sid = "s", .turn = 123'456}));
    EXPECT_TRUE(store.defer_cancellation(provenance(), request(1, "x"), 1'700'000'000));
    EXPECT_GT(store.size(), store.limit());
    EXPECT_EQ(fresh().input(provenance(), request(1, "x"))->cancel_retry_at, 1'700'000'060u);
    EXPECT_EQ(store.accept("s", provenance(), text("b"), request(2, "x")).error(), full_sentence);
}

// The record of a request's answer outlives pruning while something in the
// program may still answer the request, whatever the file's size: a copy
// held elsewhere (a parked ask) until its hold is released, and a request an
// open inbox fetch may carry, found settled while that fetch was open.
TEST_F(StoreTest, PruningKeepsTheAnswerOfARequestSomethingMayStillAnswer) {
    auto store = fresh(1);
    store.note_refused("gone", provenance(), request(4, "x"), "no live session for this ask", Ending::stays);
    store.notice_settled(provenance(), 4, "x");
    ASSERT_GT(store.size(), store.limit());
    store.hold_request(4, "x");
    store.hold_request(4, "x");
    const auto standing = [&](std::uint64_t number) { return store.held(provenance(), request(number, "x")).standing; };
    for (int release = 0; release < 2; ++release) {
        static_cast<void>(store.prune({}, 0));
        EXPECT_EQ(standing(4), Standing::refused_told);
        store.release_request(4, "x");
    }
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(standing(4), Standing::unknown);

    // Settled under an open fetch: kept until that fetch closes; a fetch
    // opened after pruning found it settled does not hold it.
    auto fetched = fresh();
    const auto fetch = fetched.open_fetch();
    ASSERT_EQ(fetched.accept("gone", provenance(), text("a"), request(5, "x")), true);
    ASSERT_TRUE(fetched.receipt(provenance(), request(5, "x"), "completed", "gone"));
    static_cast<void>(fetched.prune({}, 0));
    EXPECT_EQ(fetched.held(provenance(), request(5, "x")).standing, Standing::completed);
    const auto later = fetched.open_fetch();
    fetched.close_fetch(fetch);
    static_cast<void>(fetched.prune({}, 0));
    EXPECT_EQ(fetched.held(provenance(), request(5, "x")).standing, Standing::unknown);
    fetched.close_fetch(later);
}

// When pruning first found each settled input stays noted across passes,
// however many records there are and whatever a pass drops meanwhile: an
// input goes once the fetches open when it was found have closed, and a
// fetch opened after that does not hold it.
TEST_F(StoreTest, PruningKeepsWhenItFoundEachInputAcrossPassesThatDropOthers) {
    auto store = fresh();
    const auto settle = [&](std::uint64_t from, std::uint64_t to) {
        for (auto number = from; number <= to; ++number) {
            ASSERT_EQ(store.accept("gone", provenance(), text("a"), request(number, "x")), true);
            ASSERT_TRUE(store.receipt(provenance(), request(number, "x"), "completed", "gone"));
        }
    };
    const auto held = [&](std::uint64_t from, std::uint64_t to) {
        std::uint64_t count = 0;
        for (auto number = from; number <= to; ++number)
            if (store.held(provenance(), request(number, "x")).standing == Standing::completed) ++count;
        return count;
    };
    const auto first = store.open_fetch();
    settle(1, 40);
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(held(1, 40), 40u);
    const auto second = store.open_fetch();
    store.close_fetch(first);
    settle(41, 80);
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(held(1, 40), 0u);
    EXPECT_EQ(held(41, 80), 40u);
    const auto third = store.open_fetch();
    store.close_fetch(second);
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(held(41, 80), 0u);
    store.close_fetch(third);
}

// The outbox entries the queue still needs, of those about to expire: a
// reply it awaits, or one answering an input it holds, saved or kept in
// memory; a notice it owes; an accepted notice whose refusal is in memory
// only. Nothing else, and nothing under another sign-in.
TEST_F(StoreTest, TheFlushKeepsTheEntriesTheQueueStillNeeds) {
    auto store = fresh();
    auto awaited = reply_for(1);
    awaited.attempt = "x";
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(1, "x")), true);
    ASSERT_TRUE(store.result(provenance(), "s", request(1, "x"), awaited, true));
    ASSERT_EQ(store.accept("s", provenance(), text("b"), request(2, "x")), true);
    store.note_refused("gone", provenance(), request(4, "x"), "no live session for this ask", Ending::stays);
    store.note_refused("gone", provenance(), request(5, "x"), "no live session for this ask", Ending::stays);
    store.notice_settled(provenance(), 5, "x");
    ops_.fail = Step::write;
    store.note_refused("gone", provenance(), request(6, "x"), "no live session for this ask", Ending::stays);
    ops_.fail = Step::none;
    ASSERT_EQ(store.refusal_kept(provenance(), 6, "x"), Store::Kept::unsaved);

    const auto reply = [](std::uint64_t number, std::uint64_t epoch) {
        auto fact = reply_for(number);
        fact.attempt = "x";
        return reply_item("s", provenance(epoch), fact);
    };
    const auto notice = [](std::uint64_t number) {
        return notice_item(provenance(), number, "no live session for this ask", "x", std::nullopt);
    };
    // `awaited`: its post is what the queue waits for (a reply it gives
    // back to the next start when the entry expires).
    const struct {
        outbox::Item item;
        bool answered;
        bool needed;
        bool awaited;
        bool earlier = false;
    } cases[] = {
        {reply(1, 1), false, true, true},
        {reply(1, 1), true, true, false},     // answers an input held
        {reply(1, 2), false, false, false},   // another sign-in
        {reply(6, 1), true, true, false},     // answers a refusal kept in memory
        {reply(9, 1), false, false, false},   // nothing holds it
        {notice(4), false, true, false},      // owed
        {notice(5), false, false, false},     // told, written
        {notice(5), true, false, false},
        {notice(6), true, true, false},       // accepted, its refusal unwritten
        {notice(9), false, false, false},
        // An earlier run's, with no record of it: its refusal was lost with
        // that run's memory, and the notice alone holds the request's answer
        // until it is taken.
        {notice(9), false, true, false, true},
        {notice(9), true, false, false, true},
        // Of an attempt whose record the file holds open with no refusal
        // (the refusal's write failed, or went with a run's memory): the
        // notice tells every path that the request has its answer, and
        // given up, the record's turn or recovery would answer it again.
        {notice(2), false, true, false},
        {notice(2), true, true, false},
        {notice(2), false, true, false, true},
        {notice(2), true, true, false, true},
        // Of a reply the queue awaits: held back behind the notice.
        {notice(1), false, true, false, true},
    };
    std::vector<outbox::Entry> entries;
    std::vector<std::uint64_t> needed;
    std::vector<std::uint64_t> posts_awaited;
    for (const auto& c : cases) {
        entries.push_back(outbox::Entry{.id = entries.size() + 1, .item = c.item, .answered = c.answered});
        entries.back().from_earlier_run = c.earlier;
        if (c.needed) needed.push_back(entries.back().id);
        if (c.awaited) posts_awaited.push_back(entries.back().id);
    }
    EXPECT_EQ(store.needed_entries(entries), needed);
    EXPECT_EQ(store.awaited_entries(entries), posts_awaited);
}

// A queue whose file could not be read knows nothing of what the file holds:
// every answer under a sign-in, taken or not, may be the one a record of the
// file waits on, and stays until a start that reads the file decides. A
// receipt, or an answer naming no sign-in, is nobody's record.
TEST_F(StoreTest, AQueueThatCouldNotReadItsFileNeedsEveryAnswerEntry) {
    support::write_file(file(), R"({"version":2,"operations":[],"inputs":[]})");
    auto store = fresh();
    ASSERT_EQ(store.freeze(), FreezeCause::unreadable);
    auto fact = reply_for(1);
    fact.attempt = "x";
    const outbox::Item steering = {{"kind", "steering"}, {"sid", "s"}, {"fact", {{"steer", 1}}}};
    const struct {
        outbox::Item item;
        bool answered;
        bool needed;
    } cases[] = {
        {reply_item("s", provenance(), fact), false, true},
        {reply_item("s", provenance(), fact), true, true},
        {notice_item(provenance(), 2, "no live session for this ask", "x", std::nullopt), false, true},
        {notice_item(provenance(), 2, "no live session for this ask", "x", std::nullopt), true, true},
        {notice_item(std::nullopt, 3, "no live session for this ask", "x", std::nullopt), false, false},
        {steering, false, false},
    };
    std::vector<outbox::Entry> entries;
    std::vector<std::uint64_t> needed;
    for (const auto& c : cases) {
        entries.push_back(outbox::Entry{.id = entries.size() + 1, .item = c.item, .answered = c.answered});
        if (c.needed) needed.push_back(entries.back().id);
    }
    EXPECT_EQ(store.needed_entries(entries), needed);
}

// The platform takes no answer to an attempt it has offered again under a
// newer one: with its 409, a record owing such an answer is told by a record
// of another attempt of its request made after it (the order the platform
// offered them in), and only while it still owes it (its turn open, its reply
// unposted, or its notice owed). A 409 for the attempt offered last is a
// refusal like any other: its record still owes, or the platform, whose
// current attempt it is, would be left with no answer.
TEST_F(StoreTest, AnAnswerOwedToAReplacedAttemptIsToldByAnotherAttemptsRecord) {
    auto store = fresh();
    const auto awaiting = [&](std::uint64_t number, const std::string& attempt) {
        auto fact = reply_for(number);
        fact.attempt = attempt;
        ASSERT_EQ(store.accept("s", provenance(), text("a"), request(number, attempt)), true);
        ASSERT_TRUE(store.result(provenance(), "s", request(number, attempt), fact, true));
    };
    const auto refused = [&](std::uint64_t number, const std::string& attempt) {
        store.note_refused("s", provenance(), request(number, attempt), "no live session for this ask", Ending::stays);
    };
    awaiting(1, "a1");
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(1, "a2")), true);
    refused(2, "a1");
    refused(2, "a2");
    awaiting(3, "a1");
    refused(4, "a2");
    store.notice_settled(provenance(), 4, "a2");
    awaiting(4, "a1");  // the later record is the owing attempt's own
    refused(5, "a1");
    store.notice_settled(provenance(), 5, "a1");
    refused(5, "a2");
    awaiting(6, "a1");
    ops_.fail = Step::write;
    refused(6, "a2");  // kept in memory
    ops_.fail = Step::none;
    ASSERT_EQ(store.refusal_kept(provenance(), 6, "a2"), Store::Kept::unsaved);

    const struct {
        std::uint64_t request;
        std::optional<std::string> attempt;
        bool replaced;
    } cases[] = {
        {1, "a1", true},  {1, "a2", false},        // a reply awaited; a queued input offered after it
        {2, "a1", true},  {2, "a2", false},        // a notice owed; the newer one's owed
        {3, "a1", false},                          // no other attempt
        {4, "a1", false}, {4, "a2", false},        // offered after the other, whose notice was told
        {5, "a1", false}, {5, "a2", false},        // its notice told; the newer one's owed
        {6, "a1", true},                           // the newer attempt's refusal kept in memory
        {1, std::nullopt, false}, {9, "a1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.owes_replaced(provenance(), c.request, c.attempt), c.replaced)
            << c.request << " " << c.attempt.value_or("-");
    EXPECT_FALSE(store.owes_replaced(provenance(2), 1, "a1"));
}

// A parked ask refused after the platform offered its request again and the
// new attempt was queued: the queue did not hold the ask, so its refusal's
// record comes after the newer attempt's in the file. The platform's 409 for
// its notice still settles it, and the newer attempt's settled record stays
// while it owes; otherwise the refusal owed its notice for good.
TEST_F(StoreTest, ARefusalOfAnAskTheQueueDidNotHoldIsSettledByA409AfterTheNewerAttempt) {
    auto store = fresh();
    // Parked: the supervisor holds the copy while the newer attempt comes.
    store.hold_request(7, "a");
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(7, "b")), true);
    ASSERT_TRUE(store.receipt(provenance(), request(7, "b"), "completed", "s"));
    store.note_refused("s", provenance(), request(7, "a"), "no live session for this ask", Ending::stays);
    store.release_request(7, "a");
    // Placed before the attempt offered after it, as the platform offered them.
    ASSERT_EQ(store.data().inputs.front().origin, request(7, "a"));
    ASSERT_EQ(store.held(provenance(), request(7, "a")).standing, Standing::refused_owed);
    EXPECT_FALSE(store.owes_replaced(provenance(), 7, "b"));
    // The order stays in the file for the next run.
    EXPECT_TRUE(fresh().owes_replaced(provenance(), 7, "a"));
    // A copy parked after the other attempt was queued was offered after
    // it: its refusal's record comes last.
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(8, "a")), true);
    store.hold_request(8, "b");
    store.note_refused("s", provenance(), request(8, "b"), "no live session for this ask", Ending::stays);
    store.release_request(8, "b");
    EXPECT_EQ(store.data().inputs.back().origin, request(8, "b"));
    EXPECT_TRUE(store.owes_replaced(provenance(), 8, "a"));
    EXPECT_FALSE(store.owes_replaced(provenance(), 8, "b"));
    // A parked copy delivered after the newer attempt was queued goes before
    // it as well: a 409 for its turn's answer finds it replaced.
    store.hold_request(9, "a");
    ASSERT_EQ(store.accept("s", provenance(), text("b"), request(9, "b")), true);
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(9, "a")), true);
    store.release_request(9, "a");
    EXPECT_TRUE(store.owes_replaced(provenance(), 9, "a"));
    EXPECT_FALSE(store.owes_replaced(provenance(), 9, "b"));
    // The settled newer record outlives pruning while the refusal owes.
    static_cast<void>(store.prune({}, 0));
    EXPECT_EQ(store.held(provenance(), request(7, "b")).standing, Standing::completed);
    EXPECT_TRUE(store.owes_replaced(provenance(), 7, "a"));
    // What the 409's record_input does for a notice.
    store.notice_settled(provenance(), 7, "a");
    EXPECT_EQ(store.held(provenance(), request(7, "a")).standing, Standing::refused_told);
    EXPECT_FALSE(store.owes_replaced(provenance(), 7, "a"));
}

// An earlier attempt whose turn is open owes its answer as one awaiting its
// reply does: pruning keeps the other attempt's record, and its 409 finds
// the request offered again.
TEST_F(StoreTest, AnOpenTurnOfAnEarlierAttemptOwesItsAnswer) {
    auto store = fresh();
    ASSERT_EQ(store.accept("s", provenance(), text("a"), request(8, "a")), true);
    ASSERT_TRUE(store.receipt(provenance(), request(8, "a"), "dispatched", "s"));
    store.note_refused("gone", provenance(), request(8, "b"), "no live session for this ask", Ending::stays);
    store.notice_settled(provenance(), 8, "b");
    EXPECT_TRUE(store.owes_replaced(provenance(), 8, "a"));
    static_cast<void>(fresh().prune({}, 0));
    EXPECT_EQ(fresh().held(provenance(), request(8, "b")).standing, Standing::refused_told);
}

// A told refusal of a newer attempt outlives pruning while a record of an
// earlier attempt of its request may still owe an answer: it is what tells
// the platform's 409 for that answer apart. Pruned, the earlier record
// awaited its reply for good, and held its session's queued input with it.
TEST_F(StoreTest, ANewerAttemptsRefusalStaysWhileAnEarlierAttemptMayStillAnswer) {
    enum class Earlier : std::uint8_t { none, open, settled };
    const struct {
        Earlier earlier;
        Standing after;
    } cases[] = {
        {Earlier::none, Standing::unknown},
        {Earlier::open, Standing::refused_told},
        {Earlier::settled, Standing::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.earlier));
        std::filesystem::remove(file());
        {
            auto store = fresh();
            if (c.earlier != Earlier::none) {
                ASSERT_EQ(store.accept("s", provenance(), text("a"), request(4, "a1")), true);
            }
            if (c.earlier == Earlier::settled) {
                ASSERT_TRUE(store.receipt(provenance(), request(4, "a1"), "completed", "s"));
            }
            store.note_refused("s", provenance(), request(4, "a2"), "no live session for this ask", Ending::stays);
            store.notice_settled(provenance(), 4, "a2");
        }
        // The next run's pruning, with no fetch open.
        auto store = fresh();
        static_cast<void>(store.prune({}, 0));
        EXPECT_EQ(store.held(provenance(), request(4, "a2")).standing, c.after);
        if (c.earlier != Earlier::open) continue;
        auto fact = reply_for(4);
        fact.attempt = "a1";
        ASSERT_TRUE(store.result(provenance(), "s", request(4, "a1"), fact, true));
        EXPECT_TRUE(store.owes_replaced(provenance(), 4, "a1"));
    }
}

// A parked or unconfirmed input (its request's next offer gets its notice)
// lives a day past the first pruning that finds it, across restarts, then
// goes: otherwise the file grows over runs with requests the platform never
// offers again. A clock set back keeps it.
TEST_F(StoreTest, ParkedAndUnconfirmedInputsArePrunedPastTheirDay) {
    constexpr std::uint64_t found = 1'700'000'000;
    {
        auto store = fresh();
        ASSERT_EQ(store.accept("gone", provenance(), text("a"), request(1, "x")), true);
        ASSERT_TRUE(store.park(provenance(), request(1, "x"), "the agent was removed"));
        ASSERT_EQ(store.accept("gone", provenance(), text("b"), request(2, "x")), true);
        ASSERT_TRUE(store.receipt(provenance(), request(2, "x"), "dispatched", "gone"));
        ASSERT_TRUE(store.settle_unconfirmed(provenance(), request(2, "x")));
        static_cast<void>(store.prune({}, found));
    }
    const auto standings = [](const Store& store) {
        return std::pair{store.held(provenance(), request(1, "x")).standing,
                         store.held(provenance(), request(2, "x")).standing};
    };
    const std::pair kept{Standing::parked, Standing::exhausted};
    const std::pair gone{Standing::unknown, Standing::unknown};
    const struct {
        std::uint64_t now;
        std::pair<Standing, Standing> after;
    } cases[] = {
        {found - 10 * outbox::expiry_secs, kept},
        {found + outbox::expiry_secs, kept},
        {found + outbox::expiry_secs + 1, gone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        auto store = fresh();
        ASSERT_EQ(standings(store), kept);
        static_cast<void>(store.prune({}, c.now));
        EXPECT_EQ(standings(store), c.after);
        EXPECT_EQ(standings(fresh()), c.after);
        EXPECT_EQ(on_disk().inputs.empty(), c.after == gone);
    }
}

// This run's told refusals are kept while the queue has room; new input
// that needs their room takes it once a pruning pass has named the open
// sessions, unless something may still answer them.
TEST_F(StoreTest, NewInputTakesTheRoomOfThisRunsToldRefusals) {
    const auto refuse = [](Store& store) {
        store.note_refused("gone", provenance(), request(4, "x"), "no live session for this ask", Ending::stays);
        store.notice_settled(provenance(), 4, "x");
    };
    std::uint64_t with_refusal = 0;
    {
        auto scratch = fresh();
        refuse(scratch);
        with_refusal = scratch.size();
    }
    std::filesystem::remove(file());
    const auto limit = with_refusal + 5;
    const auto letters = static_cast<std::size_t>(limit - size_with(0));
    ASSERT_EQ(size_with(letters), limit);
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "not held");
        std::filesystem::remove(file());
        auto store = fresh(limit);
        refuse(store);
        if (held) store.hold_request(4, "x");
        static_cast<void>(store.prune({}, 0));
        ASSERT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::refused_told);
        const auto taken = store.accept("s", provenance(), text(std::string(letters, 'x')), owner_input("big"));
        if (held) {
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error(), full_sentence);
            EXPECT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::refused_told);
        } else {
            EXPECT_EQ(taken, true);
            EXPECT_EQ(store.held(provenance(), request(4, "x")).standing, Standing::unknown);
            EXPECT_EQ(store.size(), limit);
        }
    }
}

Operation operation(std::string id, std::string source, std::string target, std::string phase,
                    std::optional<std::string> checkpoint = std::nullopt) {
    Operation op;
    op.operation = std::move(id);
    op.source_sid = std::move(source);
    op.target_sid = std::move(target);
    op.source = provenance();
    op.phase = phase_of(phase);
    op.checkpoint = std::move(checkpoint);
    return op;
}

// Restart recovery's classification of the inputs the queue holds, the
// operation it records for them (its checkpoint a kilobyte and more) and
// that operation's later edits are written at the limit: refused, the
// input would never be marked interrupted nor answered. A context
// refresh's new operation is still refused.
TEST_F(StoreTest, AtTheLimitRestartRecoverysClassificationAndOperationsAreWritten) {
    {
        auto filling = fresh();
        ASSERT_EQ(filling.accept("s", provenance(), text("a"), request(1, "x")), true);
        ASSERT_EQ(filling.accept("s", provenance(), text("b"), request(2, "x")), true);
        ASSERT_TRUE(filling.receipt(provenance(), request(1, "x"), "dispatched", "s"));
    }
    auto store = fresh(std::filesystem::file_size(file()));
    auto recovering = operation("r1", "s", "", "waiting", std::string(1024, 'c'));
    recovering.recovery = true;
    EXPECT_TRUE(store.classify_interrupted({0}, recovering));
    EXPECT_TRUE(store.set_checkpoint("r1", std::string(2048, 'd'), 7));
    EXPECT_TRUE(store.set_target("r1", "a-longer-target-session"));
    EXPECT_TRUE(store.park_operation("r1", "no launch fits this agent's account right now", 1'700'000'000));
    EXPECT_TRUE(store.classify_returned({{1, true}}));
    EXPECT_GT(store.size(), store.limit());
    const auto saved = fresh();
    ASSERT_EQ(saved.data().operations.size(), 1u);
    EXPECT_EQ(saved.data().operations[0].checkpoint, std::string(2048, 'd'));
    EXPECT_TRUE(saved.input(provenance(), request(1, "x"))->interrupted);
    EXPECT_EQ(store.open_refresh(operation("o1", "t", "u", "waiting", std::string(1024, 'e'))).error(), full_sentence);
}

// Changes reuse the bytes of the records they leave alone; after each kind
// (one record, several, records dropped from the middle, a change refused
// as too large, a write that failed) the file is the whole queue's encoding.
TEST_F(StoreTest, TheFileIsTheWholeQueueAfterEveryKindOfChange) {
    auto store = fresh(6000);
    const auto matches = [&](std::string_view step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(support::read_file(file()), encode(store.data()).value_or(""));
        EXPECT_EQ(on_disk(), store.data());
        EXPECT_EQ(store.size(), std::filesystem::file_size(file()));
    };
    // Parking "c" later frees room that a stale copy of a refused input
    // would fit into.
    ASSERT_EQ(store.accept("t", provenance(), text("a"), owner_input("a")), true);
    ASSERT_EQ(store.accept("s", provenance(), text("b"), owner_input("b")), true);
    ASSERT_EQ(store.accept("s", provenance(), text(std::string(2000, 'c')), owner_input("c")), true);
    ASSERT_EQ(store.accept("t", provenance(), text("d"), owner_input("d")), true);
    matches("accepted");
    ASSERT_TRUE(store.receipt(provenance(), owner_input("b"), "dispatched", "s"));
    ASSERT_TRUE(store.result(provenance(), "s", owner_input("b"), std::nullopt, true));
    ASSERT_TRUE(store.acknowledge(provenance(), "s", owner_input("b"), 3));
    matches("one input edited");
    ASSERT_TRUE(store.open_refresh(operation("o1", "s", "u", "waiting")));
    ASSERT_TRUE(store.set_phase("o1", Phase::complete));
    matches("an operation added and edited");

    const auto before = store.data();
    EXPECT_EQ(store.accept("s", provenance(), text(std::string(3000, 'x')), owner_input("big")).error(),
              full_sentence);
    EXPECT_EQ(store.data(), before);
    matches("refused as too large");
    ASSERT_TRUE(store.park(provenance(), owner_input("c"), "no"));
    matches("edited after the refusal");

    // The parked input stays: its request's next offer is told from it.
    static_cast<void>(store.prune({"t"}, 0));
    ASSERT_EQ(store.data().inputs.size(), 3u);
    matches("a settled input dropped from the middle");
    ASSERT_TRUE(store.commit([](Data& data) {
        data.inputs.front().interrupted = true;
        data.inputs.back().held_live = true;
    }));
    matches("two inputs edited at once");

    ops_.fail = Step::flush_folder;
    ASSERT_TRUE(store.acknowledge(provenance(), "t", owner_input("d"), 9));
    matches("kept past the rename");
    ops_.fail = Step::rename;
    EXPECT_EQ(store.recover(), false);
    ops_.fail = Step::none;
    ASSERT_EQ(store.recover(), true);
    ASSERT_EQ(store.accept("t", provenance(), text("e"), owner_input("e")), true);
    matches("accepted after recovering");
}

TEST_F(StoreTest, AtTheLimitAbandonedCheckpointsMakeRoomOnlyAfterAPruningPass) {
    const auto big = std::string(3000, 'c');
    const auto add = [&](Data& data) {
        data.operations.push_back(operation("o1", "a", "b", "cancelled", big));
        data.operations.push_back(operation("o2", "a", "c", "waiting", "small"));
    };
    {
        auto store = fresh(2000);
        EXPECT_EQ(store.commit(add).error(), full_sentence);
    }
    auto store = fresh(2000);
    static_cast<void>(store.prune({"a"}, 0));
    ASSERT_TRUE(store.open_sids());
    ASSERT_TRUE(store.commit(add));
    EXPECT_FALSE(store.data().operations[0].checkpoint);
    EXPECT_EQ(store.data().operations[1].checkpoint, "small");
}

TEST_F(StoreTest, WarnsOncePerCrossingOfThreeQuarters) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    const std::uint64_t limit = 4000;
    auto store = fresh(limit);
    const auto base = encode([] {
                          Data d;
                          d.operations.push_back(operation("o", "a", "b", "waiting", ""));
                          return d;
                      }())
                          ->size();
    const auto save_size = [&](std::uint64_t size) {
        ASSERT_TRUE(store.commit([&](Data& d) {
            d.operations = {operation("o", "a", "b", "waiting", std::string(size - base, 'x'))};
        }));
        ASSERT_EQ(store.size(), size);
    };
    const auto warnings = [&] {
        std::size_t n = 0;
        for (const auto& line : logs.take_messages())
            if (line.starts_with("agents: the saved refresh queue is past three quarters")) ++n;
        return n;
    };
    save_size(3001);
    EXPECT_EQ(warnings(), 1u);
    save_size(3001);
    EXPECT_EQ(warnings(), 0u);
    save_size(3000);
    EXPECT_FALSE(store.warned());
    save_size(3001);
    EXPECT_EQ(warnings(), 1u);
}

TEST_F(StoreTest, TransactionFormsFailBeforeWriting) {
    auto store = fresh();
    ops_.fail = Step::open;  // any write would freeze the store
    EXPECT_EQ(store.update("nope", [](Operation&) {}).error(), "Refresh operation is missing.");
    EXPECT_EQ(store.edit_input(provenance(), owner_input("x"), [](Input&) {}).error(), "Saved input was not found.");
    EXPECT_EQ(store.edit_input(provenance(), TurnOrigin{}, [](Input&) {}).error(), "Missing durable input identity.");
    EXPECT_FALSE(store.freeze());
    ASSERT_FALSE(store.commit([](Data&) {}));
    EXPECT_EQ(store.edit_input(provenance(), TurnOrigin{}, [](Input&) {}).error(), "Missing durable input identity.");
}

TEST_F(StoreTest, RepeatsAndReusedIdentities) {
    auto store = fresh();
    ASSERT_EQ(store.accept("s1", provenance(), text("a"), request(7, "x")), true);
    EXPECT_EQ(store.accept("s2", provenance(), text("other"), request(7, "x")), false);
    EXPECT_EQ(store.data().inputs[0].blocks, text("a"));
    EXPECT_EQ(store.data().inputs[0].sid, "s1");
    EXPECT_EQ(store.data().inputs[0].custody_sid, "s1");

    ASSERT_EQ(store.accept("s1", provenance(), text("b"), owner_input("b")), true);
    EXPECT_EQ(store.accept("s1", provenance(), text("b"), owner_input("b")), false);
    EXPECT_EQ(store.accept("s1", provenance(), text("B"), owner_input("b")).error(),
              "An input identity was reused with different content.");
    EXPECT_EQ(store.accept("s1", provenance(2), text("B"), owner_input("b")), true);
    EXPECT_EQ(store.accept("s1", provenance(), text("z"), TurnOrigin{}).error(), "Input has no durable identity.");
    EXPECT_TRUE(store.receipt(provenance(), TurnOrigin{}, "dispatched", "s1"));

    // A stored input without digest is compared by its stored content.
    ASSERT_TRUE(store.commit([](Data& d) { d.inputs[1].digest.clear(); }));
    EXPECT_EQ(store.accept("s1", provenance(), text("b"), owner_input("b")), false);
    EXPECT_EQ(store.data().inputs.size(), 3u);
    EXPECT_EQ(on_disk(), store.data());
}

struct Transition {
    std::string name;
    std::string from;
    std::function<void(Input&)> setup;
    std::function<Result<>(Store&)> action;
    std::string to;
    std::string error = {};
    std::function<void(const Input&)> check = {};
};

const auto origin7 = request(7, "a1");
constexpr std::string_view answered_before_cancel =
    "This saved input was answered before its cancellation; the cancellation changes nothing.";
const auto reply7 = reply_for(7);

std::vector<Transition> transitions() {
    const auto none = [](Input&) {};
    // A dispatch of an input cancelled meanwhile, and a cancel of one
    // answered meanwhile, are told apart.
    const auto receipt = [](std::string word) {
        return [word](Store& s) -> Result<> {
            auto saved = s.receipt(provenance(), origin7, word, "s2");
            if (saved) return {};
            EXPECT_EQ(saved.error().kind == session::ReceiptError::Kind::cancelled_before_dispatch,
                      saved.error().sentence == "This saved input was cancelled before dispatch.");
            EXPECT_EQ(saved.error().kind == session::ReceiptError::Kind::answered,
                      saved.error().sentence == answered_before_cancel);
            return std::unexpected(saved.error().sentence);
        };
    };
    // Whether the reply settled an input is told apart from a save.
    const auto settle = [](std::string sid, ReplyFact reply, bool settles) {
        return [sid, reply, settles](Store& s) -> Result<> {
            auto settled = s.settle_reply(provenance(), sid, reply);
            if (!settled) return std::unexpected(settled.error());
            EXPECT_EQ(*settled, settles);
            return {};
        };
    };
    const auto compacted = [](const Input& in) {
        EXPECT_TRUE(in.blocks.empty());
        EXPECT_FALSE(in.reply);
        EXPECT_EQ(in.digest.size(), 64u);
    };
    return {
        {"dispatch from queued", "queued", [](Input& in) { in.interrupted = true; in.rebind = Rebind{"a", "b", 1}; },
         receipt("dispatched"), "dispatched", "",
         [](const Input& in) {
             EXPECT_EQ(in.sid, "s2");
             EXPECT_EQ(in.custody_sid, "s2");
             EXPECT_FALSE(in.interrupted || in.rebind);
         }},
        {"dispatch from cancelled", "cancelled", none, receipt("dispatched"), "cancelled",
         "This saved input was cancelled before dispatch."},
        {"dispatch while a cancel is pending", "cancelled", [](Input& in) { in.cancel_pending = true; },
         receipt("dispatched"), "cancelled", "This saved input was cancelled before dispatch."},
        {"dispatch twice", "dispatched", none, receipt("dispatched"), "dispatched",
         "This input was already dispatched; its outcome requires reconciliation."},
        {"dispatch after the turn", "awaiting_reply", none, receipt("dispatched"), "awaiting_reply",
         "This input was already dispatched; its outcome requires reconciliation."},
        {"cancel a queued request", "queued", none, receipt("cancelled"), "cancelled", "",
         [](const Input& in) {
             EXPECT_TRUE(in.cancel_pending);
             EXPECT_EQ(in.sid, "s1");
         }},
        // A cancel saved only after the input was dispatched again: the
        // turn's reply is the request's answer, so it stays as it is; so
        // does one another path ended (restart recovery, a notice taken, a
        // park), whose ending is its answer.
        {"a late cancel leaves a dispatched request", "dispatched", none, receipt("cancelled"), "dispatched",
         std::string{answered_before_cancel}},
        {"a late cancel leaves an uncertain request", "uncertain", none, receipt("cancelled"), "uncertain",
         std::string{answered_before_cancel}},
        {"a late cancel leaves a completed request", "completed", none, receipt("cancelled"), "completed",
         std::string{answered_before_cancel}},
        {"a late cancel leaves a returned request", "returned", none, receipt("cancelled"), "returned",
         std::string{answered_before_cancel}},
        {"a late cancel leaves a parked request its notice", "parked", [](Input& in) { in.refusal = "no_session"; },
         receipt("cancelled"), "parked", std::string{answered_before_cancel},
         [](const Input& in) {
             EXPECT_EQ(in.refusal, "no_session");
             EXPECT_EQ(standing_of(in), Standing::parked);
         }},
        {"cancel a cancelled request again", "cancelled", none, receipt("cancelled"), "cancelled"},
        {"completed by recovery", "dispatched", [](Input& in) { in.digest.clear(); }, receipt("completed"),
         "completed", "", compacted},
        {"turn not completed", "dispatched", none,
         [](Store& s) { return s.result(provenance(), "s2", origin7, reply7, false); }, "uncertain", "",
         [](const Input& in) { EXPECT_EQ(in.reply, reply7); }},
        {"turn completed with a reply", "dispatched", none,
         [](Store& s) { return s.result(provenance(), "s2", origin7, reply7, true); }, "awaiting_reply", "",
         [](const Input& in) {
             EXPECT_EQ(in.reply, reply7);
             EXPECT_FALSE(in.blocks.empty());
         }},
        // A turn the update exit interrupted ends after its input was
        // returned: its reply would follow the return's notice.
        {"a late result leaves a returned input returned", "returned", none,
         [](Store& s) { return s.result(provenance(), "s2", origin7, reply7, true); }, "returned"},
        {"a late result leaves a parked input parked", "parked", none,
         [](Store& s) { return s.result(provenance(), "s2", origin7, reply7, false); }, "parked"},
        {"a cancelled input's turn's reply is awaited", "cancelled", none,
         [](Store& s) { return s.result(provenance(), "s2", origin7, reply7, true); }, "awaiting_reply"},
        // The turn's result is the request's answer: the cancel it
        // overtook is no longer the platform's to hear of.
        {"a turn's reply ends the pending cancel it overtook", "cancelled", [](Input& in) { in.cancel_pending = true; },
         [](Store& s) { return s.result(provenance(), "s2", origin7, reply7, true); }, "awaiting_reply", "",
         [](const Input& in) {
             EXPECT_FALSE(in.cancel_pending);
             EXPECT_EQ(in.reply, reply7);
         }},
        {"a turn in doubt ends the pending cancel it overtook", "cancelled", [](Input& in) { in.cancel_pending = true; },
         [](Store& s) { return s.result(provenance(), "s2", origin7, std::nullopt, false); }, "uncertain", "",
         [](const Input& in) { EXPECT_FALSE(in.cancel_pending); }},
        {"settled unconfirmed reads as the reconcile ceiling's", "uncertain",
         [](Input& in) { in.refusal = "earlier"; },
         [](Store& s) { return s.settle_unconfirmed(provenance(), origin7); }, "completed", "",
         [](const Input& in) {
             EXPECT_FALSE(in.refusal);
             EXPECT_EQ(in.reconcile_attempts, reconcile_ceiling);
         }},
        // A refusal noted while the session's reply waited in the outbox:
        // the reply's post is the request's answer.
        {"a reply's post settles the notice owed for its request", "completed",
         [](Input& in) {
             in.refusal = "restart";
             in.notice_owed = true;
         },
         settle("s1", reply7, true), "completed", "", [](const Input& in) { EXPECT_FALSE(in.notice_owed); }},
        {"turn completed without a reply", "awaiting_reply", [](Input& in) { in.reply = reply7; },
         [](Store& s) { return s.result(provenance(), "s2", origin7, std::nullopt, true); }, "completed", "",
         compacted},
        {"reply settled", "awaiting_reply", [](Input& in) { in.reply = reply7; }, settle("s1", reply7, true),
         "completed", "", compacted},
        {"the same request's reply settles whatever its text", "awaiting_reply", [](Input& in) { in.reply = reply7; },
         settle("s1", reply_for(7, "[secret hidden]"), true), "completed", "", compacted},
        {"another attempt's reply is not settled", "awaiting_reply", [](Input& in) { in.reply = reply7; },
         [&] {
             auto other = reply7;
             other.attempt = "b";
             return settle("s1", other, false);
         }(),
         "awaiting_reply"},
        {"another turn's reply is not settled", "awaiting_reply", [](Input& in) { in.reply = reply7; },
         [&] {
             auto other = reply7;
             other.turn = 2;
             return settle("s1", other, false);
         }(),
         "awaiting_reply"},
        {"reply settled by the custody session only", "awaiting_reply",
         [](Input& in) {
             in.reply = reply7;
             in.custody_sid = "s9";
         },
         settle("s9", reply7, false), "awaiting_reply"},
        {"acknowledge keeps the state", "dispatched", [](Input& in) { in.rebind = Rebind{"a", "b", 1}; },
         [](Store& s) { return s.acknowledge(provenance(), "s3", origin7, 4); }, "dispatched", "",
         [](const Input& in) {
             EXPECT_EQ(in.acknowledged_turn, 4u);
             EXPECT_EQ(in.custody_sid, "s3");
             EXPECT_FALSE(in.rebind);
         }},
        {"refused after parking", "parked", none,
         [](Store& s) { return s.settle_refused(provenance(), origin7, "refused", Owed::no); }, "completed", "",
         [](const Input& in) { EXPECT_EQ(in.refusal, "refused"); }},
        {"cancellation settled", "cancelled",
         [](Input& in) {
             in.cancel_pending = true;
             in.cancellation = Cancellation{"s1", 2};
         },
         [](Store& s) { return s.settle_cancellation(provenance(), origin7); }, "completed", "",
         [](const Input& in) { EXPECT_FALSE(in.cancel_pending || in.cancellation); }},
        {"parked while dispatched", "dispatched", none,
         [](Store& s) { return s.park(provenance(), origin7, "why"); }, "parked", "",
         [](const Input& in) {
             EXPECT_EQ(in.refusal, "why");
             EXPECT_TRUE(in.blocks.empty());
         }},
        {"owner cancel of queued", "queued", none,
         [](Store& s) { return s.cancel_owned(provenance(), {"s1"}); }, "cancelled"},
        {"owner cancel by the accepting session", "queued", [](Input& in) { in.custody_sid = "s9"; },
         [](Store& s) { return s.cancel_owned(provenance(), {"s1"}); }, "cancelled"},
        {"owner cancel leaves dispatched", "dispatched", none,
         [](Store& s) { return s.cancel_owned(provenance(), {"s1"}); }, "dispatched"},
        {"exhausted uncertain input settled", "uncertain", [](Input& in) { in.reconcile_attempts = 10; },
         [](Store& s) { return s.clear_exhausted().has_value() ? Result<>{} : Result<>{std::unexpected("")}; },
         "completed"},
        {"exhausted awaiting reply kept", "awaiting_reply", [](Input& in) { in.reconcile_attempts = 10; },
         [](Store& s) { return s.clear_exhausted().has_value() ? Result<>{} : Result<>{std::unexpected("")}; },
         "awaiting_reply"},
        // A cancel flag beside a dispatched record is no cancel to report:
        // only a record its cancel left cancelled has one.
        {"exhausted with a cancel flag an earlier build left", "dispatched",
         [](Input& in) {
             in.reconcile_attempts = 10;
             in.cancel_pending = true;
         },
         [](Store& s) { return s.clear_exhausted().has_value() ? Result<>{} : Result<>{std::unexpected("")}; },
         "completed"},
    };
}

TEST_F(StoreTest, TransitionTable) {
    for (const auto& t : transitions()) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove_all(dir_.path() / "agents");
        auto store = fresh();
        ASSERT_EQ(store.accept("s1", provenance(), text("hi"), origin7), true);
        ASSERT_TRUE(store.commit([&](Data& d) {
            d.inputs[0].state = input_state_of(t.from);
            t.setup(d.inputs[0]);
        }));
        const auto before = support::read_file(file());
        auto done = t.action(store);
        if (t.error.empty()) {
            EXPECT_TRUE(done) << done.error();
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), t.error);
            EXPECT_EQ(support::read_file(file()), before);
        }
        ASSERT_EQ(store.data().inputs.size(), 1u);
        EXPECT_EQ(store.data().inputs[0].state.word(input_state_words), t.to);
        if (t.check) t.check(store.data().inputs[0]);
        EXPECT_EQ(on_disk(), store.data());
    }
}

TEST_F(StoreTest, ReconcileAttemptsStopAtTheCeiling) {
    auto store = fresh();
    ASSERT_TRUE(store.accept("s", provenance(), text("hi"), origin7));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(store.note_reconcile_attempt(provenance(), origin7));
    EXPECT_EQ(store.data().inputs[0].reconcile_attempts, 10u);
    EXPECT_EQ(store.note_reconcile_attempt(provenance(), request(8)).error(), "Saved input was not found.");
    // Nothing exhausted: no write, even while frozen.
    ops_.fail = Step::rename;
    ASSERT_FALSE(store.commit([](Data&) {}));
    EXPECT_EQ(store.clear_exhausted(), 0u);
}

TEST_F(StoreTest, OwedRepliesGoBackToTheOutbox) {
    auto store = fresh();
    ASSERT_TRUE(store.accept("s", provenance(), text("hi"), origin7));
    ASSERT_TRUE(store.result(provenance(), "s", origin7, reply7, true));
    const auto items = store.pending_replies();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].dump(),
              R"({"kind":"reply","sid":"s","source":{"ownership_epoch":1,"origin":"https://corvane.test","owner":5},)"
              R"("request":7,"text":"done","stop_reason":"end_turn"})");
}

TEST_F(StoreTest, AHandOverIsSavedWholeOrNotAtAll) {
    auto store = fresh();
    for (std::uint64_t n : {1, 2, 3, 4}) ASSERT_TRUE(store.accept("s1", provenance(), text("t"), request(n, "a")));
    ASSERT_TRUE(store.commit([](Data& d) {
        d.inputs[1].state = InputState::completed;
        d.inputs[3].state = InputState::dispatched;
    }));
    const auto turn = [](std::uint64_t n) { return Turn{text("t"), request(n, "a")}; };

    const auto before = store.data();
    auto refused = store.handoff_queued(provenance(), "s2", {turn(1), turn(4)});
    EXPECT_EQ(refused.error(), "The handed input requires its original session or outcome review.");
    EXPECT_EQ(store.data(), before);
    EXPECT_EQ(store.handoff_queued(provenance(), "s2", {turn(9)}).error(),
              "The handed input has no durable acceptance receipt.");
    EXPECT_EQ(store.handoff_queued(provenance(), "s2", {Turn{text("t"), TurnOrigin{}}}).error(),
              "The handed input has no durable identity.");
    TurnOrigin::Request continuation;
    continuation.request = 5;
    continuation.recovery = session::RecoveryIdentity{1, "tok", "st"};
    ASSERT_TRUE(store.accept("s1", provenance(), text("t"), TurnOrigin{continuation}));
    EXPECT_EQ(store.handoff_queued(provenance(), "s2", {Turn{text("t"), TurnOrigin{continuation}}}).error(),
              "The handed input requires its original session or outcome review.");

    auto handed = store.handoff_queued(provenance(), "s2", {turn(1), turn(2), turn(3)});
    ASSERT_TRUE(handed);
    EXPECT_EQ(*handed, (std::vector<Turn>{turn(1), turn(3)}));
    for (std::size_t at : {0u, 2u}) {
        EXPECT_EQ(store.data().inputs[at].custody_sid, "s2");
        EXPECT_EQ(store.data().inputs[at].sid, "s1");
        EXPECT_TRUE(store.data().inputs[at].interrupted);
    }
    EXPECT_EQ(store.data().inputs[1], before.inputs[1]);
    EXPECT_EQ(on_disk(), store.data());
    EXPECT_EQ(store.handoff_queued(provenance(), "s2", {}), std::vector<Turn>{});
}

TEST_F(StoreTest, PromotionMovesTheSidOnlyOfPlainQueuedInputs) {
    auto store = fresh();
    for (std::uint64_t n : {1, 2, 3}) ASSERT_TRUE(store.accept("s0", provenance(), text("t"), request(n, "a")));
    ASSERT_TRUE(store.accept("s0", provenance(2), text("t"), request(4, "a")));
    const auto earlier = operation("o0", "s0", "s1", "complete");
    const auto op = operation("o1", "s1", "s2", "switching");
    ASSERT_TRUE(store.commit([&](Data& d) {
        d.operations = {earlier, op};
        d.inputs[1].interrupted = true;
        d.inputs[2].state = InputState::dispatched;
    }));
    EXPECT_EQ(store.custody(op), (Sids{"s0", "s1", "s2"}));
    EXPECT_EQ(store.queued(op).size(), 2u);
    EXPECT_TRUE(store.uncertain(op));
    ASSERT_TRUE(store.promote(op));
    ASSERT_TRUE(store.promote(op));
    const auto& in = store.data().inputs;
    EXPECT_EQ(store.data().operations[1].phase, Phase::promoted);
    EXPECT_EQ(in[0].sid, "s2");
    EXPECT_EQ(in[0].custody_sid, "s2");
    EXPECT_EQ(in[1].sid, "s0");
    EXPECT_EQ(in[1].custody_sid, "s2");
    EXPECT_EQ(in[2].custody_sid, "s0");
    EXPECT_EQ(in[3].custody_sid, "s0");  // another provenance
    EXPECT_EQ(in[0].state, InputState::queued);
    EXPECT_EQ(store.promote(operation("gone", "s1", "s2", "waiting")).error(), "Refresh operation is missing.");
    // A predecessor still switching is not part of the chain.
    EXPECT_EQ(store.custody(operation("o5", "s0", "s1", "waiting")), (Sids{"s0", "s1"}));
}

Input settled_input(std::string id, std::string holder, std::string state = "completed") {
    Input in;
    in.id = std::move(id);
    in.sid = holder;
    in.custody_sid = std::move(holder);
    in.source = provenance();
    in.origin = owner_input(in.id);
    in.state = input_state_of(state);
    return in;
}

TEST_F(StoreTest, PruningKeepsWhatAnOpenChainNeeds) {
    struct Case {
        std::string name;
        std::vector<Operation> operations;
        std::vector<Input> inputs;
        Sids open;
        std::vector<std::string> inputs_left;
        std::vector<std::string> operations_left;
        PruneCounts counts;
    };
    auto pending = settled_input("p", "gone", "cancelled");
    pending.cancel_pending = true;
    // An earlier build's record: the flag left standing over a saved outcome.
    auto answered = settled_input("c", "gone");
    answered.cancel_pending = true;
    // Held for its source's refresh, an input waits in the successor.
    auto moved = settled_input("m", "s2", "queued");
    moved.sid = "s1";
    const Case cases[] = {
        {"settled input of a closed session", {}, {settled_input("a", "gone")}, {}, {}, {}, {}},
        {"a pending cancel stays", {}, {pending}, {}, {"p"}, {}, {}},
        {"a cancel flag over a saved outcome does not", {}, {answered}, {}, {}, {}, {}},
        {"unsettled states stay",
         {},
         {settled_input("q", "x", "queued"), settled_input("d", "x", "dispatched"),
          settled_input("w", "x", "awaiting_reply"), settled_input("u", "x", "uncertain"),
          settled_input("o", "x", "odd")},
         {},
         {"q", "d", "w", "u", "o"},
         {},
         {}},
        // A session lost on restart is not open, but what restart recovery
        // has yet to take keeps its settled inputs answering repeats.
        {"settled beside a waiting input of its session",
         {},
         {settled_input("a", "x"), settled_input("q", "x", "queued")},
         {},
         {"a", "q"},
         {},
         {}},
        {"held by a source whose successor holds a waiting input",
         {operation("o1", "s1", "s2", "complete")},
         {settled_input("a", "s1"), moved},
         {},
         {"a", "m"},
         {"o1"},
         {}},
        {"held by a source whose target is open",
         {operation("o1", "s1", "s2", "complete")},
         {settled_input("a", "s1")},
         {"s2"},
         {"a"},
         {"o1"},
         {}},
        {"two refreshes back",
         {operation("o1", "s0", "s1", "complete"), operation("o2", "s1", "s2", "complete")},
         {settled_input("a", "s0")},
         {"s2"},
         {"a"},
         {"o1", "o2"},
         {}},
        {"held by a closed target whose source is open",
         {operation("o1", "s1", "s2", "cancelled")},
         {settled_input("a", "s2")},
         {"s1"},
         {},
         {"o1"},
         {}},
        {"nothing open",
         {operation("o1", "s1", "s2", "complete", "ctx")},
         {settled_input("a", "s1"), settled_input("b", "s2", "cancelled")},
         {},
         {},
         {},
         {1, 1}},
        {"superseded saved context",
         {operation("o1", "s1", "s2", "complete", "ctx1"), operation("o2", "s2", "s3", "promoted", "ctx2")},
         {},
         {"s3"},
         {},
         {"o1", "o2"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "agents");
        auto store = fresh();
        ASSERT_TRUE(store.commit([&](Data& d) {
            d.operations = c.operations;
            d.inputs = c.inputs;
        }));
        const auto counts = store.prune(c.open, 0);
        EXPECT_EQ(counts.operations, c.counts.operations);
        EXPECT_EQ(counts.contexts, c.counts.contexts);
        std::vector<std::string> inputs_left;
        for (const auto& in : store.data().inputs) inputs_left.push_back(in.id);
        std::vector<std::string> operations_left;
        for (const auto& op : store.data().operations) operations_left.push_back(op.operation);
        EXPECT_EQ(inputs_left, c.inputs_left);
        EXPECT_EQ(operations_left, c.operations_left);
        EXPECT_EQ(on_disk(), store.data());
    }
}

TEST_F(StoreTest, PruningCheckpoints) {
    auto store = fresh();
    ASSERT_TRUE(store.commit([&](Data& d) {
        d.operations = {operation("o1", "s1", "s2", "complete", "ctx1"), operation("o2", "s2", "s3", "promoted", "ctx2"),
                        operation("c1", "a", "b", "cancelled", "old"), operation("c2", "a", "c", "waiting")};
    }));
    EXPECT_EQ(store.prune({"s3", "a"}, 0).contexts, 0u);
    EXPECT_FALSE(store.data().operations[0].checkpoint);  // superseded
    EXPECT_EQ(store.data().operations[2].checkpoint, "old");  // latest from its source with one
    ASSERT_TRUE(store.update("c2", [](Operation& op) { op.checkpoint = "new"; }));
    EXPECT_EQ(store.prune({"s3", "a"}, 0).contexts, 1u);
    EXPECT_FALSE(store.data().operations[2].checkpoint);
}

TEST_F(StoreTest, APassWithNothingToRemoveDoesNotWrite) {
    auto store = fresh();
    ASSERT_TRUE(store.commit([](Data& d) { d.inputs = {settled_input("a", "s1")}; }));
    ops_.fail = Step::open;
    const auto counts = store.prune({"s1"}, 0);
    EXPECT_EQ(counts.operations + counts.contexts, 0u);
    EXPECT_FALSE(store.freeze());
    EXPECT_EQ(store.data().inputs.size(), 1u);
}

TEST_F(StoreTest, SessionsNamedByTheQueue) {
    Data data;
    data.operations = {operation("o", "s1", "s2", "waiting")};
    auto in = settled_input("a", "s3");
    in.sid = "s4";
    in.rebind = Rebind{"s5", "s6", 1};
    in.cancellation = Cancellation{"s7", 1};
    data.inputs = {in};
    EXPECT_EQ(data.sids(), (Sids{"s1", "s2", "s3", "s4", "s5", "s6", "s7"}));
}

}  // namespace
}  // namespace corvane::agents::refresh_store

namespace corvane::agents::refresh_store {
namespace {

using namespace testing;

class EditsTest : public ::testing::Test {
protected:
    EditsTest() : store_{dir_ / "context_refresh.json", LoadedQueue{}} {}
    support::TempDir dir_;
    Store store_;
};

Operation refresh(std::string id, std::string source, std::string target, std::string phase) {
    Operation op;
    op.operation = std::move(id);
    op.source_sid = std::move(source);
    op.target_sid = std::move(target);
    op.source = provenance();
    op.phase = phase_of(phase);
    return op;
}

TEST_F(EditsTest, OperationEditsOfRefreshAndRecovery) {
    ASSERT_TRUE(store_.open_refresh(refresh("o1", "s1", "s2", "preparing")));
    ASSERT_TRUE(store_.open_refresh(refresh("o2", "s1", "s3", "preparing")));  // s1 is refreshing already
    ASSERT_EQ(store_.data().operations.size(), 1u);
    struct Case {
        std::string name;
        std::function<Result<>(Store&)> edit;
        std::function<void(const Operation&)> check;
    };
    const Case cases[] = {
        {"retry later", [](Store& s) { return s.retry_later("o1", 100); },
         [](const Operation& op) { EXPECT_EQ(op.retry_at, 160u); }},
        {"retry later before the epoch", [](Store& s) { return s.retry_later("o1", -5); },
         [](const Operation& op) { EXPECT_EQ(op.retry_at, 60u); }},
        {"lease", [](Store& s) { return s.set_lease("o1", 900); },
         [](const Operation& op) { EXPECT_EQ(op.expires, 900u); }},
        {"phase without text", [](Store& s) { return s.set_phase("o1", Phase::waiting); },
         [](const Operation& op) {
             EXPECT_EQ(op.phase, Phase::waiting);
             EXPECT_FALSE(op.detail);
         }},
        {"checkpoint", [](Store& s) { return s.set_checkpoint("o1", "ctx", 12); },
         [](const Operation& op) {
             EXPECT_EQ(op.checkpoint, "ctx");
             EXPECT_EQ(op.final_seq, 12u);
         }},
        {"restart cancellation", [](Store& s) { return s.record_restart_cancellation("o1"); },
         [](const Operation& op) { EXPECT_EQ(op.detail, "Recovering the interrupted source's saved input."); }},
        {"concluded keeps its text", [](Store& s) { return s.conclude_recovery("o1", true); },
         [](const Operation& op) {
             EXPECT_EQ(op.phase, Phase::complete);
             EXPECT_EQ(op.detail, "Recovering the interrupted source's saved input.");
         }},
        {"parked", [](Store& s) { return s.park_operation("o1", "why", 10); },
         [](const Operation& op) {
             EXPECT_EQ(op.phase, Phase::blocked);
             EXPECT_EQ(op.detail, "why");
             EXPECT_EQ(op.retry_at, 70u);
         }},
        {"invalidated", [](Store& s) { return s.invalidate({"o1"}); },
         [](const Operation& op) {
             EXPECT_EQ(op.phase, Phase::cancelling);
             EXPECT_EQ(op.retry_at, 0u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.edit(store_));
        c.check(store_.data().operations.at(0));
        EXPECT_EQ(read_file(store_.path()).data, store_.data());
    }
    EXPECT_EQ(store_.set_lease("nope", 1).error(), "Refresh operation is missing.");
}

TEST_F(EditsTest, LostSuccessorsArePromotedAgain) {
    ASSERT_TRUE(store_.commit([](Data& d) {
        d.operations = {refresh("o1", "s1", "s2", "complete"), refresh("o2", "s3", "s4", "complete"),
                        refresh("o3", "s4", "s5", "waiting"), refresh("o4", "s6", "s7", "complete")};
    }));
    ASSERT_TRUE(store_.recover_lost([](const std::string& sid) { return sid == "s2" || sid == "s4"; }));
    const auto& ops = store_.data().operations;
    EXPECT_EQ(ops[0].phase, Phase::promoted);
    EXPECT_EQ(ops[0].detail, "Checking the promoted conversation after application restart.");
    EXPECT_EQ(ops[1].phase, Phase::complete);  // another operation starts from s4
    EXPECT_EQ(ops[3].phase, Phase::complete);  // its successor was not lost
}

TEST_F(EditsTest, RecoveryClassifiesAndRestartsInputs) {
    for (std::uint64_t n : {1, 2, 3, 4}) ASSERT_TRUE(store_.accept("s1", provenance(), text("t"), request(n, "a")));
    ASSERT_TRUE(store_.accept("s1", provenance(), text("t"), owner_input("p")));
    ASSERT_TRUE(store_.commit([](Data& d) {
        d.inputs[2].state = InputState::dispatched;
        d.inputs[3].state = InputState::dispatched;
        d.inputs[3].interrupted = true;
        d.inputs[4].state = InputState::dispatched;
        d.inputs[4].interrupted = true;
    }));
    ASSERT_TRUE(store_.classify_returned({{0, false}, {1, true}, {2, true}, {4, true}}));
    const auto& in = store_.data().inputs;
    EXPECT_EQ(in[0].state, InputState::returned);
    EXPECT_EQ(in[1].state, InputState::cancelled);
    EXPECT_TRUE(in[1].cancel_pending);
    EXPECT_TRUE(in[1].blocks.empty());
    // A started turn of a stopped session owes its request the stopped
    // turn's notice.
    EXPECT_EQ(in[2].state, InputState::completed);
    EXPECT_EQ(in[2].refusal, "the turn was stopped by the owner or session policy");
    EXPECT_TRUE(in[2].notice_owed);
    EXPECT_EQ(in[3].state, InputState::dispatched);
    // The person's own started turn owes no one an answer: it ends, so
    // that pruning may take it.
    EXPECT_EQ(in[4].state, InputState::completed);
    EXPECT_FALSE(in[4].interrupted || in[4].notice_owed);

    ASSERT_TRUE(store_.rebind_input(provenance(), request(4, "a"), 4, "s1", "s2"));
    ASSERT_TRUE(store_.set_restart_counts(provenance(), request(4, "a"), 2, true));
    EXPECT_EQ(store_.data().inputs[3].rebind, (Rebind{"s1", "s2", 4}));
    ASSERT_TRUE(store_.acknowledge_restarted(provenance(), request(4, "a"), "s2", 5));
    const auto& restarted = store_.data().inputs[3];
    EXPECT_EQ(restarted.sid, "s2");
    EXPECT_EQ(restarted.custody_sid, "s1");
    EXPECT_EQ(restarted.acknowledged_turn, 5u);
    EXPECT_FALSE(restarted.rebind || restarted.held_live);
    EXPECT_EQ(restarted.unsent_refusals, 0u);
    ASSERT_TRUE(store_.defer_cancellation(provenance(), request(2, "a"), 30));
    EXPECT_EQ(store_.data().inputs[1].cancel_retry_at, 90u);
}

// A retry is set a minute ahead in wall time: due once that minute is over,
// and at once when the clock went back since it was set, however far.
TEST(RetryDue, AMinuteAheadWaitsAndAClockSetBackDoesNot) {
    constexpr std::int64_t set_at = 1'000'000;
    const std::uint64_t retry_at = set_at + 60;
    struct Case {
        std::int64_t now;
        bool due;
    };
    const Case cases[] = {
        {set_at, false},           // just set
        {set_at + 59, false},      // within its minute
        {set_at + 60, true},       // its minute is over
        {set_at + 86'400, true},   // long past
        {set_at - 1, true},        // the clock went back a second
        {set_at - 86'460, true},   // and a day
        {-5, true},                // before the epoch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(retry_due(retry_at, c.now), c.due);
    }
}

}  // namespace
}  // namespace corvane::agents::refresh_store
