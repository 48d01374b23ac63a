// The questions of a request's standing, record by record: each answered by
// a table of hand-written cases, and the index pruning asks them through.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/queue/refresh_store/refresh_store.h"
#include "refresh_store_test_support.h"

namespace corvane::agents::refresh_store {
namespace {

using namespace testing;
using session::CancelFound;

Input record(std::string_view state, TurnOrigin origin = request(7, "a1")) {
    Input in;
    in.origin = std::move(origin);
    in.id = input_id(in.origin).value_or("owner");
    in.sid = "s";
    in.source = provenance();
    in.state = input_state_of(state);
    return in;
}

// One row per state word, and one a newer build wrote: what each question
// answers of a record in it.
TEST(Standing, EachQuestionAnswersEveryStateOfARecord) {
    const struct {
        std::string_view state;
        bool started;
        bool in_doubt;
        bool open;
        bool ended;
        bool owes;
        CancelFound cancel;
    } cases[] = {
        {"queued", false, false, true, false, true, CancelFound::cancelled},
        {"dispatched", true, true, true, false, true, CancelFound::answered},
        {"awaiting_reply", true, false, true, false, true, CancelFound::answered},
        {"uncertain", true, true, true, false, true, CancelFound::answered},
        // Settled by a notice, a 409 or recovery as well as by its turn.
        {"completed", false, false, false, true, false, CancelFound::answered},
        {"returned", false, false, false, true, false, CancelFound::answered},
        {"parked", false, false, false, true, false, CancelFound::answered},
        {"cancelled", false, false, false, false, false, CancelFound::cancelled},
        {"paused", false, false, false, false, true, CancelFound::answered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        const auto in = record(c.state);
        EXPECT_EQ(turn_started(in), c.started);
        EXPECT_EQ(turn_in_doubt(in), c.in_doubt);
        EXPECT_EQ(unanswered_turn(in), c.in_doubt);
        EXPECT_EQ(is_open(in), c.open);
        EXPECT_EQ(is_ended(in), c.ended);
        EXPECT_EQ(owes_answer(in), c.owes);
        EXPECT_EQ(cancel_finds(in), c.cancel);
    }
}

// A refusal whose notice is owed is the record's answer whatever state the
// record was left in, a reply saved over it included; a mark with no
// refusal to tell owes nothing.
TEST(Standing, ARecordOwesItsNoticeWhateverItsStateAndOnlyARequestsTurnIsUnanswered) {
    for (const auto state : {"completed", "cancelled", "parked", "returned", "awaiting_reply"}) {
        SCOPED_TRACE(state);
        auto in = record(state);
        in.notice_owed = true;
        in.refusal = "session ended before queued work started";
        EXPECT_TRUE(owes_notice(in));
        EXPECT_TRUE(owes_answer(in));
        if (in.state != InputState::parked) {
            EXPECT_EQ(standing_of(in), Standing::refused_owed);
        }
        in.refusal.reset();
        EXPECT_FALSE(owes_notice(in));
    }
    EXPECT_FALSE(unanswered_turn(record("dispatched", owner_input("o"))));
    EXPECT_TRUE(turn_in_doubt(record("dispatched", owner_input("o"))));
}

// A cancel still to be reported belongs to a record the cancel left
// cancelled: a turn's result saved over it (the failed reply of a turn the
// cancel stopped before it started, or an outcome in doubt) is the request's
// answer, which no cancellation settlement may replace.
TEST(Standing, OnlyARecordStillCancelledHasACancelToReport) {
    const struct {
        std::string_view state;
        bool pending;
        bool unreported;
        Standing standing;
    } cases[] = {
        {"cancelled", true, true, Standing::cancel_pending},
        {"cancelled", false, false, Standing::cancelled},
        {"awaiting_reply", true, false, Standing::awaiting_reply},
        {"uncertain", true, false, Standing::uncertain},
        {"completed", true, false, Standing::completed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} pending={}", c.state, c.pending));
        auto in = record(c.state);
        in.cancel_pending = c.pending;
        EXPECT_EQ(cancel_unreported(in), c.unreported);
        EXPECT_EQ(standing_of(in), c.standing);
    }
}

TEST(Standing, UnstartedIsQueuedOrDispatchedWithNoOutcome) {
    const struct {
        Standing standing;
        bool unstarted;
    } cases[] = {
        {Standing::unknown, false},        {Standing::queued, true},         {Standing::dispatched, true},
        {Standing::awaiting_reply, false}, {Standing::uncertain, false},     {Standing::completed, false},
        {Standing::exhausted, false},      {Standing::returned, false},      {Standing::parked, false},
        {Standing::cancelled, false},      {Standing::cancel_pending, false}, {Standing::refused_owed, false},
        {Standing::refused_told, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(standing_words.to_word(c.standing));
        EXPECT_EQ(unstarted(c.standing), c.unstarted);
    }
}

// Whether the record answers its request on its own, refused or not: an
// open input, or a reply awaited that no refusal holds back.
TEST(Standing, AnOpenRecordOrAnAwaitedReplyAnswersOnItsOwn) {
    const struct {
        Standing standing;
        bool alone;
        bool refused_alone;
    } cases[] = {
        {Standing::unknown, false, false},       {Standing::queued, true, true},
        {Standing::dispatched, true, true},      {Standing::awaiting_reply, true, false},
        {Standing::uncertain, true, true},       {Standing::completed, false, false},
        {Standing::exhausted, false, false},     {Standing::returned, false, false},
        {Standing::parked, false, false},        {Standing::cancelled, false, false},
        {Standing::cancel_pending, true, true},  {Standing::refused_owed, false, false},
        {Standing::refused_told, false, false},
    };
    static_assert(std::size(cases) == text::value_count<Standing>, "one case for each standing");
    for (const auto& c : cases) {
        SCOPED_TRACE(standing_words.to_word(c.standing));
        EXPECT_EQ(answers_on_its_own(c.standing, false), c.alone);
        EXPECT_EQ(answers_on_its_own(c.standing, true), c.refused_alone);
    }
}

TEST(Standing, AnotherAttemptIsTheSameRequestOfOneSignInUnderADifferentAttempt) {
    auto recovered = request(7, "a2");
    std::get<TurnOrigin::Request>(recovered.kind).recovery = session::RecoveryIdentity{1, "t", "s"};
    auto elsewhere = record("queued", request(7, "a2"));
    elsewhere.source = provenance(2);
    const struct {
        std::string_view name;
        Input other;
        bool another;
    } cases[] = {
        {"another attempt", record("queued", request(7, "a2")), true},
        {"the same attempt", record("completed", request(7, "a1")), false},
        {"another request", record("queued", request(8, "a2")), false},
        {"no attempt", record("queued", request(7)), false},
        {"a recovery continuation", record("queued", recovered), false},
        {"another sign-in", elsewhere, false},
        {"an owner input", record("queued", owner_input("o")), false},
    };
    const auto in = record("awaiting_reply");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(other_attempt(in, c.other), c.another);
        EXPECT_EQ(other_attempt(c.other, in), c.another);
    }
}

// Which attempt is current follows the records' order, the order the
// platform offered the attempts in; what each record owes does not. A
// refusal kept in memory stands in the place of the file's record it
// changes, and one the file does not hold comes last.
TEST(Standing, TheIndexOfAttemptsTellsTheCurrentAttemptByTheRecordsOrder) {
    auto told = record("completed", request(7, "a2"));
    told.refusal = "no live session for this ask";
    auto owed = told;
    owed.notice_owed = true;
    const auto open = record("awaiting_reply", request(7, "a1"));
    const struct {
        std::string_view name;
        bool newer_first;
        bool a1_replaced;
        bool a2_replaced;
    } cases[] = {
        {"older first", false, true, false},
        {"newer first", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Input> stored{open, told};
        if (c.newer_first) std::swap(stored[0], stored[1]);
        const Attempts attempts{stored};
        EXPECT_TRUE(attempts.owes(provenance(), 7, "a1"));
        EXPECT_FALSE(attempts.owes(provenance(), 7, "a2"));
        EXPECT_EQ(attempts.newer_held(provenance(), 7, "a1"), c.a1_replaced);
        EXPECT_EQ(attempts.newer_held(provenance(), 7, "a2"), c.a2_replaced);
        EXPECT_TRUE(attempts.newer_held(provenance(), 7, "a3"));
        EXPECT_FALSE(attempts.owes(provenance(), 7, "a3"));
        EXPECT_TRUE(attempts.other_owes(told));
        EXPECT_FALSE(attempts.other_owes(open));
        EXPECT_TRUE(attempts.other_owes(provenance(), 7, "a2"));
        EXPECT_FALSE(attempts.other_owes(provenance(), 7, "a1"));
        const std::vector<Input> unsaved{owed};
        const Attempts with_memory{stored, unsaved};
        EXPECT_TRUE(with_memory.owes(provenance(), 7, "a2"));
        EXPECT_TRUE(with_memory.other_owes(open));
        EXPECT_EQ(with_memory.newer_held(provenance(), 7, "a1"), c.a1_replaced);
        EXPECT_EQ(with_memory.newer_held(provenance(), 7, "a2"), c.a2_replaced);
    }
    const std::vector<Input> alone{open};
    const Attempts none{alone};
    EXPECT_FALSE(none.newer_held(provenance(), 7, "a1"));
    EXPECT_FALSE(none.owes(provenance(), 7, std::nullopt));
    EXPECT_FALSE(none.owes(provenance(2), 7, "a1"));
    EXPECT_TRUE(none.other_owes(provenance(), 7, "a2"));
    EXPECT_FALSE(none.other_owes(provenance(2), 7, "a2"));
    // A refusal the file does not hold yet comes after every record.
    const std::vector<Input> unwritten{owed};
    const Attempts later{alone, unwritten};
    EXPECT_TRUE(later.newer_held(provenance(), 7, "a1"));
    EXPECT_FALSE(later.newer_held(provenance(), 7, "a2"));
}

}  // namespace
}  // namespace corvane::agents::refresh_store
