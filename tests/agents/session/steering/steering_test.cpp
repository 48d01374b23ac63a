// Steering's records and their JSON forms, the delivery filter, the
// session's holds, and the receipt queue into the durable outbox.

#include <expected>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/session/object/object.h"
#include "agents/session/steering/poll/poll.h"
#include "agents/session/steering/records.h"
#include "support/recording_sink.h"

namespace corvane::agents::steering {
namespace {

using Json = nlohmann::ordered_json;
using acp::SteeringOutcome;

// A delivery that passes every check. The tests change one field at a time, so a refusal can be
// put down to that field. Its ordered JSON type keeps keys as inserted, which the text comparisons
// below rely on.
Json delivery_json() {
    return Json{{"id", 60},          {"steer", 9},       {"sid", "s-1"},   {"ownership_epoch", 3},
                {"target_request", 50}, {"target_turn", 1}, {"prompt", "hurry"}};
}

// The written form has a fixed key order, and an attempt that is not set is left out rather than
// written as null. Reading the text back must give an equal record.
TEST(SteeringRecords, ReceiptsAndContextFactsAreWrittenInTheirOrder) {
    const Receipt receipt{.request = 5, .steer = 9, .claim = "c-1", .outcome = SteeringOutcome::uncertain,
                          .reason = "delivery_unconfirmed"};
    EXPECT_EQ(to_json(receipt).dump(),
              R"({"request":5,"steer":9,"claim":"c-1","outcome":"uncertain","reason":"delivery_unconfirmed"})");
    EXPECT_EQ(read_receipt(to_json(receipt)), receipt);
    EXPECT_EQ(to_json(ContextFact{.request = 5, .turn = 2, .attempt = std::nullopt}).dump(), R"({"request":5,"turn":2})");
    const ContextFact with{.request = 5, .turn = 2, .attempt = "a-1"};
    EXPECT_EQ(to_json(with).dump(), R"({"request":5,"turn":2,"attempt":"a-1"})");
    EXPECT_EQ(read_context(to_json(with)), with);
}

// Objects and arrays are both accepted, unknown keys are ignored, and a failed read reports one
// error with exact wording.
TEST(SteeringRecords, ReadersNameTheFirstBadField) {
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> read;  // the error, none when it reads
        std::optional<std::string> error;
    };
    // Turns a read of whatever record type into its error text. No value means the read succeeded,
    // so a case that expects nothing expects success.
    const auto error_of = [](const auto& read) -> std::optional<std::string> {
        if (read) return std::nullopt;
        return read.error().message;
    };
    auto without_prompt = delivery_json();
    without_prompt.erase("prompt");
    auto with_note = delivery_json();
    with_note["note"] = "ignored";
    auto negative = delivery_json();
    // The number is a valid JSON integer but lies outside the unsigned range, so the error names
    // the value and not its type.
    negative["steer"] = -1;
    // The array form follows the field order id, steer, sid, epoch, target request, target turn,
    // prompt. Seven elements read as a whole delivery, while two fail on the length. The callables
    // refer to the locals above and run while those are still alive.
    const Case cases[] = {
        {"a delivery without its prompt", [&] { return error_of(read_delivery(without_prompt)); }, "missing field `prompt`"},
        {"a delivery with an extra key", [&] { return error_of(read_delivery(with_note)); }, std::nullopt},
        {"a negative number", [&] { return error_of(read_delivery(negative)); }, "invalid value: integer `-1`, expected u64"},
        {"a delivery as an array", [&] { return error_of(read_delivery(Json::array({60, 9, "s-1", 3, 50, 1, "x"}))); },
         std::nullopt},
        {"a short array", [&] { return error_of(read_delivery(Json::array({60, 9}))); },
         "invalid length 2, expected struct Delivery with 7 elements"},
        {"a claim without claimed", [&] { return error_of(read_claim(Json{{"claim", "x"}})); }, "missing field `claimed`"},
        {"a claim array without its state", [&] { return error_of(read_claim(Json::array({true, "c"}))); }, std::nullopt},
        {"a receipt without its reason", [&] {
             return error_of(read_receipt(Json{{"request", 1}, {"steer", 2}, {"claim", "c"}, {"outcome", "injected"}}));
         }, "missing field `reason`"},
        {"a receipt with an unknown outcome", [&] {
             return error_of(read_receipt(
                 Json{{"request", 1}, {"steer", 2}, {"claim", "c"}, {"outcome", "sent"}, {"reason", "r"}}));
         }, "unknown variant `sent`, expected one of `injected`, `not_injected`, `uncertain`"},
        {"a context fact with a null attempt", [&] {
             // For an optional field, null reads the same as a missing key.
             return error_of(read_context(Json{{"request", 1}, {"turn", 2}, {"attempt", nullptr}}));
         }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read(), c.error);
    }
    // A null claim reads as no claim, and a missing state as the state of an empty word. So a
    // reply can say claimed without naming a claim, and callers have to check both.
    const auto claimed = read_claim(Json{{"claimed", true}, {"claim", nullptr}});
    ASSERT_TRUE(claimed);
    EXPECT_EQ(*claimed, (Claim{.claimed = true, .claim = std::nullopt, .state = claim_state_of("")}));
    // In the array form the unused claim still needs a null in its place, because the state is
    // found by position.
    EXPECT_EQ(read_claim(Json::array({false, nullptr, "queued"}))->state, ClaimState::queued);
}

// The array forms must lead to the same records and the same error words as the object forms,
// including which of several bad fields is reported.
TEST(SteeringRecords, ArrayFormsAreReadInFieldOrderWithTheSameWords) {
    using Outcome = std::expected<std::string, json::Error>;  // the record written back, or the error
    // Writing the record back to text lets one table compare records of different types, and shows
    // that both input forms end in the same object form.
    const auto receipt = [](const Json& value) -> Outcome {
        auto read = read_receipt(value);
        if (!read) return std::unexpected(read.error());
        return to_json(*read).dump();
    };
    const auto context = [](const Json& value) -> Outcome {
        auto read = read_context(value);
        if (!read) return std::unexpected(read.error());
        return to_json(*read).dump();
    };
    // Only the state's word is compared. A word steering has no use for, such as "running", must
    // come back unchanged instead of becoming an error.
    const auto claim_state = [](const Json& value) -> Outcome {
        auto read = read_claim(value);
        if (!read) return std::unexpected(read.error());
        return std::string{read->state.word(claim_state_words)};
    };
    const auto refused = [](std::string message) -> Outcome {
        return std::unexpected(json::Error{std::move(message)});
    };
    struct Case {
        const char* name;
        // Both values are worked out while the table is built, so the loop below only compares
        // them.
        Outcome read, expected;
    };
    // Fields are read from left to right and the first bad one ends the read: in [1, 2, "c", 7, 8]
    // both 7 and 8 are wrong, but the error names the 7. A context fact may stop after two
    // elements because its attempt is optional, yet four are too many. A claim's state may be
    // missing, but unlike the claim itself it may not be null.
    const Case cases[] = {
        {"a receipt as an array", receipt(Json::array({1, 2, "c", "injected", "r"})),
         R"({"request":1,"steer":2,"claim":"c","outcome":"injected","reason":"r"})"},
        {"a context fact as a short array", context(Json::array({1, 2})), R"({"request":1,"turn":2})"},
        {"a context fact with its attempt", context(Json::array({1, 2, "a"})),
         R"({"request":1,"turn":2,"attempt":"a"})"},
        {"a wrong type in its place", receipt(Json::array({1, "2", "c", "injected", "r"})),
         refused(R"(invalid type: string "2", expected u64)")},
        {"a bad outcome before the reason", receipt(Json::array({1, 2, "c", 7, 8})),
         refused("invalid value: integer `7`, expected variant index 0 <= i < 3 (`injected`, `not_injected`, "
                 "`uncertain`)")},
        {"a receipt without its outcome", receipt(Json{{"request", 1}, {"steer", 2}, {"claim", "c"}, {"reason", "r"}}),
         refused("missing field `outcome`")},
        {"a long array", context(Json::array({1, 2, "a", 4})),
         refused("invalid length 4, expected struct ContextFact with 3 elements")},
        {"neither object nor array", receipt(Json(1)), refused("invalid type: integer `1`, expected struct Receipt")},
        {"a claim object with its state", claim_state(Json{{"claimed", true}, {"state", "queued"}}), "queued"},
        {"a claim with a state steering leaves alone", claim_state(Json{{"claimed", false}, {"state", "running"}}),
         "running"},
        {"a claim with a null state", claim_state(Json{{"claimed", true}, {"state", nullptr}}),
         refused("invalid type: null, expected a string")},
        {"a claim array with a null state", claim_state(Json::array({true, "c", nullptr})),
         refused("invalid type: null, expected a string")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // On a mismatch the message shows what was read, either the record's text or the error.
        EXPECT_EQ(c.read, c.expected) << (c.read ? *c.read : c.read.error().message);
    }
}

// One bad delivery must not cost the others: it is dropped on its own, and the rest keep the order
// of the reply.
TEST(SteeringDeliveries, OnlyWellFormedDeliveriesPassInReplyOrder) {
    struct Case {
        const char* name;
        std::function<void(Json&)> spoil;
    };
    // Each entry breaks one rule. A sid may have at most 64 characters and no dot or space, and
    // the steer and turn numbers start at 1. Setting the id to 50 makes it equal to the target
    // request, so the delivery would steer itself.
    const Case dropped[] = {
        {"a sid of 65 characters", [](Json& d) { d["sid"] = std::string(65, 'a'); }},
        {"a sid with a dot", [](Json& d) { d["sid"] = "s.1"; }},
        {"a sid with a space", [](Json& d) { d["sid"] = "s 1"; }},
        {"an empty sid", [](Json& d) { d["sid"] = ""; }},
        {"an empty prompt", [](Json& d) { d["prompt"] = ""; }},
        {"its own target", [](Json& d) { d["id"] = 50; }},
        {"steer 0", [](Json& d) { d["steer"] = 0; }},
        {"turn 0", [](Json& d) { d["target_turn"] = 0; }},
        {"unreadable", [](Json& d) { d["id"] = "sixty"; }},
    };
    for (const auto& c : dropped) {
        SCOPED_TRACE(c.name);
        auto spoiled = delivery_json();
        c.spoil(spoiled);
        // The good delivery comes after the spoiled one, so it passes only if the filter goes on.
        // Its sid has exactly 64 characters, the longest allowed, next to the 65 refused above.
        auto second = delivery_json();
        second["id"] = 61;
        second["sid"] = std::string(64, 'z');
        const auto passed = deliveries(Json{{"deliverables", Json::array({spoiled, second})}});
        ASSERT_EQ(passed.size(), 1u);
        EXPECT_EQ(passed[0].id, 61u);
    }
    // Request 70 stands before 60 in the reply and must stay there; sorting by id would turn them
    // round.
    auto later = delivery_json();
    later["id"] = 70;
    const auto both = deliveries(Json{{"deliverables", Json::array({later, delivery_json()})}, {"other", 1}});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].id, 70u);
    // A single delivery in place of the list gives no deliveries, and so does a reply of null.
    // Neither is an error.
    EXPECT_TRUE(deliveries(Json{{"deliverables", delivery_json()}}).empty());
    EXPECT_TRUE(deliveries(Json(nullptr)).empty());
}

