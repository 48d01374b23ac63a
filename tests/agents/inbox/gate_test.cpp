// The gate of every answer to a platform request: each way a request is
// answered (the platform's offer again, a parked ask's refusal, an admission
// block's, a restart's, the update exit's, the session's reply) against each
// thing the input queue can hold of it, counted at the fake platform. A
// request gets one answer; a row that owes one is never silent.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/capacity/usage/usage.h"
#include "agents/inbox/answer_holder.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox.h"
#include "agents/inbox/inbox_state.h"
#include "agents/inbox/outbox/outbox.h"
#include "agents/inbox/poll/deliver.h"
#include "agents/init/states.h"
#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/runtime/state/sessions.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/actions.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "agents/recovery/journal/transcript.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/clock.h"
#include "support/failing_ops.h"
#include "support/recording_sink.h"
#include "inbox_fixture.h"

namespace corvane::agents::inbox::gate_tests {
namespace {

using refresh_store::Input;
using refresh_store::InputState;
using refresh_store::Standing;
using testing::envelope;
using testing::Json;

constexpr std::string_view failed_path = "/api/corvane/desktop/agent/failed";
constexpr std::string_view reply_path = "/api/corvane/desktop/agent/reply";
constexpr std::uint64_t request = 5;

session::TurnOrigin origin() {
    return session::TurnOrigin{.kind = session::TurnOrigin::Request{
                                   .request = request, .attempt = "a1", .action = std::nullopt, .recovery = std::nullopt}};
}

session::ReplyFact reply_fact() {
    return session::ReplyFact{.request = request, .turn = 1, .attempt = "a1", .context_supplied = std::nullopt,
                              .text = "done", .completion_text = std::nullopt, .stop_reason = "end_turn",
                              .reason = std::nullopt};
}

// The reply a session makes for a request in this standing: of an input
// cancelled before it ran, the failure its session reports (posted as a
// failure notice).
session::ReplyFact reply_for(Standing standing) {
    if (standing != Standing::cancelled && standing != Standing::cancel_pending) return reply_fact();
    return session::ReplyFact{.request = request, .turn = std::nullopt, .attempt = std::nullopt,
                              .context_supplied = std::nullopt, .text = "", .completion_text = std::nullopt,
                              .stop_reason = "failed", .reason = std::nullopt};
}

// The input the queue holds of the request in a given standing; none for
// unknown.
std::optional<Input> input_in(Standing standing, const session::AgentProvenance& source) {
    if (standing == Standing::unknown) return std::nullopt;
    Input in;
    in.id = *refresh_store::input_id(origin());
    in.sid = "s-1";
    in.custody_sid = "s-1";
    in.source = source;
    in.origin = origin();
    in.digest = refresh_store::fingerprint({}, origin());
    switch (standing) {
        case Standing::unknown: break;
        case Standing::queued: in.state = InputState::queued; break;
        case Standing::dispatched: in.state = InputState::dispatched; break;
        case Standing::awaiting_reply:
            in.state = InputState::awaiting_reply;
            in.reply = reply_fact();
            break;
        case Standing::uncertain: in.state = InputState::uncertain; break;
        case Standing::completed: in.state = InputState::completed; break;
        case Standing::exhausted:
            in.state = InputState::completed;
            in.reconcile_attempts = refresh_store::reconcile_ceiling;
            break;
        case Standing::returned: in.state = InputState::returned; break;
        case Standing::parked:
            in.state = InputState::parked;
            in.refusal = "set aside";
            break;
        case Standing::cancelled: in.state = InputState::cancelled; break;
        case Standing::cancel_pending:
            in.state = InputState::cancelled;
            in.cancel_pending = true;
            break;
        case Standing::refused_owed:
            in.state = InputState::completed;
            in.refusal = "no live session for this ask";
            in.notice_owed = true;
            break;
        case Standing::refused_told:
            in.state = InputState::completed;
            in.refusal = "no live session for this ask";
            break;
    }
    return in;
}

enum class Path { offered, parked, admission, restart, update, reply };
constexpr Path paths[] = {Path::offered, Path::parked, Path::admission, Path::restart, Path::update, Path::reply};

// What the platform receives first; the second call of the same path adds
// nothing.
struct Expected {
    std::size_t notices = 0;
    std::size_t replies = 0;
    std::string_view reason{};  // the one notice's
};

constexpr Expected none{};
constexpr Expected one_reply{.notices = 0, .replies = 1, .reason = {}};
constexpr Expected notice(std::string_view reason) { return {.notices = 1, .replies = 0, .reason = reason}; }

constexpr std::string_view no_live = "no live session for this ask";
constexpr std::string_view never_confirmed =
    "Corvane did not confirm the saved request after 10 answers; it is never sent here.";
constexpr std::string_view before_start = "session ended before queued work started";

// By standing, what each path must send, in the order of `paths`: the
// platform's offer, a parked ask's refusal, an admission block ("signed_out"),
// a restart that takes the input ("restart"), the update exit that returns
// it ("app_update"), and the session's reply.
struct Row {
    Standing standing;
    Expected by_path[std::size(paths)];
};
const Row expected_rows[] = {
    {Standing::unknown,
     {notice(no_live), notice(no_live), notice("signed_out"), notice("restart"), notice("app_update"), one_reply}},
    {Standing::queued, {none, none, none, notice("restart"), notice("app_update"), one_reply}},
    {Standing::dispatched, {none, none, none, notice("restart"), notice("app_update"), one_reply}},
    {Standing::awaiting_reply, {one_reply, one_reply, one_reply, one_reply, one_reply, one_reply}},
    {Standing::uncertain, {none, none, none, none, none, one_reply}},
    {Standing::completed, {none, none, none, none, none, none}},
    {Standing::exhausted,
     {notice(never_confirmed), notice(never_confirmed), notice(never_confirmed), notice(never_confirmed),
      notice(never_confirmed), none}},
    {Standing::returned,
     {notice("app_update"), notice("app_update"), notice("app_update"), notice("app_update"), notice("app_update"),
      none}},
    {Standing::parked,
     {notice("set aside"), notice("set aside"), notice("set aside"), notice("set aside"), notice("set aside"), none}},
    {Standing::cancelled,
     {notice(before_start), notice(before_start), notice(before_start), notice(before_start), notice(before_start),
      notice(before_start)}},
    {Standing::cancel_pending, {none, none, none, none, none, notice(before_start)}},
    {Standing::refused_owed,
     {notice(no_live), notice(no_live), notice(no_live), notice(no_live), notice(no_live), none}},
    {Standing::refused_told, {none, none, none, none, none, none}},
};
static_assert(std::size(expected_rows) == text::value_count<Standing>, "one expected row for each standing");

const Expected& expected(Standing standing, Path path) {
    const auto& row = expected_rows[static_cast<std::size_t>(standing)];
    EXPECT_EQ(row.standing, standing);
    return row.by_path[static_cast<std::size_t>(path)];
}

// What holds a request's answer, by what the program keeps of it, with
// whether that holder answers again on its own and whether a notice is the
// answer, each written by hand.
TEST(AnswerHolder, TellsWhatHoldsARequestsAnswerNow) {
    using H = AnswerHolder;
    using Holds = outbox::Outbox::Holds;
    struct Case {
        std::string_view name;
        RequestFacts facts;
        AnswerHolder holder;
        bool again;
        bool notice;
    };
    const Case cases[] = {
        {"nothing kept", {Standing::unknown, false, Holds::nothing, false}, H::nothing, false, false},
        {"a parked copy", {Standing::unknown, false, Holds::nothing, true}, H::parked_copy, false, false},
        {"a notice beside a parked copy", {Standing::unknown, false, Holds::notice, true}, H::outbox_notice, false, true},
        {"a notice the queue lost", {Standing::unknown, false, Holds::notice, false}, H::outbox_notice, false, true},
        {"a notice beside an open input", {Standing::queued, false, Holds::notice, false}, H::outbox_notice, false, true},
        {"a reply saved", {Standing::awaiting_reply, false, Holds::reply, false}, H::outbox_reply, false, false},
        {"a reply in memory", {Standing::dispatched, false, Holds::reply_in_memory, false}, H::outbox_reply_unsaved,
         false, false},
        {"queued", {Standing::queued, false, Holds::nothing, false}, H::own_turn, true, false},
        {"dispatched", {Standing::dispatched, false, Holds::nothing, false}, H::own_turn, true, false},
        {"uncertain", {Standing::uncertain, false, Holds::nothing, false}, H::own_turn, true, false},
        {"a cancel recovery settles", {Standing::cancel_pending, false, Holds::nothing, false}, H::own_turn, true, false},
        {"a reply awaited", {Standing::awaiting_reply, false, Holds::nothing, false}, H::awaited_reply, true, false},
        {"a reply held behind a notice taken", {Standing::awaiting_reply, true, Holds::nothing, false}, H::refusal,
         false, true},
        {"parked in the queue", {Standing::parked, true, Holds::nothing, false}, H::refusal, false, true},
        {"refused, its notice owed", {Standing::refused_owed, true, Holds::nothing, false}, H::refusal, false, true},
        {"refused and told", {Standing::refused_told, true, Holds::nothing, false}, H::refusal, false, true},
        {"confirmed", {Standing::completed, false, Holds::nothing, false}, H::confirmed, false, false},
        {"unconfirmed", {Standing::exhausted, false, Holds::nothing, false}, H::nothing, false, false},
        {"returned at an update exit", {Standing::returned, false, Holds::nothing, false}, H::nothing, false, false},
        {"cancelled before it started", {Standing::cancelled, false, Holds::nothing, false}, H::nothing, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto holder = answer_holder(c.facts);
        EXPECT_EQ(holder, c.holder);
        EXPECT_EQ(answers_again(holder), c.again);
        EXPECT_EQ(notice_answers(holder), c.notice);
    }
}

class Gate : public testing::InboxTest {
protected:
    void SetUp() override {
        InboxTest::SetUp();
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = envelope(nullptr)});
        sign_in();
        known_session("s-1", source());
    }

