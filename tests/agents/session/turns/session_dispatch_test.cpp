// Taken inputs becoming turns on the scripted adapter: admission, the one
// commit, the prompt's prefixes, and every way an input fails to become a
// turn (the acknowledgements are in session_acknowledgement_test.cpp).

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/workload/policy.h"
#include "agents/commands/launch/model_selection/model_selection.h"
#include "agents/session/object/object.h"
#include "agents/session/turns/session_dispatch_fixture.h"
#include "agents/signin/local_secrets/scrubbed.h"
#include "support/core.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

using usage::AdmissionReason;
using usage::AvailabilityBlock;

// The default detail "d" turns up verbatim in the expected deferral and block payloads below. A
// warning carries a sentence of the session's own instead, such as "this computer is busy".
AvailabilityBlock block(AdmissionReason reason, std::string detail = "d") {
    return AvailabilityBlock{.reason = reason, .detail = std::move(detail)};
}

TEST_F(TurnDispatch, PageInputsBecomeTurnsInOrder) {
    // The first turn runs a while, so the second input arrives while it is busy.
    start({{"prompts", {{{"steps", {{{"wait", {{"ms", 300}}}}}}}}}});
    ASSERT_TRUE(Session::prompt_from(session, text("one"), owner_input("u-1")));
    // The second input is given once the first prompt has reached the adapter. Without this wait
    // it could arrive before the turn is running, and its journal line might not say queued.
    ASSERT_TRUE(support::wait_until([&] { return prompts().size() == 1; }));
    ASSERT_TRUE(Session::prompt_from(session, text("two"), owner_input("u-2")));
    settle([&] { return prompts().size() == 2; });

    EXPECT_EQ(prompts()[0].dump(), text("one").dump());
    EXPECT_EQ(prompts()[1].dump(), text("two").dump());
    const auto prompt_lines = lines("prompt");
    ASSERT_EQ(prompt_lines.size(), 2u);
    // An owner input is journalled with a null origin, and "queued" tells whether a turn was
    // already running when it arrived: false for "one", true for "two".
    EXPECT_EQ(prompt_lines[0].payload.dump(), R"({"blocks":[{"type":"text","text":"one"}],"queued":false,"origin":null})");
    EXPECT_EQ(prompt_lines[1].payload.at("queued"), true);
    const auto admitted = lines("admitted_prompt");
    ASSERT_EQ(admitted.size(), 2u);
    EXPECT_EQ(admitted[0].payload.dump(), R"({"blocks":[{"type":"text","text":"one"}]})");
    // Numbered in the session's own journal order.
    EXPECT_GT(admitted[0].seq, prompt_lines[0].seq);
    EXPECT_EQ(sink->receipts().size(), 2u);
    EXPECT_EQ(sink->receipts()[0].word, "dispatched");
    session->inner.with([](const Inner& in) {
        EXPECT_EQ(in.turn_no, 2u);
        // The receipt's value is not pinned. The check only rules out the largest 64-bit value, so
        // a committed turn must have stored something else there.
        EXPECT_NE(in.prompt_receipt, std::numeric_limits<std::uint64_t>::max());
        EXPECT_TRUE(in.queue.empty());
    });
}