// ---- the session's holds

session::TurnOrigin request(std::uint64_t id) {
    // Builds the origin of an input that belongs to a platform request. Holds pick inputs by this
    // number.
    session::TurnOrigin::Request r;
    r.request = id;
    return session::TurnOrigin{r};
}
Json text(std::string_view words) { return Json::array({Json{{"type", "text"}, {"text", words}}}); }

// Follows a hold through its life: made, kept against a second steer, then ended either by
// settling it with an attempt or by releasing it. Both ways record the steer as settled.
TEST(SteeringHolds, AHeldRequestKeepsItsInputsAwayUntilTheSteerIsSettled) {
    auto made = support::make_session();
    auto& session = *made.session;
    // The queue is filled by hand with requests 60, 61 and 60, so the hold has to collect two
    // inputs that are not next to each other and leave the one between them.
    session.inner.with([](session::Inner& in) {
        in.state = session::State::waiting;
        in.queue_hold = true;
        in.queue.push_back({text("a"), request(60)});
        in.queue.push_back({text("b"), request(61)});
        in.queue.push_back({text("c"), request(60)});
    });
    ASSERT_TRUE(session.quarantine_steering(60, 9));
    // The second call succeeds because the request is already held, but steer 10 does not take the
    // hold over; the check below still finds steer 9.
    ASSERT_TRUE(session.quarantine_steering(60, 10)) << "still reserved";
    // Inputs "a" and "c" have moved into the hold in their old order, and only "b" is left in the
    // queue.
    session.inner.with([](const session::Inner& in) {
        ASSERT_EQ(in.queue.size(), 1u);
        const auto& hold = in.steering_holds.at(60);
        EXPECT_EQ(hold.steer, 9u) << "a hold keeps the steer that made it";
        ASSERT_EQ(hold.held.size(), 2u);
        EXPECT_EQ(hold.held[1].content, text("c"));
    });
    // New input for a held request is refused outright and not added to the hold, so the caller
    // learns that nothing was accepted.
    const auto again = session::Session::prompt_from(made.session, text("again"), request(60));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "request is reserved for steering");

    // The refused calls come first because a successful one ends the hold. Settling needs the
    // steer that made the hold and an attempt that is not empty.
    EXPECT_FALSE(session.reconcile_steering_fallback(60, 10, "a-1")) << "another steer";
    EXPECT_FALSE(session.reconcile_steering_fallback(60, 9, std::nullopt)) << "no attempt";
    EXPECT_FALSE(session.reconcile_steering_fallback(60, 9, "")) << "an empty attempt";
    EXPECT_TRUE(session.reconcile_steering_fallback(60, 9, "a-1"));
    // The settled steer is remembered after its hold is gone, so a delivery that arrives twice
    // cannot reserve the request again.
    EXPECT_FALSE(session.quarantine_steering(60, 9)) << "a settled steer is never held again";

    // The hold takes "b", the last queued input, and the release drops it with the hold. It does
    // not go back to the queue, which is why the queue is empty below.
    ASSERT_TRUE(session.quarantine_steering(61, 11));
    session.release_steering(61);
    session.inner.with([](const session::Inner& in) {
        EXPECT_TRUE(in.steering_holds.empty());
        EXPECT_TRUE(in.queue.empty()) << "held inputs go with their hold";
        EXPECT_TRUE(in.settled_steers.contains(11));
    });
}

}  // namespace
}  // namespace corvane::agents::steering