    template <typename Edit>
    auto queue(Edit&& edit) {
        return app_->state<context_refresh::RefreshState>().with_store(std::forward<Edit>(edit));
    }
    void seed(Standing standing) {
        auto in = input_in(standing, source());
        if (!in) return;
        ASSERT_TRUE(queue([&](refresh_store::Store& store) {
            return store.commit([&](refresh_store::Data& data) { data.inputs.push_back(*in); }).has_value();
        }));
    }

    static Deliverable ask() {
        return Deliverable{.sid = "s-1", .id = request, .ownership_epoch = 3, .attempt = "a1", .prompt = "ship it"};
    }
    void answer_by(Path path, Standing standing) {
        using usage::AdmissionReason;
        switch (path) {
            case Path::offered: run(deliver(*app_, ask(), auth().context().value())); return;
            case Path::parked: run(failed(*app_, ask(), "no live session for this ask", Ends::nothing)); return;
            case Path::admission:
                run(failed_admission(*app_, ask(),
                                     usage::AvailabilityBlock{.reason = AdmissionReason::signed_out, .retry_at = {},
                                                              .detail = "d", .blocking_windows = {}},
                                     Ends::nothing));
                return;
            case Path::restart: run(failed(*app_, ask(), "restart", Ends::input)); return;
            case Path::update: run(failed(*app_, ask(), "app_update", Ends::returned)); return;
            case Path::reply: run(reply(*app_, "s-1", reply_for(standing))); return;
        }
    }
    [[nodiscard]] std::vector<std::string> reasons() const {
        std::vector<std::string> out;
        for (const auto& notice : sent(failed_path)) out.push_back(Json::parse(notice.body).value("reason", ""));
        return out;
    }
};

TEST_F(Gate, EachPathAgainstEachStandingAnswersARequestOnce) {
    for (std::size_t index = 0; index < text::value_count<Standing>; ++index) {
        const auto standing = static_cast<Standing>(index);
        for (const auto path : paths) {
            SCOPED_TRACE(::testing::Message() << refresh_store::standing_words.to_word(standing) << " by path "
                                              << static_cast<int>(path));
            TearDown();
            app_.reset();
            std::filesystem::remove_all(data_.path() / "agents");
            SetUp();
            seed(standing);
            const auto notices = sent(failed_path).size();
            const auto replies = sent(reply_path).size();
            const auto& want = expected(standing, path);
            // A notice may be given twice by its callers; a session replies
            // once to a turn.
            answer_by(path, standing);
            if (path != Path::reply) answer_by(path, standing);
            EXPECT_EQ(sent(failed_path).size() - notices, want.notices);
            EXPECT_EQ(sent(reply_path).size() - replies, want.replies);
            if (want.notices == 1 && sent(failed_path).size() == notices + 1) {
                EXPECT_EQ(reasons().back(), want.reason);
            }
            // A reply to a request no queue holds (a session that keeps no
            // durable inputs) is the one answer the queue cannot know of.
            if (path == Path::reply && standing == Standing::unknown) continue;
            // Offered again after a restart and its first flush, an
            // answered request gets nothing more, and one still owed gets
            // its answer (a notice owed is queued again by the start).
            const auto given = want.notices + want.replies;
            const auto& owed = expected(standing, Path::offered);
            restart();
            run(flush(*app_));
            answer_by(Path::offered, standing);
            EXPECT_EQ(sent(failed_path).size() - notices + sent(reply_path).size() - replies,
                      given > 0 ? given : owed.notices + owed.replies);
        }
    }
}

// An ended session's notice keeps failing: the refusal it owes outlives the
// queue's pruning, and each further offer waits for the one notice.
TEST_F(Gate, ARefusalWhoseNoticeKeepsFailingIsQueuedOnceAndOutlivesPruning) {
    platform_.set_default_reply(support::FakeReply{.status = 503, .body = "{}"});
    answer_by(Path::offered, Standing::unknown);
    const auto prune = [&] { queue([](refresh_store::Store& store) { static_cast<void>(store.prune({}, 0)); }); };
    prune();
    answer_by(Path::offered, Standing::unknown);
    restart();
    prune();
    answer_by(Path::offered, Standing::unknown);
    const auto asked_by = source();
    EXPECT_EQ(queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin()).standing; }),
              Standing::refused_owed);
    const auto failed_entries = inbox_state().outbox.with([](const outbox::Outbox& box) { return box.entries.size(); });
    EXPECT_EQ(failed_entries, 1u);
    EXPECT_EQ(sent(failed_path).size(), 1u);
}

