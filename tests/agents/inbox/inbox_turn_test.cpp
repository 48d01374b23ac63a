// The turn acknowledgement: its body, the reading of the platform's answer,
// and the call against the fake platform with each failure's mark.

#include <string>

#include <gtest/gtest.h>

#include "agents/inbox/turn.h"
#include "inbox_fixture.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "support/display.h"
#include "support/display_environment.h"

namespace corvane::agents::inbox {
namespace {

using session::TurnAck;
using session::TurnAckFailure;
using session::TurnOrigin;
using testing::envelope;
using testing::Json;

// Both the scripted answers and the look-up of what was posted go through this one path, so a test
// that expects nothing to be sent proves it by finding no request here. The body and answer tests
// below need no platform at all: they call turn_body and parse_turn_ack directly.
constexpr const char* turn_path = "/api/corvane/desktop/agent/turn";

// Leaves action and recovery unset. Without an attempt the member is left out of the body
// altogether rather than written as null.
TurnOrigin request_origin(std::uint64_t request, std::optional<std::string> attempt = std::nullopt) {
    TurnOrigin::Request asked;
    asked.request = request;
    asked.attempt = std::move(attempt);
    return TurnOrigin{.kind = std::move(asked)};
}

// The smallest answer that parse_turn_ack accepts: it has no prompt, and both numbers are unsigned
// integers. The cases below each spoil or extend one member of it.
Json running(std::uint64_t request, std::uint64_t turn) {
    return Json{{"request", request}, {"turn", turn}, {"approve_requests", false}, {"state", "running"}};
}

// Compares the dumped text, not the parsed value, so a change in the order of the members fails as
// well as a missing one.
TEST(TurnBody, CarriesTheOriginsMembersInOrder) {
    // Fills every optional member. The action stands both in the request and in its recovery
    // identity, yet the body carries it once, followed by the token and stamp under their
    // recovery_ names.
    TurnOrigin continuation{.kind = TurnOrigin::Request{
                                .request = 9,
                                .attempt = "a2",
                                .action = 4,
                                .recovery = session::RecoveryIdentity{.action = 4, .token = "tok", .stamp = "st"}}};
    struct Case {
        const char* name;
        TurnOrigin origin;
        std::optional<std::uint64_t> turn;
        std::string body;
    };
    // A known turn number and fresh_prompt exclude each other: turn 4 writes "turn":4 and no
    // fresh_prompt, while no turn writes "fresh_prompt":true. Owner input has no request number,
    // so request is written as null, and its text "i" stays out of the body.
    const Case cases[] = {
        {"fresh with attempt", request_origin(7, "a1"), std::nullopt,
         R"({"machine_uid":"m-1","sid":"s-1","request":7,"attempt":"a1","fresh_prompt":true})"},
        {"known turn", request_origin(7), 4, R"({"machine_uid":"m-1","sid":"s-1","request":7,"turn":4})"},
        {"recovery continuation", continuation, 2,
         R"({"machine_uid":"m-1","sid":"s-1","request":9,"attempt":"a2","action":4,"recovery_token":"tok","recovery_stamp":"st","turn":2})"},
        {"owner input", TurnOrigin{.kind = TurnOrigin::OwnerInput{.input = "i"}}, std::nullopt,
         R"({"machine_uid":"m-1","sid":"s-1","request":null,"fresh_prompt":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(turn_body("m-1", "s-1", c.origin, c.turn).dump(), c.body);
    }
}

TEST(ParseTurnAck, TakesOnlyACompleteRunningAnswer) {
    // Works on its own copy and adds or replaces one key, so each case differs from a good answer
    // only in what it names. Calls can be nested to spoil two members at once.
    const auto with = [](Json data, const char* key, Json value) {
        data[key] = std::move(value);
        return data;
    };
    // Removes the key itself, which is not the same as setting it to null: an absent prompt is
    // accepted, a null one is refused.
    const auto without = [](Json data, const char* key) {
        data.erase(key);
        return data;
    };
    // Used when a prompt member is present but is not a string with something other than blanks in
    // it.
    const auto invalid = TurnAckFailure::refusal(std::string{invalid_prompt});
    // Covers the other faults: wrong state, wrong request, a missing member or one of the wrong
    // type, or no data at all.
    const auto incomplete = TurnAckFailure::refusal(std::string{incomplete_ack});
    struct Case {
        const char* name;
        Json data;
        std::expected<TurnAck, TurnAckFailure> want;
    };
    // Numbers must be JSON integers: 7.0 equals 7 in value but is refused as a request. When both
    // the prompt and the state are bad, the prompt's refusal wins, so the order of the checks in
    // parse_turn_ack is part of what is tested.
    const Case cases[] = {
        {"no prompt", running(7, 3), TurnAck{.prompt = std::nullopt, .request = 7, .turn = 3}},
        {"a prompt keeps its blanks", with(running(7, 3), "prompt", "  go  "),
         TurnAck{.prompt = "  go  ", .request = 7, .turn = 3}},
        {"approval", with(running(7, 3), "approve_requests", true),
         TurnAck{.prompt = std::nullopt, .request = 7, .turn = 3, .approve_requests = true}},
        {"blank prompt", with(running(7, 3), "prompt", "  "), std::unexpected(invalid)},
        {"empty prompt", with(running(7, 3), "prompt", ""), std::unexpected(invalid)},
        {"null prompt", with(running(7, 3), "prompt", nullptr), std::unexpected(invalid)},
        {"number prompt", with(running(7, 3), "prompt", 5), std::unexpected(invalid)},
        {"the prompt is read first", with(with(running(7, 3), "state", "queued"), "prompt", " "), std::unexpected(invalid)},
        {"queued", with(running(7, 3), "state", "queued"), std::unexpected(incomplete)},
        {"another request", running(8, 3), std::unexpected(incomplete)},
        {"fractional request", with(running(7, 3), "request", 7.0), std::unexpected(incomplete)},
        {"negative turn", with(running(7, 3), "turn", -1), std::unexpected(incomplete)},
        {"no turn", without(running(7, 3), "turn"), std::unexpected(incomplete)},
        {"approval as text", with(running(7, 3), "approve_requests", "no"), std::unexpected(incomplete)},
        {"no data", Json(nullptr), std::unexpected(incomplete)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7 is the request that was asked for. An answer for request 8 is otherwise complete
        // and still refused, so one request cannot take another's turn.
        EXPECT_EQ(parse_turn_ack(c.data, 7), c.want);
    }
}

class Turn : public testing::InboxTest {
protected:
    // The two sessions differ only in their source: "s-1" has one, "bare" has none, which is what
    // makes turn refuse it before posting.
    void SetUp() override {
        InboxTest::SetUp();
        sign_in();
        known_session("s-1", source());
        known_session("bare", std::nullopt);
    }
    // Runs the call to its end and hands back its result. Leaving number out asks for a fresh
    // turn; giving one asks about a turn already known.
    std::expected<TurnAck, TurnAckFailure> ack(std::string sid, TurnOrigin origin,
                                               std::optional<std::uint64_t> number = std::nullopt) {
        return run(turn(*app_, std::move(sid), std::move(origin), number));
    }
};

TEST_F(Turn, AFreshTurnIsPostedAndAcknowledged) {
    platform_.reply("POST", turn_path, 200, envelope(running(7, 3)));
    EXPECT_EQ(ack("s-1", request_origin(7, "a1")), (TurnAck{.prompt = std::nullopt, .request = 7, .turn = 3}));
    const auto requests = sent(turn_path);
    ASSERT_EQ(requests.size(), 1u);
    // The body is turn_body's text with ownership_epoch added as the last member, so the epoch is
    // put in after turn_body has done its part.
    EXPECT_EQ(requests[0].body,
              R"({"machine_uid":"m-1","sid":"s-1","request":7,"attempt":"a1","fresh_prompt":true,"ownership_epoch":3})");
}

// A failure is either a refusal, uncounted, or carries no mark, and the comparison covers the mark
// as well as the message.
TEST_F(Turn, FailuresCarryTheirMark) {
    const auto refused = [](std::string text) { return TurnAckFailure::refusal(std::move(text)); };
    const auto unreachable = [](std::string text) { return TurnAckFailure{.message = std::move(text), .uncounted = true}; };
    struct Case {
        int status;
        std::string body;
        TurnAckFailure want;
    };
    // A 200 whose body says status false is read by its error_status, so it gives the same refusal
    // as a real 409. A 410 keeps its message but gets no mark. A 500 with an empty body has no
    // error text, so the message falls back to "refused" and the status line.
    const Case cases[] = {
        {403, R"({"error":"moved"})", refused("moved (HTTP 403)")},
        {409, R"({"error":"taken"})", refused("taken (HTTP 409)")},
        {200, R"({"status":false,"error":"taken","error_status":409})", refused("taken (HTTP 409)")},
        {410, R"({"error":"gone"})", TurnAckFailure{.message = "gone (HTTP 410)"}},
        {500, "", unreachable("refused (HTTP 500 Internal Server Error)")},
        {200, envelope(Json{{"request", 7}, {"turn", 3}, {"approve_requests", false}, {"state", "queued"}}),
         refused(std::string{incomplete_ack})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform_.reply("POST", turn_path, c.status, c.body);
        EXPECT_EQ(ack("s-1", request_origin(7), 2), std::unexpected(c.want));
    }
    // One post for each case: none of these failures makes the call try again by itself.
    EXPECT_EQ(sent(turn_path).size(), std::size(cases));
}

TEST_F(Turn, WhatIsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(ack("s-1", TurnOrigin{.kind = TurnOrigin::OwnerInput{.input = "i"}}),
              std::unexpected(TurnAckFailure::refusal(std::string{owner_turn})));
    EXPECT_EQ(ack("bare", request_origin(7)),
              std::unexpected(TurnAckFailure::refusal("original sign-in is unknown")));

    // Starts the slow-down last, so the two refusals above are met without it. The request that
    // follows would otherwise be a good one; it fails here as uncounted, not as a refusal.
    static_cast<void>(app_->state<machine::MachineState>().note_status(429, {{"Retry-After", "60"}}));
    EXPECT_EQ(ack("s-1", request_origin(7)),
              std::unexpected(TurnAckFailure{.message = "Corvane asked this computer to slow down (HTTP 429)",
                                             .uncounted = true}));
    EXPECT_TRUE(sent(turn_path).empty());
}

// SetUp has signed in, so the session is taken away again first. The failure is neither a refusal
// nor uncounted, unlike the 401 that outlasts a refresh.
TEST_F(Turn, SignedOutFailsWithoutAMark) {
    auth::set_session(auth(), std::nullopt);
    EXPECT_EQ(ack("s-1", request_origin(7)), std::unexpected(TurnAckFailure{.message = "signed out"}));
    EXPECT_TRUE(sent(turn_path).empty());
}

TEST_F(Turn, OneRefreshAfter401) {
    store_refresh_token();
    refresh_to("t2");
    // The answers are used in the order they are queued: the first post gets the 401, the one
    // after the refresh gets turn 5.
    platform_.reply("POST", turn_path, 401).reply("POST", turn_path, 200, envelope(running(7, 5)));
    EXPECT_EQ(ack("s-1", request_origin(7)), (TurnAck{.prompt = std::nullopt, .request = 7, .turn = 5}));
    const auto requests = sent(turn_path);
    ASSERT_EQ(requests.size(), 2u);
    // The second post must carry the new token; repeating the old one would only earn another 401.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer t2");

    // Still 401 after the refresh: may be asked again, uncounted.
    refresh_to("t3");
    // Both posts of this call are refused. A second 401 ends the call instead of starting another
    // refresh.
    platform_.reply("POST", turn_path, 401).reply("POST", turn_path, 401);
    EXPECT_EQ(ack("s-1", request_origin(7)),
              std::unexpected(TurnAckFailure{.message = "still unauthorized after refresh", .uncounted = true}));
}

}  // namespace
}  // namespace corvane::agents::inbox
