/*
 * Checks the protocol layer on values and hand-written text: a box for JSON values, the splitting
 * of a byte stream into lines, the building and reading of errors, and steering requests with
 * their answers. Much of it is tables of cases, each run under a trace naming its input. The last
 * test goes through the request path: a core hands out an id, a response with that id is
 * dispatched, and the callback stores the result for comparison.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agents/connection/acp/acp.h"
#include "agents/connection/acp/core.h"

#include <utility>

namespace corvane::agents::acp {
namespace {

using namespace std::chrono_literals;

// Without `data` the field stays unset, which differs from data that is a JSON null.
ProtocolError error(std::string message, std::optional<Json> data = std::nullopt) {
    ProtocolError made{.code = internal_error, .message = std::move(message)};
    if (data) made.data = JsonBox{std::move(*data)};
    return made;
}

// A move leaves the box empty rather than allocating a fresh null; every
// use of the emptied box must still see null and take a new value.
TEST(AcpJsonBox, AMovedFromBoxReadsAsNullAndTakesNewValues) {
    JsonBox from{Json{{"k", 1}}};
    const JsonBox moved{std::move(from)};
    EXPECT_EQ(moved->dump(), R"({"k":1})");
    // `as_const` selects the read-only access. The writable one is tried separately further down,
    // because it has to provide a value that can be assigned to.
    EXPECT_TRUE(std::as_const(from)->is_null());
    EXPECT_TRUE(JsonBox{from}->is_null());
    from = moved;
    EXPECT_EQ(from->dump(), R"({"k":1})");

    JsonBox written{std::move(from)};
    // The null obtained here turns into an object when a key is assigned to it, which is how the
    // emptied box comes to hold n 2.
    EXPECT_TRUE((*from).is_null());
    (*from)["n"] = 2;
    EXPECT_EQ(from->dump(), R"({"n":2})");
    // The box moved into keeps its own value, so writing to the emptied one does not reach it.
    EXPECT_EQ(written->dump(), R"({"k":1})");
}

// However the reads cut the stream, the same lines come out: a line within
// one read and one gathered across reads are split, measured against the
// limit (a carriage return included) and stripped of it alike, as copies
// and as views.
TEST(AcpLineBuffer, LinesAreTheSameWhereverTheReadsBreak) {
    struct Case {
        std::string_view stream;
        std::vector<std::string> lines;
        std::string rest;
        bool overflowed = false;
    };
    // The limit below is 6. `exact` with its carriage return is 6 bytes and passes, while `exact1`
    // with one is 7 and overflows although its text alone would fit. After an overflow no more
    // lines come out, so `never` is missing, and the rest is empty. A carriage return inside a
    // line, as in `b\rc`, is kept.
    const Case cases[] = {
        {"a\r\n\nb\rc\nexact\r\nlast", {"a", "", "b\rc", "exact"}, "last"},
        {"ok\n1234567\nnever\n", {"ok"}, "", true},
        {"exact1\r\n", {}, "", true},
    };
    for (const auto& c : cases) {
        // Runs from single bytes up to the whole stream in one read. The last piece may be
        // shorter: 8 bytes in pieces of 3 arrive as 3, 3 and 2.
        for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
            SCOPED_TRACE(fmt::format("{:?} in pieces of {}", c.stream, piece));
            LineBuffer buffer{6};
            std::vector<std::string> lines;
            for (std::size_t at = 0; at < c.stream.size(); at += piece) buffer.feed(c.stream.substr(at, piece), lines);
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(buffer.overflowed(), c.overflowed);
            EXPECT_EQ(buffer.take_rest(), c.rest);

            // As views, each read's lines read until the next read.
            LineBuffer viewed{6};
            std::vector<std::string> copied;
            for (std::size_t at = 0; at < c.stream.size(); at += piece) {
                // Owns the bytes for this round only, so the views must be copied out before it
                // ends.
                const std::string read{c.stream.substr(at, piece)};
                std::vector<std::string_view> views;
                viewed.feed(read, views);
                copied.insert(copied.end(), views.begin(), views.end());
            }
            EXPECT_EQ(copied, c.lines);
            EXPECT_EQ(viewed.overflowed(), c.overflowed);
            EXPECT_EQ(viewed.take_rest(), c.rest);
        }
    }
}

TEST(AcpErrors, TimeOutErrorsAndTheirDescription) {
    const auto timed_out = timeout_err("initialize", 15s);
    EXPECT_EQ(timed_out.code, -32603);
    ASSERT_TRUE(timed_out.data);
    EXPECT_EQ((*timed_out.data)->dump(), R"({"reason":"timeout","what":"initialize","after_secs":15})");
    // The description holds the message and the code; the step and the seconds stay in the data.
    EXPECT_EQ(describe(timed_out), "Internal error (-32603)");
    // 300500ms is reported as 300: the field holds whole seconds and the half is dropped.
    EXPECT_EQ(timeout_err("sign-in", 300500ms).data.value()->dump(),
              R"({"reason":"timeout","what":"sign-in","after_secs":300})");
    EXPECT_EQ(connection_ended_err("session/load").data.value()->dump(),
              R"({"reason":"connection ended","what":"session/load"})");
    EXPECT_EQ(describe({.code = -32000, .message = "Authentication required"}), "Authentication required (-32000)");
}

TEST(AcpErrors, DiagnosticTextsAndCapacity) {
    struct Case {
        const char* name;
        ProtocolError error;
        std::vector<std::string> texts;
        bool capacity;
    };
    // The error's own message comes first, then the known text keys of the data in a fixed order,
    // so `message` precedes `reason` although the object lists them the other way. `detail` is not
    // read, so its `quota` does not count, and the number under `error` is skipped. Phrases match
    // in either case, but `ratelimit` without a space does not.
    const Case cases[] = {
        {"message alone", error("You hit a RATE Limit"), {"You hit a RATE Limit"}, true},
        {"data text", error("failed", Json("Quota exceeded")), {"failed", "Quota exceeded"}, true},
        {"keys in order, empty kept",
         error("failed", Json{{"reason", ""}, {"detail", "quota"}, {"message", "m"}, {"error", 5}}),
         {"failed", "m", ""},
         false},
        {"error key", error("failed", Json{{"error", "USAGE LIMIT reached"}}), {"failed", "USAGE LIMIT reached"}, true},
        {"other phrases", error("session limit; usage credits"), {"session limit; usage credits"}, true},
        {"ratelimit written together", error("ratelimit"), {"ratelimit"}, false},
        {"data that is neither", error("plain", Json::array({"quota"})), {"plain"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(diagnostic_texts(c.error), c.texts);
        EXPECT_EQ(is_capacity_error(c.error), c.capacity);
    }
}

TEST(AcpSteering, RequestAndOutcomes) {
    const auto request = steering_request("s-1", Json::array());
    EXPECT_EQ(request.method, "_session/steering");
    EXPECT_EQ(request.params->dump(),
              R"({"sessionId":"s-1","prompt":[],"_meta":{"steering":{"idleBehavior":"promptRequired"}}})");

    struct Case {
        const char* name;
        std::expected<Json, ProtocolError> answer;
        SteeringResult result;
    };
    // Expected wherever the answer does not settle whether the text was delivered, protocol errors
    // included.
    const SteeringResult uncertain{SteeringOutcome::uncertain, "delivery_unconfirmed"};
    // `injected` is enough whatever the reason says, but `promptRequired` counts as not injected
    // only together with `noRunningTurn`; with `busy` it stays uncertain.
    const Case cases[] = {
        {"injected", Json{{"outcome", "injected"}, {"reason", "whatever"}}, {SteeringOutcome::injected, "injected"}},
        {"no running turn", Json{{"outcome", "promptRequired"}, {"reason", "noRunningTurn"}},
         {SteeringOutcome::not_injected, "no_running_turn"}},
        {"prompt required for another reason", Json{{"outcome", "promptRequired"}, {"reason", "busy"}}, uncertain},
        {"empty object", Json::object(), uncertain},
        {"outcome not a text", Json{{"outcome", 1}}, uncertain},
        {"protocol error", std::unexpected(error("boom")), uncertain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(steering_outcome(c.answer), c.result);
    }
}

TEST(AcpSteering, OutcomeWordsReadAndWritten) {
    for (auto outcome : {SteeringOutcome::injected, SteeringOutcome::not_injected, SteeringOutcome::uncertain}) {
        // Three spellings are read back: the plain word, and an object with the word as its single
        // key holding null or an empty object.
        EXPECT_EQ(read_steering_outcome(to_json(outcome)), outcome);
        EXPECT_EQ(read_steering_outcome(Json{{std::string{wire_name(outcome)}, nullptr}}), outcome);
        EXPECT_EQ(read_steering_outcome(Json{{std::string{wire_name(outcome)}, Json::object()}}), outcome);
    }
    EXPECT_EQ(to_json(SteeringOutcome::not_injected).dump(), R"("not_injected")");
    // Numbers select by position from 0, so 2 is the last outcome, and 3 and -1 below are refused.
    EXPECT_EQ(read_steering_outcome(Json(0)), SteeringOutcome::injected);
    EXPECT_EQ(read_steering_outcome(Json(2)), SteeringOutcome::uncertain);
    // Also refused are a word in other case, a key with a real value, two keys at once, and
    // `true`, which must not pass as the number 1.
    for (const auto& refused : {Json("Injected"), Json(3), Json(-1), Json{{"injected", 1}},
                                Json{{"injected", nullptr}, {"uncertain", nullptr}}, Json(true)}) {
        SCOPED_TRACE(refused.dump());
        auto read = read_steering_outcome(refused);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find("`injected`, `not_injected`, `uncertain`"), std::string::npos) << read.error();
    }
}

TEST(AcpErrors, AnErrorCodeIsReadWholeAndOneOutsideIntMakesTheResponseInvalid) {
    struct Case {
        const char* error;
        int code;
        std::string message;
    };
    // 4294935296 is 2^32 - 32000, so cutting it to 32 bits would give -32000 and pass for
    // `auth_required`. Codes outside int, fractions such as -32000.0, texts and missing codes all
    // make the whole error invalid, so the message `x` is replaced too.
    const Case cases[] = {
        {R"({"code":-32000,"message":"x"})", auth_required, "x"},
        {R"({"code":2147483647,"message":"x"})", 2147483647, "x"},
        {R"({"code":-2147483648,"message":"x"})", -2147483647 - 1, "x"},
        {R"({"code":4294935296,"message":"x"})", internal_error, "Internal error"},
        {R"({"code":-4295000000,"message":"x"})", internal_error, "Internal error"},
        {R"({"code":2147483648,"message":"x"})", internal_error, "Internal error"},
        {R"({"code":18446744073709551615,"message":"x"})", internal_error, "Internal error"},
        {R"({"code":-32000.0,"message":"x"})", internal_error, "Internal error"},
        {R"({"code":"-32000","message":"x"})", internal_error, "Internal error"},
        {R"({"message":"x"})", internal_error, "Internal error"},
        {R"("x")", internal_error, "Internal error"},
    };
    // One core serves all cases, so an invalid response must also leave it able to handle the next
    // request.
    auto core = std::make_shared<Core>(nullptr);
    auto [sender, receiver] = event_channel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::optional<std::expected<Json, ProtocolError>> answer;
        const auto id = core->send_request("x", Json::object(), [&](auto result) { answer = std::move(result); });
        ASSERT_TRUE(id);
        // The error is pasted in as text, so the number reaches the parser exactly as written, and
        // the id must be the one just handed out for the callback to be found.
        core->dispatch(fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", *id, c.error), sender);
        // Checked right after `dispatch`, so the callback has to have run within that call.
        ASSERT_TRUE(answer && !*answer);
        EXPECT_EQ(answer->error().code, c.code);
        EXPECT_EQ(answer->error().message, c.message);
    }
}

}  // namespace
}  // namespace corvane::agents::acp