// A queued input cancelled before it started: its session's failure report
// is held by a 503 when the request is offered again. The report is the
// request's answer: the offer adds nothing, the report's post leaves nothing
// owed, and later offers add nothing either.
TEST_F(Gate, AReplyTheOutboxHoldsIsTheAnswerAndNoNoticeIsOwedBesideIt) {
    seed(Standing::cancelled);
    platform_.reply("POST", std::string{failed_path}, 503, "{}");
    run(reply(*app_, "s-1", reply_for(Standing::cancelled)));
    ASSERT_EQ(sent(failed_path).size(), 1u);
    answer_by(Path::offered, Standing::cancelled);
    EXPECT_EQ(sent(failed_path).size(), 1u);
    inbox_state().outbox.with([](outbox::Outbox& box) {
        for (auto& entry : box.entries) entry.next_at = 0;
    });
    run(flush(*app_));
    ASSERT_EQ(sent(failed_path).size(), 2u);
    const auto asked_by = source();
    EXPECT_EQ(queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin()).standing; }),
              Standing::refused_told);
    answer_by(Path::offered, Standing::cancelled);
    restart();
    answer_by(Path::offered, Standing::cancelled);
    EXPECT_EQ(sent(failed_path).size(), 2u);
    EXPECT_EQ(reasons(), (std::vector<std::string>(2, std::string{ended_before_start})));
}

