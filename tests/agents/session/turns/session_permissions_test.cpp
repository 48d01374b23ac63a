// The engine's permission requests on the scripted adapter, through the
// session's own pump: cancelled between turns, approved for our own tools,
// decided by the Google helper's boundary, or kept for the person and
// answered exactly once.

#include <algorithm>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/object/object.h"
#include "agents/session/session_adapter_fixture.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

Json option(std::string_view id, std::string_view kind) {
    return Json{{"optionId", id}, {"name", id}, {"kind", kind}};
}
// The tool's name travels in the claudeCode metadata. Left out, the call has nothing but an id and
// a general title, and the session must learn the tool from elsewhere.
Json claude_call(std::string_view id, std::optional<std::string_view> tool_name = std::nullopt) {
    Json call{{"toolCallId", id}, {"title", "a tool"}};
    if (tool_name) call["_meta"] = {{"claudeCode", {{"toolName", *tool_name}}}};
    return call;
}
// Builds one scripted step that makes the adapter ask for permission, offering the options in the
// order given.
Json permission(Json call, Json options) {
    return Json{{"permission", {{"toolCall", std::move(call)}, {"options", std::move(options)}}}};
}

// Looks at a permission request from three sides: the outcome the engine received, the lines the
// session journalled, and the requests still open in its state. A test compares them to show that
// they agree.
class Permissions : public AdapterSessionTest {
protected:
    Permissions() : AdapterSessionTest("corvane-permissions") {}

    // The answers the engine received to its permission requests, in order.
    std::vector<Json> answers() const {
        std::vector<Json> out;
        for (const auto& line : adapter->transcript())
            if (line.value("answered", "") == "session/request_permission") out.push_back(line.at("result").at("outcome"));
        return out;
    }
    std::vector<Json> journalled(std::string_view kind) const {
        std::vector<Json> out;
        for (const auto& line : sink->lines())
            if (line.kind == kind) out.push_back(line.payload);
        return out;
    }
    std::vector<std::string> open_requests() const {
        // The ids are copied out under the state's lock, so the result stays usable after the pump
        // changes the map.
        return session->inner.with([](const Inner& in) {
            std::vector<std::string> ids;
            for (const auto& [id, pending] : in.pending_permissions) ids.push_back(id);
            return ids;
        });
    }
    void turn_ends() {
        ASSERT_TRUE(support::wait_until([&] { return !session->busy(); }));
    }
};

// The request is scripted into the opening of the engine's session, before any prompt, so no turn
// can own it. It is answered at once, and neither the journal nor the open requests show it.
TEST_F(Permissions, ARequestBetweenTurnsIsCancelledUnseen) {
    start({{"sessionNew", {{{"steps", {permission(claude_call("t"), {option("o", "allow_once")})}}}}}});
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].dump(), R"({"outcome":"cancelled"})");
    EXPECT_TRUE(journalled("permission").empty());
    EXPECT_TRUE(open_requests().empty());
}

TEST_F(Permissions, OurOwnToolIsApprovedAndTheRestWaitsForOneAnswer) {
    // The first request has to be matched by its call id "t1" to the earlier update, the one place
    // that names our tool. Here "always" is offered before "once", so picking the first option
    // would be caught.
    const Json prompt_steps = Json::array({
        // The call names our server; the permission request for it does not.
        Json{{"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "post"}, {"status", "pending"},
                         {"_meta", {{"claudeCode", {{"toolName", "mcp__corvane__post_in_room"}}}}}}}},
        permission(claude_call("t1"), {option("always", "allow_always"), option("once", "allow_once")}),
        // Our tool, but no allow-once option: the person decides.
        permission(claude_call("t2", "mcp__corvane__read"), {option("a2", "allow_always"), option("r2", "reject_once")}),
    });
    start({{"prompts", {{{"steps", prompt_steps}}}}}, [](SessionSetup& setup) {
        setup.corvane_tools = brokered("corvane");
    });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), TurnOrigin{TurnOrigin::OwnerInput{"u-1"}}));
    // Kept, journalled, then published.
    ASSERT_TRUE(support::wait_until([&] {
        return open_requests().size() == 1 && !sink->changes().empty() && sink->changes().back().pending_permissions == 1;
    }));
    const auto id = open_requests()[0];
    EXPECT_EQ(session->state(), State::waiting);
    EXPECT_EQ(sink->changes().back().pending_permissions, 1u);

    const auto lines = journalled("permission");
    // Both requests are journalled, but the first one alone carries "auto". The second is compared
    // whole, so an extra key on a request left to the person would fail the test.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("auto"), "brokered");
    EXPECT_EQ(lines[1].dump(), Json({{"request_id", id},
                                     {"tool_call", claude_call("t2", "mcp__corvane__read")},
                                     {"options", {option("a2", "allow_always"), option("r2", "reject_once")}}})
                                   .dump());
    // One answer so far: the turn is waiting on the second request, which our own tool's name did
    // not approve because it offers no allow_once option.
    ASSERT_EQ(answers().size(), 1u);
    EXPECT_EQ(answers()[0].dump(), R"({"outcome":"selected","optionId":"once"})");
    EXPECT_EQ(journalled("answer")[0].at("auto"), "brokered");

    // Option ids are matched by exact case, so "A2" does not name "a2". A wrong option leaves the
    // request open for a proper answer.
    EXPECT_EQ(session->answer_permission(id, "A2"), std::unexpected(std::string{"unknown option"}));
    EXPECT_EQ(open_requests().size(), 1u);
    // Two answers at once: one reaches the engine.
    auto first = std::async(std::launch::async, [&] { return session->answer_permission(id, "a2"); });
    auto second = std::async(std::launch::async, [&] { return session->answer_permission(id, "r2"); });
    const std::vector results{first.get(), second.get()};
    // Either call may win. The loser must find the request already gone, which is why its error is
    // "unknown permission request" and not a second success.
    EXPECT_EQ(std::count(results.begin(), results.end(), std::expected<void, std::string>{}), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(),
                         std::expected<void, std::string>{std::unexpect, "unknown permission request"}),
              1);
    turn_ends();
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[1].at("outcome"), "selected");
    const auto answered = journalled("answer");
    ASSERT_EQ(answered.size(), 2u);
    // The winner is not known in advance, so the journalled option is compared with the one the
    // engine received instead of a fixed id.
    EXPECT_EQ(answered[1].dump(), Json({{"request_id", id}, {"option_id", answers()[1].at("optionId")}}).dump());
}