// The same admission answer has different results by origin. A busy computer lets an owner input
// through with a warning but defers a request, and a signed-out account warns the owner but blocks
// a request.
TEST_F(TurnDispatch, AdmissionAnswersWarnDeferOrBlock) {
    enum class Outcome { sent, deferred, blocked };
    struct Case {
        std::string name;
        TurnOrigin origin;
        AdmissionReason reason;
        Outcome outcome;
        std::string warning;  // the admission_warning line, when one is written
    };
    const Case cases[] = {
        {"owner, busy computer", owner_input("u"), AdmissionReason::resources, Outcome::sent,
         R"({"detail":"this computer is busy"})"},
        {"owner, signed out", owner_input("u"), AdmissionReason::signed_out, Outcome::sent,
         R"({"detail":"this account is signed out"})"},
        {"owner, unreachable", owner_input("u"), AdmissionReason::unreachable, Outcome::deferred, ""},
        {"owner, quota", owner_input("u"), AdmissionReason::quota, Outcome::blocked, ""},
        {"request, busy computer", request(7), AdmissionReason::resources, Outcome::deferred, ""},
        {"request, signed out", request(7), AdmissionReason::signed_out, Outcome::blocked, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // One answer is scripted per case and it meets the first input offered. In the sent cases
        // "later" must go out too, although it is a request and a resources answer would have
        // deferred it, so an empty script has to admit.
        sink->script([&](RecordingSink::Script& s) { s.admit.push_back(block(c.reason)); });
        // Pushed straight into the queue rather than through prompt_from, so nothing starts for it
        // and it is still waiting when "now" is offered.
        session->inner.with([](Inner& in) { in.queue.push_back(QueuedInput{.content = text("later"), .origin = request(9)}); });
        // A queued input behind an idle session: the offer starts at once.
        ASSERT_TRUE(Session::prompt_from(session, text("now"), c.origin));
        // A blocked session goes idle before it hands its inputs to the sink:
        // that hand-off is its last step.
        if (c.outcome == Outcome::sent)
            settle([&] { return prompts().size() == 2; });
        else if (c.outcome == Outcome::blocked)
            settle([&] { return !lines("admission_blocked").empty() && !sink->blocked_inputs().empty(); });
        else  // the deferral's journal line and the queue's return follow its notice
            settle([&] {
                // Three separate effects are awaited because they do not appear together: the
                // notice, the by-cause line written for a request alone, and the input's return,
                // which brings the queue to two.
                return !lines("admission_deferred").empty() &&
                       lines("turn_deferred").size() == (c.origin.request() ? 1u : 0u) && queued().size() == 2;
            });

        const auto warnings = lines("admission_warning");
        // A missing warning is read as the empty string, so this one comparison also proves that
        // the deferred and blocked cases write no warning.
        EXPECT_EQ(warnings.empty() ? std::string{} : warnings[0].payload.dump(), c.warning);
        if (c.outcome == Outcome::sent) {
            EXPECT_EQ(prompts()[0].dump(), text("now").dump());
        }
        if (c.outcome == Outcome::deferred) {
            EXPECT_TRUE(prompts().empty());
            EXPECT_EQ(lines("admission_deferred")[0].payload.dump(), R"({"detail":"d","attempt":1,"retry_in":2})");
            // Only a request's deferral is journalled by cause.
            EXPECT_EQ(lines("turn_deferred").size(), c.origin.request() ? 1u : 0u);
            // "now" stands ahead of "later" although "later" was queued first: a deferred input
            // returns to the front and keeps its turn.
            EXPECT_EQ(queued(), (std::vector<std::string>{text("now").dump(), text("later").dump()}));
        }
        if (c.outcome == Outcome::blocked) {
            EXPECT_TRUE(prompts().empty());
            // The owner's blocked case is quota and the request's is signed_out, so the origin is
            // enough to choose the expected reason.
            EXPECT_EQ(lines("admission_blocked")[0].payload.dump(),
                      std::string{R"({"reason":")"} + (c.origin.request() ? "signed_out" : "quota") +
                          R"(","retry_at":null,"detail":"d","blocking_windows":[]})");
            // Both inputs leave in a single hand-off, the blocked one first and the queued one
            // after it. The queue ends up empty and the session is draining, so neither input may
            // also be kept here.
            const auto handed = sink->blocked_inputs();
            ASSERT_EQ(handed.size(), 1u);
            ASSERT_EQ(handed[0].size(), 2u);
            EXPECT_EQ(handed[0][0].origin, c.origin);
            EXPECT_EQ(handed[0][1].origin, request(9));
            EXPECT_TRUE(queued().empty());
            EXPECT_TRUE(session->is_draining());
        }
    }
}