// The queue lost its record of a refusal (kept in memory when the program
// stopped) while the outbox kept the notice on disk: the offer is not a new
// request.
TEST_F(Gate, AnOfferTheQueueDoesNotKnowIsNotRunWhileTheOutboxHoldsItsNotice) {
    inbox_state().outbox.with([&](outbox::Outbox& box) {
        const auto now = session::unix_secs(agents().clock());
        box.append(Json{{"kind", "failed"}, {"source", session::to_json(source())}, {"request", request},
                        {"reason", "disk_full"}, {"attempt", "a1"}},
                   now);
        box.entries.back().next_at = now + 300;
        box.saved();
    });
    restart();
    Asked asked{.ask = ask(), .ends = Ends::nothing, .under = source()};
    EXPECT_EQ(run(answer(*app_, std::move(asked), Said{Reoffered{}})), Given::nothing);
    EXPECT_TRUE(sent(failed_path).empty());
    EXPECT_TRUE(sent(reply_path).empty());
}

// The queue's file held a turn's reply awaiting its post, and the start
// could not read it (the outbox had lost the reply): no path answers the
// request in that run, since the file may hold its answer. The next start
// reads the file, and the reply is the request's one answer.
TEST_F(Gate, NoPathAnswersARequestWhileTheQueuesFileCannotBeRead) {
    seed(Standing::awaiting_reply);
    const auto file = data_.path() / "agents" / "context_refresh.json";
    const std::string saved = [&] {
        std::ifstream in{file, std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    }();
    ASSERT_FALSE(saved.empty());
    const auto write = [&](std::string_view bytes) {
        std::ofstream out{file, std::ios::binary | std::ios::trunc};
        out << bytes;
    };
    write("{\"version\": 1, \"inputs\": [");
    restart();
    for (const auto path : {Path::offered, Path::parked, Path::admission, Path::restart, Path::update}) {
        SCOPED_TRACE(static_cast<int>(path));
        answer_by(path, Standing::awaiting_reply);
    }
    run(flush(*app_));
    EXPECT_TRUE(sent(failed_path).empty());
    EXPECT_TRUE(sent(reply_path).empty());
    write(saved);
    restart();
    run(flush(*app_));
    answer_by(Path::offered, Standing::awaiting_reply);
    answer_by(Path::parked, Standing::awaiting_reply);
    EXPECT_TRUE(sent(failed_path).empty());
    EXPECT_EQ(sent(reply_path).size(), 1u);
}

// The update exit gave back a queued input while the queue could not be
// written: the stop lost the refusal, and the outbox keeps its notice, not
// yet taken. The session's failure report of the input it ends unstarted
// (it names no attempt: the input's is the one asked about) and a turn's
// reply find the request answered; a notice of another attempt answers
// neither.
TEST_F(Gate, AReplyIsNotPostedWhileTheOutboxHoldsTheNoticeTheQueueLost) {
    struct Case {
        std::string_view name;
        std::string_view notice_attempt;
        std::size_t posted;
    };
    for (const auto& one : {Case{"the input's attempt", "a1", 0}, Case{"another attempt", "a0", 1}}) {
        SCOPED_TRACE(one.name);
        for (const auto& said : {reply_for(Standing::cancelled), reply_fact()}) {
            SCOPED_TRACE(said.turn ? "a turn's reply" : "an unstarted input's report");
            inbox_state().outbox.with([&](outbox::Outbox& box) {
                box.entries.clear();
                const auto now = session::unix_secs(agents().clock());
                box.append(Json{{"kind", "failed"}, {"source", session::to_json(source())}, {"request", request},
                                {"reason", "app_update"}, {"attempt", std::string{one.notice_attempt}}},
                           now);
                box.entries.back().next_at = now + 300;
                box.saved();
            });
            ASSERT_TRUE(queue([](refresh_store::Store& store) {
                return store.commit([](refresh_store::Data& data) { data.inputs.clear(); }).has_value();
            }));
            seed(Standing::queued);
            restart();
            const auto before = sent(failed_path).size() + sent(reply_path).size();
            run(reply(*app_, "s-1", said));
            EXPECT_EQ(sent(failed_path).size() + sent(reply_path).size(), before + one.posted);
        }
    }
}

// A draining session parked the ask with the supervisor, and its session
// ended: the platform's offer of the request again finds it held, and the
// parked copy gives the request its one answer when it is refused.
TEST_F(Gate, AParkedCopyIsTheRequestsAnswerAndAnOfferMeetsItHeld) {
    // The supervisor answers through the gate; nothing else of it acts here.
    static rt::ManualClock clock;
    app_->manage<supervisor::SupervisorState>(supervisor::Supervisor::initial(false, 2), &clock);
    app_->state<supervisor::SupervisorState>().actions = supervisor::Actions{
        .deliver = deliver,
        .fail = failed,
        .fail_admission = failed_admission,
        .suppress_recovery = [](framework::App&, std::optional<std::uint64_t>, const supervisor::StopReason&) {},
        .kick_refresh = [](framework::App&) {},
        .cancel_refresh = [](framework::App&, std::uint64_t) {},
        .pending_refresh_agents = [](framework::App&) { return std::set<std::uint64_t>{}; },
        .runner_parks = [](framework::App&) { return std::optional<std::vector<resources::runner::ParkSnapshot>>{}; },
        .clear_park = [](framework::App&, const std::string&, std::uint64_t) { return false; },
        .disk_held = [](framework::App&) { return false; },
        .readiness_reason = [](const engines::EngineReadiness&, std::string_view) {
            return std::optional<supervisor::Reason>{};
        },
    };
    // A parked copy dropped unanswered, as a sign-out drops them all, holds
    // its request no more: pruning may take the record of its answer.
    refresh_store::Input asked;
    asked.origin = *ask().origin();
    const auto held = [&] {
        return queue([&](refresh_store::Store& store) { return store.holds_request(asked); });
    };
    supervisor::park(*app_, 1, ask());
    ASSERT_TRUE(held());
    supervisor::on_sign_out(*app_);
    EXPECT_FALSE(supervisor::holds_parked(*app_, ask()));
    EXPECT_FALSE(held());
    supervisor::on_sign_in(*app_);

    supervisor::park(*app_, 1, ask());
    ASSERT_TRUE(supervisor::holds_parked(*app_, ask()));
    answer_by(Path::offered, Standing::unknown);
    answer_by(Path::parked, Standing::unknown);
    EXPECT_TRUE(sent(failed_path).empty());
    const auto parked = supervisor::drain_parked(*app_);
    ASSERT_EQ(parked.size(), 1u);
    run(failed(*app_, parked.front(), "app_update", Ends::nothing));
    answer_by(Path::offered, Standing::unknown);
    EXPECT_EQ(reasons(), std::vector<std::string>{"app_update"});
}

// The queue's file and the outbox's on a disk that can fill.
class FullDiskGate : public Gate {
protected:
    durable::FileOps& queue_ops() override { return disk_; }
    durable::FileOps& outbox_ops() override { return disk_; }

    support::FullDisk disk_;
};

// On a full disk neither file saves anything. A notice goes at once where
// nothing the program saved answers the request again; a reply waits, and
// so does a notice that ends an input the queue's file holds open, since a
// stop would leave that input to answer again. So does a notice beside a
// record of an earlier attempt of its request that owes an answer: a stop
// would leave that answer to be posted and refused with 409, with nothing to
// show the platform offered the request again. Once the disk has room, the
// flush posts what waited, and each request has its one answer.
TEST_F(FullDiskGate, AnAnswerTheOutboxCannotSaveIsPostedAtOnceOnlyWhereNothingSavedAnswersAgain) {
    struct Case {
        std::string_view name;
        Path path;
        Standing standing;
        std::size_t at_once;
        // A record of the request's earlier attempt "a0".
        Standing earlier = Standing::unknown;
    };
    const Case cases[] = {
        {"a refusal beside an earlier attempt's reply awaiting its post", Path::offered, Standing::unknown, 0,
         Standing::awaiting_reply},
        {"a parked ask's refusal beside an earlier attempt's queued input", Path::parked, Standing::unknown, 0,
         Standing::queued},
        {"a refusal beside an earlier attempt's told refusal", Path::offered, Standing::unknown, 1,
         Standing::refused_told},
        {"a parked ask's refusal of a request the queue does not hold", Path::parked, Standing::unknown, 1},
        {"an admission block's refusal", Path::admission, Standing::unknown, 1},
        {"an offer of a request refused before", Path::offered, Standing::refused_owed, 1},
        {"an offer of a request its update exit returned", Path::offered, Standing::returned, 1},
        {"the restart's notice of a queued input", Path::restart, Standing::queued, 0},
        {"the update exit's notice of a queued input", Path::update, Standing::queued, 0},
        {"a turn's reply", Path::reply, Standing::dispatched, 0},
        {"an offer of a request whose reply is owed", Path::offered, Standing::awaiting_reply, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        app_.reset();
        std::filesystem::remove_all(data_.path() / "agents");
        disk_.full = false;
        SetUp();
        seed(c.standing);
        if (auto earlier = input_in(c.earlier, source())) {
            std::get<session::TurnOrigin::Request>(earlier->origin.kind).attempt = "a0";
            earlier->id = *refresh_store::input_id(earlier->origin);
            ASSERT_TRUE(queue([&](refresh_store::Store& store) {
                return store.commit([&](refresh_store::Data& data) { data.inputs.push_back(*earlier); }).has_value();
            }));
        }
        // The platform keeps what the earlier cases were sent.
        const auto posted = [&, before = sent(failed_path).size() + sent(reply_path).size()] {
            return sent(failed_path).size() + sent(reply_path).size() - before;
        };
        disk_.full = true;
        answer_by(c.path, c.standing);
        EXPECT_EQ(posted(), c.at_once);
        disk_.full = false;
        run(flush(*app_));
        run(flush(*app_));
        EXPECT_EQ(posted(), 1u);
    }
}

// A quota block's notice that never reached the platform goes again with
// the retry time the block gave, kept in the queue's record across a
// restart: queued again by the start, and posted by its flush.
TEST_F(Gate, ARepeatedQuotaNoticeKeepsItsRetryTime) {
    platform_.reply("POST", std::string{failed_path}, 503, "{}");
    run(failed_admission(*app_, ask(),
                         usage::AvailabilityBlock{.reason = usage::AdmissionReason::quota, .retry_at = 99,
                                                  .detail = "d", .blocking_windows = {}},
                         Ends::nothing));
    // The notice's entry is lost with the outbox (unposted for a day).
    inbox_state().outbox.with([](outbox::Outbox& box) {
        box.entries.clear();
        box.saved();
    });
    restart();
    answer_by(Path::offered, Standing::refused_owed);
    run(flush(*app_));
    const auto notices = sent(failed_path);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].body, notices[1].body);
    EXPECT_EQ(notices[1].body,
              R"({"machine_uid":"m-1","request":5,"reason":"quota","attempt":"a1","retry_at":99,"ownership_epoch":3})");
}