TEST_F(Permissions, TheGoogleHelperDecidesByItsBoundary) {
    const Json search = claude_call("t", "mcp__gmail__gmail_search");
    // The same call is asked twice with different options. A refusal picks the reject option "r"
    // when one is offered, and with nothing but an allow option left it becomes a cancellation.
    const Json prompt_steps = Json::array({
        permission(search, {option("o", "allow_once"), option("r", "reject_once")}),
        permission(search, {option("o", "allow_once")}),
    });
    start({{"prompts", {{{"steps", prompt_steps}}}}}, [](SessionSetup& setup) {
        setup.corvane_tools = brokered("own");
        // The boundary names "gmail", the server in the tool's name, and still the call is
        // refused: being listed is not enough without the init confirmation in this turn.
        setup.helper_boundary = std::make_shared<const HelperBoundary>(HelperBoundary{"own", {"gmail"}});
    });
    ASSERT_TRUE(Session::prompt_from(session, text("go"), TurnOrigin{TurnOrigin::OwnerInput{"u-1"}}));
    turn_ends();
    // No init message confirmed the helper's tools in this turn.
    ASSERT_EQ(answers().size(), 2u);
    EXPECT_EQ(answers()[0].dump(), R"({"outcome":"selected","optionId":"r"})");
    EXPECT_EQ(answers()[1].dump(), R"({"outcome":"cancelled"})");
    const auto answered = journalled("answer");
    ASSERT_EQ(answered.size(), 2u);
    const Json refused{{"request_id", answered[0].at("request_id")},
                       {"option_id", "r"},
                       {"auto", "helper_refused"},
                       {"why", "no_init_this_turn"}};
    EXPECT_EQ(answered[0].dump(), refused.dump());
    // With no option chosen the line still has its option_id key, set to null, so a reader can
    // tell a cancellation from a selection.
    EXPECT_EQ(answered[1].at("option_id"), nullptr);
    EXPECT_EQ(journalled("permission")[0].at("auto"), "helper_refused");
    EXPECT_TRUE(open_requests().empty());
}

TEST_F(Permissions, AnAnswerAfterTheConnectionEndedIsRefused) {
    const Json prompt_steps = Json::array({permission(claude_call("t"), {option("o", "allow_once")})});
    start({{"prompts", {{{"steps", prompt_steps}}}}});
    ASSERT_TRUE(Session::prompt_from(session, text("go"), TurnOrigin{TurnOrigin::OwnerInput{"u-1"}}));
    ASSERT_TRUE(support::wait_until([&] { return open_requests().size() == 1; }));
    const auto id = open_requests()[0];
    // Being closed, so the adapter's exit does not fail the session, and with
    // the connection lock held, so the turn end cannot cancel the request first.
    session->inner.with([](Inner& in) { in.closing = true; });
    // Taken before the connection is closed and kept until the answer has been tried. The turn's
    // end needs this lock, so it cannot remove the open request in between.
    auto held = session->conn.try_lock();
    ASSERT_TRUE(held);
    support::run_task(runtime, connection->first.close(), 20s);
    // The answer fails on the closed connection, yet the request is used up: it is no longer open,
    // and no answer is journalled because none reached the engine.
    EXPECT_EQ(session->answer_permission(id, "o"),
              std::unexpected(std::string{"answer permission: Internal error (-32603)"}));
    EXPECT_TRUE(open_requests().empty());
    EXPECT_TRUE(journalled("answer").empty());
    // Released by hand so the turn's end, which had to wait for the lock, can go on.
    held.reset();
}

}  // namespace
}  // namespace corvane::agents::session::testing