TEST_F(TurnDispatch, AdmissionDeferralsBackOffThenGiveUpAfterTenMinutes) {
    start();
    // Ten answers are more than the eight attempts made below (the first, six timed retries and
    // the last), so the script cannot run out and admit the request halfway.
    sink->script([](RecordingSink::Script& s) {
        for (int i = 0; i < 10; ++i) s.admit.push_back(block(AdmissionReason::unreachable, "no route"));
    });
    // Read before the input is given. The test moves this clock by hand, so the same instant must
    // later be found in admission_deferred_since.
    const auto first = clock->monotonic_now();
    ASSERT_TRUE(Session::prompt_from(session, text("r7"), request(7)));
    const auto deferrals = [&] { return lines("admission_deferred").size(); };
    settle([&] { return deferrals() == 1; });

    // Not before the back-off has passed.
    clock->advance(1s);
    // One second is short of the two-second wait, so this call must leave the deferral count at
    // one.
    Session::retry_paced(session, true);
    settle();
    EXPECT_EQ(deferrals(), 1u);

    // Attempts at 2, 7, 22, 52, 112 and 599 s after the first.
    for (const auto at : {2s, 7s, 22s, 52s, 112s, 599s}) {
        // The offsets count from the first attempt, not from the previous one, so the step is the
        // difference to the present time: 1 s in the first pass (from 1 s to 2 s), then 5 s to
        // reach 7 s.
        clock->advance(first + at - clock->monotonic_now());
        // Taken before retry_paced, which may journal the next deferral before the condition is
        // first checked.
        const auto before = deferrals();
        Session::retry_paced(session, true);
        settle([&] { return deferrals() == before + 1; });
    }
    std::vector<std::string> waits;
    for (const auto& line : lines("admission_deferred"))
        waits.push_back(line.payload.at("attempt").dump() + "/" + line.payload.at("retry_in").dump());
    // Written as attempt/wait. The waits grow from 2 to 60 s and stay there, and their sums give
    // the instants above: 2, 2+5=7, 7+15=22, 22+30=52, 52+60=112. The attempt at 599 s is later
    // than it need be, to land just inside ten minutes.
    EXPECT_EQ(waits, (std::vector<std::string>{"1/2", "2/5", "3/15", "4/30", "5/60", "6/60", "7/60"}));
    // The same cause is journalled once.
    EXPECT_EQ(lines("turn_deferred").size(), 1u);
    // Retries keep the instant of the first deferral. If a retry renewed it, the ten minutes would
    // never run out.
    EXPECT_EQ(session->inner.with([](const Inner& in) { return in.admission_deferred_since; }), first);
    EXPECT_TRUE(sink->given_up().empty());

    // The clock goes from 599 to 659 s, which ends the seventh wait and passes the 600 s limit, so
    // this attempt gives up instead of deferring an eighth time.
    clock->advance(60s);
    Session::retry_paced(session, true);
    settle([&] { return !lines("turn_refused").empty(); });
    const std::string reason = "Corvane could not be reached for 10 minutes: no route";
    EXPECT_EQ(lines("admission_deferral_abandoned")[0].payload.dump(), R"({"detail":"no route"})");
    ASSERT_EQ(sink->given_up().size(), 1u);
    EXPECT_EQ(sink->given_up()[0], std::pair(request(7), reason));
    EXPECT_EQ(lines("turn_refused")[0].payload.dump(), Json({{"request", 7}, {"reason", reason}}).dump());
    // Giving up clears the start instant, the retry instant and the count together, so a later
    // deferral begins again at attempt 1. The request leaves the queue as well.
    session->inner.with([&](const Inner& in) {
        EXPECT_EQ(in.detail, "Request was refused \u2014 " + reason);
        EXPECT_FALSE(in.admission_deferred_since);
        EXPECT_FALSE(in.admission_retry_at);
        EXPECT_EQ(in.admission_deferrals, 0u);
        EXPECT_TRUE(in.queue.empty());
    });
    EXPECT_TRUE(prompts().empty());
}

TEST_F(TurnDispatch, CancelDuringAdmissionStopsTheInput) {
    struct Case {
        std::string name;
        bool requested;  // the person's cancel; otherwise an interrupt of the request
    };
    for (const auto& c : {Case{"interrupt", false}, Case{"person's cancel", true}}) {
        SCOPED_TRACE(c.name);
        start();
        // The hook runs while admission is being asked, which places the cancel after the input
        // was taken and before its turn is committed.
        sink->script([&](RecordingSink::Script& s) {
            s.on_admit = [this, requested = c.requested] {
                session->inner.with([&](Inner& in) {
                    in.cancelling = true;
                    in.cancel_requested = requested;
                });
            };
        });
        ASSERT_TRUE(Session::prompt_from(session, text("r5"), request(5)));
        // The person's cancel is answered with a "cancelled" receipt, so that case waits for the
        // receipt first. An interrupt is awaited by its refusal line.
        settle([&] { return c.requested ? !sink->receipts().empty() : !lines("turn_refused").empty(); });
        EXPECT_TRUE(prompts().empty());
        if (c.requested) {
            EXPECT_EQ(sink->receipts()[0], (RecordingSink::Receipt{request(5), "cancelled"}));
        }
        // Either way the input is settled as refused before its turn.
        settle([&] { return !lines("turn_refused").empty(); });
        EXPECT_EQ(lines("turn_refused")[0].payload.at("reason"), "the request was cancelled before its turn started");
        // The cancel flag must be cleared, or it would carry over to the next input. The turn
        // number stays 0 because the input stopped before the commit.
        session->inner.with([](const Inner& in) {
            EXPECT_FALSE(in.cancelling);
            EXPECT_FALSE(in.admission_deferred_since);
            EXPECT_EQ(in.turn_no, 0u);
        });
    }
}