// A request offered without an attempt, cancelled while its turn's
// acknowledgement was on its way: its next offer is told the cancel's
// notice, which the platform refuses (503) for the notice's whole day; then
// the stopped turn's failed reply is saved and reported. The notice stays
// the request's one answer: the reply is held back, the outbox keeps the
// notice past its day while the queue owes it, and after a restart it
// reaches the platform.
class ClockedGate : public Gate {
protected:
    ClockedGate() { agents_clock_ = &clock_; }
    rt::ManualClock clock_;
};

TEST_F(ClockedGate, ACancelledRequestsNoticeOutlivesItsStoppedTurnsReplyAndARestart) {
    const session::TurnOrigin bare{.kind = session::TurnOrigin::Request{
                                       .request = request, .attempt = std::nullopt, .action = std::nullopt,
                                       .recovery = std::nullopt}};
    Input in;
    in.id = *refresh_store::input_id(bare);
    in.sid = "s-1";
    in.custody_sid = "s-1";
    in.source = source();
    in.origin = bare;
    in.state = InputState::cancelled;
    in.digest = refresh_store::fingerprint({}, bare);
    ASSERT_TRUE(queue([&](refresh_store::Store& store) {
        return store.commit([&](refresh_store::Data& data) { data.inputs.push_back(in); }).has_value();
    }));
    std::atomic<bool> refusing = true;
    platform_.respond("POST", std::string{failed_path}, [&refusing](const support::RecordedRequest&) {
        if (refusing) return support::FakeReply{.status = 503, .body = "{}"};
        return support::FakeReply{.status = 200, .body = envelope(nullptr)};
    });
    auto offered = ask();
    offered.attempt.reset();
    run(deliver(*app_, offered, auth().context().value()));
    ASSERT_EQ(sent(failed_path).size(), 1u);

    const auto stopped = reply_for(Standing::cancelled);
    ASSERT_TRUE(queue([&](refresh_store::Store& store) {
        return store.result(source(), "s-1", bare, stopped, true).has_value();
    }));
    run(reply(*app_, "s-1", stopped));
    // The notice's day ends with every post of it refused.
    clock_.advance(std::chrono::hours(25));
    run(flush(*app_));
    run(flush(*app_));
    refusing = false;
    const auto before = sent(failed_path).size();
    restart();
    // Past the last refused post's back-off.
    clock_.advance(std::chrono::hours(1));
    run(flush(*app_));
    run(flush(*app_));

    const auto notices = sent(failed_path);
    ASSERT_EQ(notices.size(), before + 1);
    EXPECT_EQ(notices.back().body, notices.front().body);
    EXPECT_EQ(Json::parse(notices.back().body).value("reason", ""), ended_before_start);
    EXPECT_TRUE(sent(reply_path).empty());
}

