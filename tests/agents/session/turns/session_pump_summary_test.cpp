// The session's event pump, fed straight through its channel: the
// options' receipt rule, the summary's title and commands, the adapter's
// exit, the mute flag and the Google helper's boundary.

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents/session/turns/session_pump_fixture.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

// Drives a running session pump with hand-made updates and adapter events, then compares the
// session's inner record, its summary and what the sink recorded. Input goes in through push() or
// straight into the events channel, and sync() stands between it and the checks. Where a test
// needs a particular state, it writes that into the inner record after start() and before the
// event that depends on it. HelperPump adds a tool boundary and a running request turn to the same
// fixture.
TEST_F(Pump, OptionsKeepTheNewestReceiptAndAreAlwaysObserved) {
    start();
    session->inner.with([](Inner& in) { in.accept_config_options(10, Json::parse(R"([{"id":"model"}])")); });
    const auto options = [](std::string_view id) {
        return Json{{"sessionUpdate", "config_option_update"}, {"configOptions", {{{"id", id}}}}};
    };
    // Receipt 5 is below the stored 10, so the options stay "model", yet the update still counts
    // as one observation and one change.
    push(options("stale"), 5);
    sync();
    EXPECT_EQ(read([](const Inner& in) { return in.config_options.dump(); }), R"([{"id":"model"}])");
    EXPECT_EQ(count("observed_options"), 1u);
    EXPECT_EQ(count("changed"), 1u);
    // Receipt 20 is above 10, so these options replace the stored ones and 20 becomes the receipt
    // to beat.
    push(options("fresh"), 20);
    sync();
    EXPECT_EQ(read([](const Inner& in) { return in.config_options.dump(); }), R"([{"id":"fresh"}])");
    EXPECT_EQ(read([](const Inner& in) { return in.config_options_seq; }), 20u);
}

TEST_F(Pump, TitleAndCommandsChangeTheSummary) {
    start();
    // A title that is not a string and a plan update both leave the summary alone, hence no change
    // before the valid updates follow.
    push(Json{{"sessionUpdate", "session_info_update"}, {"title", 3}});
    push(Json{{"sessionUpdate", "plan"}, {"entries", Json::array()}});
    sync();
    EXPECT_EQ(count("changed"), 0u);
    push(Json{{"sessionUpdate", "session_info_update"}, {"title", "Fix the build"}});
    push(Json{{"sessionUpdate", "available_commands_update"}, {"availableCommands", {{{"name", "init"}}}}});
    sync();
    EXPECT_EQ(count("changed"), 2u);
    EXPECT_EQ(sink->changes().back().title, "Fix the build");
    EXPECT_EQ(sink->changes().back().available_commands.dump(), R"([{"name":"init"}])");
}

TEST_F(Pump, AnAdapterExitFailsOnlyALiveSessionNotBeingClosed) {
    struct Case {
        std::string name;
        State state;
        bool closing;
        bool fails;
    };
    const Case cases[] = {
        {"live", State::waiting, false, true},
        {"closing", State::waiting, true, false},
        {"already exited", State::exited, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        // busy is set in each case so that the failing one can show that an adapter exit also
        // clears it.
        session->inner.with([&](Inner& in) {
            in.state = c.state;
            in.closing = c.closing;
            in.busy = true;
        });
        events->send(acp::Closed{.reason = "closed"});
        sync();
        EXPECT_EQ(session->state(), c.fails ? State::failed : c.state);
        if (c.fails) {
            EXPECT_EQ(session->summary().detail, "adapter exited: closed");
            EXPECT_FALSE(read([](const Inner& in) { return in.busy; }));
        }
    }
}

TEST_F(Pump, AMutedPumpEndsAtTheNextEventUnhandled) {
    start();
    mute->store(true);
    push(chunk("late"));
    // This waits for the pump's own end instead of calling sync(), because a muted pump stops at
    // the event. The time limit turns a pump that keeps running into a failed test rather than a
    // hang.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(lines("update").empty());
    EXPECT_EQ(read([](const Inner& in) { return in.engine_updates; }), 0u);
}

class HelperPump : public Pump {
protected:
    void start_helper() {
        start([](SessionSetup& setup) {
            setup.corvane_tools = brokered("own");
            setup.helper_boundary = std::make_shared<const HelperBoundary>(HelperBoundary{"own", {"gmail"}});
        });
        run_turn(request(3));
    }
    // The server names match the boundary set in start_helper(), so the tool list alone decides
    // between confirmed and broken. The message carries no version field, which is why the
    // journalled list shows null for it.
    static Json init(Json tools) {
        return Json{{"type", "system"},        {"subtype", "init"},   {"tools", std::move(tools)},
                    {"mcp_servers", {{{"name", "own"}}, {{"name", "gmail"}}}},
                    {"skills", Json::array()}, {"plugins", Json::array()}, {"slash_commands", Json::array()},
                    {"permissionMode", "default"}};
    }
};

TEST_F(HelperPump, ToolsOutsideTheBoundaryEndTheHelper) {
    start_helper();
    push(tool_call("c", "compact"));
    push(tool_call("r", "mcp__gmail__gmail_search"));
    sync();
    EXPECT_EQ(session->state(), State::waiting);
    EXPECT_TRUE(lines("helper_tool_seen").empty());

    // Search passed without a journal line, but send on the same server does not: the boundary is
    // judged per tool, not per server.
    push(tool_call("w", "mcp__gmail__gmail_send"));
    sync();
    const auto seen = lines("helper_tool_seen");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload.at("tool_call").at("toolCallId"), "w");
    EXPECT_EQ(session->state(), State::failed);
    EXPECT_EQ(session->summary().detail, "Your Google helper called a tool it may not use, so it was stopped.");
}

TEST_F(HelperPump, TheInitMessageConfirmsOrBreaksTheBoundary) {
    start_helper();
    // The turn number is set by hand so that the 4 can be followed into both the journal line and
    // helper_init_turn.
    session->inner.with([](Inner& in) { in.turn_no = 4; });
    events->send(acp::ClaudeSdk{.message = init(Json::array({"mcp__gmail__gmail_get"})), .receipt = 2});
    sync();
    const auto confirmed = lines("helper_boundary");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].payload.at("turn"), 4);
    EXPECT_EQ(confirmed[0].payload.at("list").at("claude_code_version"), nullptr);
    EXPECT_EQ(read([](const Inner& in) { return in.helper_init_turn; }), 4u);

    // A later init message is checked again, and a break also withdraws the earlier confirmation
    // by clearing helper_init_turn.
    events->send(acp::ClaudeSdk{.message = init(Json::array({"Bash"})), .receipt = 3});
    sync();
    const auto broken = lines("helper_boundary_broken");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].payload.at("difference"), "a tool the helper may not have: Bash");
    EXPECT_EQ(read([](const Inner& in) { return in.helper_init_turn; }), std::nullopt);
    EXPECT_EQ(session->summary().detail, "Your Google helper's tools changed, so it was stopped.");
}

}  // namespace
}  // namespace corvane::agents::session::testing