// Four blocks are expected in this order: the workload policy, the disk notice, the handed-over
// prefix and then the person's own text.
TEST_F(TurnDispatch, PrefixesGoInFrontOfThePromptInOrder) {
    start(Json::object(), [](SessionSetup& setup) {
        auto selection = model_selection::Selection::fixed("mapping", "m", std::nullopt);
        selection.workload = workload::Policy{.version = 1, .routine = {}, .deep = {}, .trigger = "proofs that need a stronger model.", .artifact = nullptr};
        setup.start_selection = std::move(selection);
    });
    sink->script([](RecordingSink::Script& s) { s.disk_notice = DiskNotice{.generation = 3, .text = "disk low"}; });
    session->inner.with([](Inner& in) { in.pending_prefix = "handed over"; });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), owner_input("u-1")));
    settle([&] { return prompts().size() == 1; });
    const auto sent = prompts()[0];
    ASSERT_EQ(sent.size(), 4u);
    // The policy text is matched at its start, its end and around the trigger, which shows that
    // the selection's trigger sentence is placed inside the fixed wording.
    const auto policy = sent[0].at("text").get<std::string>();
    EXPECT_TRUE(policy.starts_with("Corvane Model type policy: handle routine reading"));
    EXPECT_NE(policy.find("helper only for: proofs that need a stronger model. Give it one bounded question"),
              std::string::npos);
    EXPECT_TRUE(policy.ends_with("not permission to expand tool access or paid usage."));
    EXPECT_EQ(sent[1].at("text"), "disk low");
    EXPECT_EQ(sent[2].at("text"), "handed over");
    EXPECT_EQ(sent[3].at("text"), "go");
    EXPECT_EQ(lines("disk_notice")[0].payload.dump(), R"({"generation":3})");
    // The admitted line holds the blocks as they were sent, prefixes included, so the journal
    // shows what the engine really read.
    EXPECT_EQ(lines("admitted_prompt")[0].payload.at("blocks"), sent);

    // A notice already shown is not repeated; a selection that lost the
    // policy tells the engine it is suspended.
    session->inner.with([](Inner& in) { in.selection_override = model_selection::Selection::fixed("capacity", "n", std::nullopt); });
    ASSERT_TRUE(Session::prompt_from(session, text("again"), owner_input("u-2")));
    settle([&] { return prompts().size() == 2; });
    // The sink still offers disk notice generation 3, yet the second prompt has just the
    // suspension and the text: the notice was already shown and the handed-over prefix was used up
    // by the first turn.
    EXPECT_EQ(prompts()[1].dump(),
              Json::parse(R"([{"type":"text","text":"The earlier Corvane workload policy is suspended for capacity recovery. Use the currently selected model and do not call corvane_deep."},{"type":"text","text":"again"}])")
                  .dump());
    EXPECT_EQ(lines("disk_notice").size(), 1u);
    EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.pending_prefix; }));
}

// When the dispatch receipt cannot be written, the input must not reach the engine. The session
// stops being busy, holds its queue and asks for recovery, with the store's sentence as its
// detail.
TEST_F(TurnDispatch, FailedDispatchReceiptHoldsTheQueue) {
    start();
    sink->script([](RecordingSink::Script& s) {
        s.input_receipts.push_back(std::unexpected(ReceiptError{.sentence = "disk full"}));
    });
    ASSERT_TRUE(Session::prompt_from(session, text("a"), owner_input("u-1")));
    ASSERT_TRUE(support::wait_until([&] { return !lines("input_recovery_required").empty(); }));
    EXPECT_EQ(lines("input_recovery_required")[0].payload.dump(), R"({"reason":"disk full"})");
    session->inner.with([](const Inner& in) {
        EXPECT_TRUE(in.queue_hold);
        EXPECT_TRUE(in.recovery_required);
        EXPECT_FALSE(in.busy);
        EXPECT_EQ(in.detail, "disk full");
    });
    // Held: a later input is queued and nothing is sent.
    ASSERT_TRUE(Session::prompt_from(session, text("b"), owner_input("u-2")));
    // Just "b" is queued. The input whose receipt failed is not put back, so lifting the hold
    // would not send it from here.
    EXPECT_EQ(queued(), (std::vector<std::string>{text("b").dump()}));
    EXPECT_TRUE(prompts().empty());
    EXPECT_TRUE(lines("admitted_prompt").empty());
}