// The fallback of a steer for a request its live session holds queued: the
// gate answers the offer with nothing (its own turn answers it), and the
// session's steering hold is released all the same.
TEST_F(Gate, ASteersFallbackReleasesItsHoldWhenTheGateAnswersTheOffer) {
    seed(Standing::queued);
    session::SessionSummary summary;
    summary.sid = "s-1";
    summary.engine = "claude";
    summary.state = session::State::waiting;
    summary.agent_provenance = source();
    const auto live = support::live_session(summary);
    ASSERT_TRUE(live->quarantine_steering(request, 9));
    sessions().sessions.with([&](auto& map) { map["s-1"] = live; });
    auto offered = ask();
    offered.steer_fallback = 9;
    run(deliver(*app_, offered, auth().context().value()));
    EXPECT_TRUE(live->inner.with([](const session::Inner& in) { return in.steering_holds.empty(); }));
    EXPECT_TRUE(sent(failed_path).empty());
    sessions().sessions.with([](auto& map) { map.clear(); });
}

class OwedReply : public Gate {
protected:
    [[nodiscard]] std::uint64_t now() { return session::unix_secs(agents().clock()); }
    // The queue awaits the reply's post; the outbox holds it as `entry`.
    void owe(session::ReplyFact reply, std::optional<outbox::Entry> entry) {
        ASSERT_TRUE(queue([&](refresh_store::Store& store) {
            return store.commit([&](refresh_store::Data& data) {
                auto in = *input_in(Standing::awaiting_reply, source());
                in.reply = reply;
                data.inputs.push_back(std::move(in));
            }).has_value();
        }));
        if (!entry) return;
        inbox_state().outbox.with([&](outbox::Outbox& box) {
            entry->id = box.next_id++;
            box.entries.push_back(*entry);
            box.saved();
        });
    }
    [[nodiscard]] Standing standing() {
        const auto asked_by = source();
        return queue([&](const refresh_store::Store& store) { return store.held(asked_by, origin()).standing; });
    }
    [[nodiscard]] std::size_t entries() {
        return inbox_state().outbox.with([](const outbox::Outbox& box) { return box.entries.size(); });
    }
};