TEST_F(TurnDispatch, InputCancelledInTheStoreIsRefused) {
    start();
    const std::string cancelled = "This saved input was cancelled before dispatch.";
    // The error's kind makes the difference from the failed receipt above: this input is refused
    // for good, and the queue is not held because the store itself answered.
    const ReceiptError refused{.kind = ReceiptError::Kind::cancelled_before_dispatch, .sentence = cancelled};
    sink->script([&](RecordingSink::Script& s) { s.input_receipts.push_back(std::unexpected(refused)); });
    ASSERT_TRUE(Session::prompt_from(session, text("r3"), request(3)));
    settle([&] { return !lines("turn_refused").empty(); });
    EXPECT_EQ(lines("turn_refused")[0].payload.dump(), Json({{"request", 3}, {"reason", cancelled}}).dump());
    EXPECT_TRUE(prompts().empty());
    EXPECT_FALSE(session->inner.with([](const Inner& in) { return in.queue_hold; }));
}

TEST_F(TurnDispatch, NoConnectionAtTheStartLeavesNothingTaken) {
    start(Json::object(), lane);
    confirm_lane();
    // The connection is dropped from the state directly, so run_taken meets a session that looks
    // startable until it reaches for the connection.
    session->inner.with([](Inner& in) { in.acp.reset(); });
    for (const auto& origin : {request(4), owner_input("u-4")}) {
        SCOPED_TRACE(to_json(origin).dump());
        run_taken(text("x"), origin);
        session->inner.with([](const Inner& in) {
            EXPECT_FALSE(in.busy);
            EXPECT_FALSE(in.dispatching);
            // value_or lets both an absent origin and a default one pass. What matters is that the
            // origin of the failed input does not stay behind.
            EXPECT_EQ(in.turn_origin.value_or(TurnOrigin{}), TurnOrigin{});
        });
    }
    // Counted after both origins have run: the request got the one reply and the owner input the
    // one completion, so neither is answered through the other's channel.
    ASSERT_EQ(sink->replies().size(), 1u);
    EXPECT_EQ(to_json(sink->replies()[0]).dump(), R"({"request":4,"text":"","stop_reason":"failed"})");
    // The lane waits for every input's answer.
    ASSERT_EQ(sink->owner_completions().size(), 1u);
    EXPECT_EQ(sink->owner_completions()[0],
              (OwnerCompletion{.outcome = OwnerCompletion::Outcome::not_dispatched, .text = local_secrets::scrubbed("session is not running"), .response = std::nullopt, .completed = false}));
}