// The platform accepted the reply a day ago and the queue's record of it was
// never tried in this run: the record is tried before the entry may expire,
// also while posts are held back, and nothing is posted.
TEST_F(OwedReply, AnAcceptedReplysRecordIsTriedBeforeItMayExpire) {
    for (const bool throttled : {false, true}) {
        SCOPED_TRACE(throttled ? "throttled" : "posting");
        TearDown();
        app_.reset();
        std::filesystem::remove_all(data_.path() / "agents");
        SetUp();
        auto item = refresh_store::reply_item("s-1", source(), reply_fact());
        const auto old = now() - outbox::expiry_secs - 60;
        owe(reply_fact(), outbox::Entry{.id = 0, .item = item, .attempts = 3, .queued_at = old,
                                        .next_at = now() + 300, .answered = true});
        if (throttled) static_cast<void>(app_->state<machine::MachineState>().note_status(429, {{"Retry-After", "60"}}));
        run(flush(*app_));
        EXPECT_EQ(standing(), Standing::completed);
        EXPECT_EQ(entries(), 0u);
        restart();
        run(flush(*app_));
        EXPECT_TRUE(sent(reply_path).empty());
    }
}

// An earlier build left the reply scrubbed in the outbox and in clear in the
// queue: the refill at start-up knows it as the same reply.
TEST_F(OwedReply, TheRefillKnowsAReplyByWhatItAnswers) {
    auto raw = reply_fact();
    raw.text = "the key is hunter2";
    auto scrubbed = reply_fact();
    scrubbed.text = "the key is [secret hidden]";
    owe(raw, outbox::Entry{.id = 0, .item = refresh_store::reply_item("s-1", source(), scrubbed), .attempts = 0,
                           .queued_at = now(), .next_at = now()});
    restart();
    ASSERT_EQ(entries(), 1u);
    run(flush(*app_));
    const auto posted = sent(reply_path);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(Json::parse(posted[0].body).value("text", ""), "the key is [secret hidden]");
    EXPECT_EQ(standing(), Standing::completed);
}

// A reply held back behind a notice of its request the outbox kept from an
// earlier run, whose queue lost the refusal: the notice is the request's
// answer. Start-up puts the reply back neither beside the notice nor, once
// the platform took the notice or refused it for good, at a later start;
// the notice's end settles the record.
TEST_F(OwedReply, AReplyHeldBehindItsRequestsNoticeIsNeverPosted) {
    for (const int status : {200, 410}) {
        SCOPED_TRACE(status);
        TearDown();
        app_.reset();
        std::filesystem::remove_all(data_.path() / "agents");
        SetUp();
        platform_.reply("POST", std::string{failed_path}, status, status == 200 ? envelope(nullptr) : "{}");
        const auto before = sent(failed_path).size();
        const auto replies_before = sent(reply_path).size();
        const auto notice = refresh_store::notice_item(source(), request, "app_update", "a1", std::nullopt);
        owe(reply_fact(), outbox::Entry{.id = 0, .item = notice, .attempts = 0, .queued_at = now(), .next_at = now()});
        restart();
        EXPECT_EQ(entries(), 1u);
        run(reply(*app_, "s-1", reply_fact()));
        run(flush(*app_));
        restart();
        run(flush(*app_));

        EXPECT_EQ(sent(failed_path).size() - before, 1u);
        EXPECT_EQ(sent(reply_path).size() - replies_before, 0u);
        EXPECT_EQ(standing(), Standing::refused_told);
        EXPECT_EQ(entries(), 0u);
    }
}

// An answer the queue still owes (a reply it awaits the post of, a notice
// the next offer would send) is not given up by the outbox after a day of
// failed posts: it is tried on, no "reply_dropped" says otherwise, and its
// post once the platform takes it settles the queue.
TEST_F(OwedReply, AnAnswerTheQueueStillOwesDoesNotExpireAndIsTriedOn) {
    struct Case {
        const char* name;
        Standing owed;
        std::string_view path;
        Standing after;
    };
    const Case cases[] = {
        {"a reply", Standing::awaiting_reply, reply_path, Standing::completed},
        {"a notice", Standing::refused_owed, failed_path, Standing::refused_told},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(one.name);
        TearDown();
        app_.reset();
        std::filesystem::remove_all(data_.path() / "agents");
        SetUp();
        platform_.set_default_reply(support::FakeReply{.status = 503, .body = "{}"});
        auto item = one.owed == Standing::awaiting_reply
                        ? refresh_store::reply_item("s-1", source(), reply_fact())
                        : Json{{"kind", "failed"}, {"source", session::to_json(source())}, {"request", request},
                               {"reason", "no live session for this ask"}, {"attempt", "a1"}};
        ASSERT_TRUE(queue([&](refresh_store::Store& store) {
            return store.commit([&](refresh_store::Data& data) { data.inputs.push_back(*input_in(one.owed, source())); })
                .has_value();
        }));
        // Queued a day and two minutes ago, and tried since then in this run.
        const auto old = now() - outbox::expiry_secs - 120;
        inbox_state().outbox.with([&](outbox::Outbox& box) {
            box.entries.push_back(outbox::Entry{.id = box.next_id++, .item = item, .attempts = 9, .queued_at = old,
                                                .next_at = now(), .post_tried = true, .first_try = old,
                                                .last_try = now() - 30});
            box.saved();
        });
        run(flush(*app_));
        EXPECT_EQ(sent(one.path).size(), 1u);
        EXPECT_EQ(entries(), 1u);
        EXPECT_FALSE(std::filesystem::exists(journal::journal_path(data_.path(), "s-1")));
        platform_.set_default_reply(support::FakeReply{.status = 200, .body = envelope(nullptr)});
        inbox_state().outbox.with([&](outbox::Outbox& box) { box.entries.at(0).next_at = now(); });
        run(flush(*app_));
        EXPECT_EQ(sent(one.path).size(), 2u);
        EXPECT_EQ(entries(), 0u);
        EXPECT_EQ(standing(), one.after);
    }
}

}  // namespace
}  // namespace corvane::agents::inbox::gate_tests