TEST_F(TurnDispatch, HeldOrDisabledWorkGoesBackToTheFront) {
    struct Case {
        std::string name;
        std::function<void(Inner&)> state;
        std::function<void(RecordingSink::Script&)> script;
    };
    // Two hooks describe a case: one edits the session's state, the other the sink's script. The
    // paced case keys its instant by 6, the request run below, and sets it 30 s ahead of the
    // hand-moved clock.
    const Case cases[] = {
        {"queue held", [](Inner& in) { in.queue_hold = true; }, [](auto&) {}},
        {"draining", [](Inner& in) { in.draining = true; }, [](auto&) {}},
        {"work not enabled yet", [](Inner&) {}, [](auto& s) { s.work_enabled = false; }},
        {"paced request", [this](Inner& in) { in.retry_not_before[6] = clock->monotonic_now() + 30s; }, [](auto&) {}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one session, so its state is rebuilt for each. Only the engine's session
        // id and connection are carried over; otherwise a flag such as draining would leak into
        // the next case and hide what that case tests.
        session->inner.with([&](Inner& in) {
            Inner fresh;
            fresh.state = State::waiting;
            fresh.acp_session_id = in.acp_session_id;
            fresh.acp = in.acp;
            in = std::move(fresh);
            in.queue.push_back(QueuedInput{.content = text("behind"), .origin = owner_input("b")});
            c.state(in);
        });
        sink->script([&](RecordingSink::Script& s) {
            // Reset for the same reason: work_enabled set to false by one case would otherwise
            // hold back the next one too.
            s = RecordingSink::Script{};
            c.script(s);
        });
        sink->clear();
        run_taken(text("r6"), request(6));
        EXPECT_TRUE(idle());
        // The taken input goes in front of "behind", so holding work back does not change the
        // order.
        EXPECT_EQ(queued(), (std::vector<std::string>{text("r6").dump(), text("behind").dump()}));
        EXPECT_TRUE(sink->lines().empty());
        const auto ops = sink->ops();
        // Admission is never asked. These conditions are settled earlier, and the empty journal
        // shows that the input went back without a trace.
        EXPECT_EQ(std::count(ops.begin(), ops.end(), "admit"), 0);
    }
}

TEST_F(TurnDispatch, ChangedOptionsRefuseTheTurn) {
    const std::string plain = "The engine\u2019s permission mode changed. Restart the agent before sending more work.";
    const std::string laned =
        "The engine\u2019s configured model, effort or permission mode changed. Restart the agent before sending more "
        "work.";
    // size() counts bytes, and the curly apostrophe takes three in UTF-8, so the 81 visible
    // characters of the first sentence give 83.
    EXPECT_EQ(plain.size(), 83u);
    EXPECT_EQ(laned.size(), 111u);
    // Both passes set the session up for a lane, but one alone confirms it. The wording therefore
    // has to follow the confirmed lane, not the setup.
    for (const bool in_lane : {false, true}) {
        SCOPED_TRACE(in_lane ? "lane" : "no lane");
        start(Json::object(), lane);
        if (in_lane) confirm_lane();
        // The permission applied was "default" while the engine now reports "plan" for the same
        // option id. This mismatch is what refuses the turn.
        session->inner.with([](Inner& in) {
            in.applied_permission = permission_preference::AppliedPermission{.option = std::pair{"mode", "default"}};
            in.config_options = Json::parse(R"([{"id":"mode","currentValue":"plan"}])");
        });
        ASSERT_TRUE(Session::prompt_from(session, text("r8"), request(8)));
        settle([&] { return !lines("turn_refused").empty(); });
        EXPECT_EQ(lines("turn_refused")[0].payload.at("reason"), in_lane ? laned : plain);
        EXPECT_TRUE(prompts().empty());
    }
}

TEST_F(TurnDispatch, RefusedTurnHandsOverToTheQueueFront) {
    struct Case {
        std::string name;
        std::function<void(Inner&)> during_admission;  // applied while admission is asked
        bool quitting;
        bool next_starts;
    };
    const Case cases[] = {
        {"free", [](Inner&) {}, false, true},
        {"draining", [](Inner& in) { in.draining = true; }, false, false},
        {"queue held", [](Inner& in) { in.queue_hold = true; }, false, false},
        {"quitting", [](Inner&) {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        session->inner.with([](Inner& in) {
            // Indexing inserts an empty entry for request 5, and its presence alone reserves the
            // request for steering, which gets r5 refused below.
            in.steering_holds[5];
            // The front starts even though it yields and waits for its retry instant.
            in.yielding_requests.insert(1);
            in.queue.push_back(QueuedInput{.content = text("r1"), .origin = request(1)});
            in.queue.push_back(QueuedInput{.content = text("r2"), .origin = request(2)});
        });
        sink->script([&](RecordingSink::Script& s) {
            s.turns_held = c.quitting;
            // The state changes during admission, not before it. Set earlier, draining or a hold
            // would send r5 back to the queue, as in the test of held work, and there would be no
            // refusal to hand over from.
            s.on_admit = [this, &c] { session->inner.with(c.during_admission); };
        });
        run_taken(text("r5"), request(5));
        EXPECT_EQ(lines("turn_refused")[0].payload.at("reason"), "request is reserved for steering");
        if (!c.next_starts) {
            // The refusal still happens, but the session must rest with r1 and r2 both queued: a
            // refused turn may not start the next one past a drain, a hold or a quit.
            EXPECT_TRUE(idle());
            EXPECT_EQ(queued().size(), 2u);
            continue;
        }
        settle([&] { return prompts().size() == 2; });
        // Giving the session over to r1 is enough: r2 follows when that turn ends, with no further
        // call from the test.
        EXPECT_EQ(prompts()[0].dump(), text("r1").dump());
        EXPECT_EQ(prompts()[1].dump(), text("r2").dump());
    }
}

}  // namespace
}  // namespace corvane::agents::session::testing
