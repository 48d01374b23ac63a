// The session's event pump, fed straight through its channel: what each
// update kind changes, journals and tells the sink, the usage throttle, the
// options' receipt rule, the adapter's exit, the mute flag and the Google
// helper's boundary.

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/session/lifecycle/lifecycle.h"
#include "agents/session/object/object.h"
#include "rt/clock.h"
#include "rt/oneshot.h"
#include "rt/runtime.h"
#include "agents/session/session_adapter_fixture.h"
#include "support/recording_sink.h"
#include "support/tasks.h"

namespace corvane::agents::session::testing {
namespace {

using namespace std::chrono_literals;

TurnOrigin owner_input() { return TurnOrigin{TurnOrigin::OwnerInput{"u-1"}}; }

Json chunk(std::string_view text, Json meta = nullptr) {
    Json update{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
    if (!meta.is_null()) update["_meta"] = std::move(meta);
    return update;
}
Json tool_call(std::string_view id, std::string_view tool_name, std::string_view kind = "tool_call") {
    return Json{{"sessionUpdate", kind},
                {"toolCallId", id},
                {"status", "pending"},
                {"_meta", {{"claudeCode", {{"toolName", tool_name}}}}}};
}
Json usage(std::uint64_t used, std::uint64_t size) {
    return Json{{"sessionUpdate", "usage_update"}, {"used", used}, {"size", size}};
}

class Pump : public ::testing::Test {
protected:
    void start(std::function<void(SessionSetup&)> edit = nullptr) {
        stop();
        SessionSetup setup;
        setup.clock = clock;
        setup.runtime = &runtime;
        if (edit) edit(setup);
        auto made = support::make_session(std::move(setup));
        session = made.session;
        sink = made.sink;
        session->inner.with([](Inner& in) { in.state = State::waiting; });
        auto [sender, receiver] = acp::event_channel();
        events.emplace(std::move(sender));
        mute = std::make_shared<std::atomic<bool>>(false);
        done = support::start(runtime, pump(session, std::move(receiver), mute));
        sink->clear();
    }
    void stop() {
        events.reset();
        if (done.valid()) {
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        }
    }
    void TearDown() override { stop(); }

    void push(Json update, std::uint64_t receipt = 1) {
        events->send(acp::Update{.params = Json{{"sessionId", "e-1"}, {"update", std::move(update)}}, .receipt = receipt});
    }
    // Returns once the pump has handled everything pushed before.
    void sync() {
        auto [sender, receiver] = rt::oneshot<std::monostate>();
        ASSERT_TRUE(events->send(acp::Drain{std::move(sender)}));
        auto reached = support::run_task(runtime, receiver.receive());
        ASSERT_TRUE(reached.has_value());
    }
    void run_turn(std::optional<TurnOrigin> origin) {
        session->inner.with([&](Inner& in) {
            in.busy = origin.has_value();
            in.turn_origin = origin;
            in.begin_turn_records();
        });
    }
    std::vector<journal::JournalLine> lines(std::string_view kind) const {
        std::vector<journal::JournalLine> out;
        for (auto& line : sink->lines())
            if (line.kind == kind) out.push_back(line);
        return out;
    }
    std::size_t count(std::string_view op) const {
        const auto ops = sink->ops();
        return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op));
    }
    template <typename F>
    auto read(F f) const {
        return session->inner.with([&](const Inner& in) { return f(in); });
    }

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<Session> session;
    std::shared_ptr<support::RecordingSink> sink;
    std::optional<acp::EventSender> events;
    MuteFlag mute;
    std::future<void> done;
};

TEST_F(Pump, RecordsTextOnlyForBusyTurnsThatAnswerSomeone) {
    struct Case {
        std::string name;
        std::optional<TurnOrigin> origin;
        engines::EngineId engine;
        std::string reply, answer;
    };
    const Json commentary{{"codex", {{"phase", "commentary"}}}};
    const Case cases[] = {
        {"between turns", std::nullopt, engines::EngineId::codex, "", ""},
        {"plain owner turn", TurnOrigin{}, engines::EngineId::codex, "", ""},
        {"owner input", owner_input(), engines::EngineId::codex, "Hi there", "Hi"},
        {"request, commentary is Codex's only", request(4), engines::EngineId::claude, "Hi there", "Hi there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start([&](SessionSetup& setup) { setup.engine = c.engine; });
        run_turn(c.origin);
        push(chunk("Hi"));
        push(chunk(" there", commentary));
        push(Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", "x"}}}});
        sync();
        EXPECT_EQ(read([](const Inner& in) { return in.reply_text; }), c.reply);
        EXPECT_EQ(read([](const Inner& in) { return in.answer_text; }), c.answer);
        const auto journalled = lines("update");
        ASSERT_EQ(journalled.size(), 3u);
        EXPECT_EQ(journalled[0].payload, chunk("Hi"));
        EXPECT_EQ(read([](const Inner& in) { return in.engine_updates; }), 3u);
        EXPECT_EQ(count("changed"), 0u);
    }
}

TEST_F(Pump, ToolCallsMarkTheAnswerAndRecordOurOwnServer) {
    start([](SessionSetup& setup) {
        setup.corvane_tools = brokered("corvane");
    });
    run_turn(request(9));
    push(chunk("Looking"));
    push(tool_call("t1", "mcp__corvane__post_in_room"));
    push(chunk("Posted. "));
    push(tool_call("t2", "mcp__other__read"));
    push(chunk("More"));
    push(Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}});
    push(chunk(" after"));
    sync();
    read([](const Inner& in) {
        // A break after a letter, none after a space.
        EXPECT_EQ(in.reply_text, "Looking\n\nPosted. More after");
        EXPECT_EQ(in.answer_text, in.reply_text);
        EXPECT_EQ(in.brokered_calls, (std::map<std::string, bool>{{"t1", true}, {"t2", false}}));
        EXPECT_EQ(in.post_calls, std::set<std::string>{"t1"});
        EXPECT_EQ(in.answer_mark_tool, std::string{"Looking\n\nPosted. More"}.size());
        EXPECT_EQ(in.answer_mark_post, in.answer_mark_tool);
        EXPECT_EQ(in.absorb.open_tools, std::set<std::string>{"t2"});
        return 0;
    });

    // A post call of an owner input's turn is not a reply point.
    start([](SessionSetup& setup) {
        setup.corvane_tools = brokered("corvane");
    });
    run_turn(owner_input());
    push(tool_call("t1", "mcp__corvane__post_in_room"));
    sync();
    EXPECT_TRUE(read([](const Inner& in) { return in.post_calls.empty() && in.brokered_calls.at("t1"); }));
}

TEST_F(Pump, TheFirstTextOrToolStepOfARequestTurnSendsItsContextReceipt) {
    struct Case {
        std::string name;
        Json update;
        bool receipt;
    };
    const Case cases[] = {
        {"tool call", tool_call("t", "Read"), true},
        {"tool call update", Json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"}}, true},
        {"text", chunk("x"), true},
        {"empty text", chunk(""), false},
        {"thought", Json{{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}}, false},
        {"usage", usage(1, 2), false},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink->clear();
        run_turn(request(6));
        session->inner.with([](Inner& in) {
            in.turn_ack = TurnAck{.prompt = std::nullopt, .request = 6, .turn = 2, .approve_requests = false};
            in.acp_session_id = "e-1";
            in.prompt_receipt = 3;
            in.context_supplied = false;
        });
        push(c.update, 4);
        sync();
        EXPECT_EQ(count("context_supplied"), c.receipt ? 1u : 0u);
        push(tool_call("later", "Read"), 5);
        sync();
        EXPECT_EQ(count("context_supplied"), 1u) << "one per turn";
    }
}

TEST_F(Pump, UsageReachesTheSinkOnANewBucketOrAfterTwoSeconds) {
    start();
    struct Step {
        std::uint64_t used, size;
        std::chrono::milliseconds later;
        bool passed_on;
    };
    const Step steps[] = {
        {50'000, 200'000, 0ms, true},      // bucket 5, first
        {51'000, 200'000, 1999ms, false},  // same bucket, too soon
        {52'000, 200'000, 1ms, true},      // 2,000 ms after the last emission
        {60'000, 200'000, 0ms, true},      // bucket 6
        {7, 0, 0ms, true},                 // size 0: bucket 0
        {~std::uint64_t{0}, 1, 0ms, true}, // overflowing product, largest bucket
    };
    std::size_t emitted = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.used);
        clock->advance(step.later);
        push(usage(step.used, step.size));
        sync();
        if (step.passed_on) ++emitted;
        EXPECT_EQ(count("usage"), emitted);
        EXPECT_EQ(read([](const Inner& in) { return in.usage->at("used").get<std::uint64_t>(); }), step.used);
    }
    EXPECT_EQ(read([](const Inner& in) { return *in.usage_bucket; }), ~std::uint64_t{0} / 5);
    // The stored form.
    push(Json{{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 4}, {"cost", {{"amount", 2}}}, {"_meta", {{"k", 1}}}});
    sync();
    EXPECT_EQ(read([](const Inner& in) { return in.usage->dump(); }),
              R"({"used":1,"size":4,"at":1700000002,"cost":{"amount":2},"meta":{"k":1}})");
}

TEST_F(Pump, BackgroundWorkOfARequestTurnWakesTheAbsorbWatch) {
    start();
    run_turn(request(2));
    Json background = usage(10, 100);
    background["_meta"] = {{"_claude/origin", {{"kind", "task-notification"}}}};
    push(background);
    sync();
    read([&](const Inner& in) {
        EXPECT_TRUE(in.own_turn_step);
        EXPECT_EQ(in.absorb.quiet_since, clock->monotonic_now());
        EXPECT_EQ(in.last_engine_update, clock->monotonic_now());
        return 0;
    });
    // The running turn's waiter finds the wake-up even if it was not waiting yet.
    support::run_task(runtime, session->absorbed.notified());

    push(chunk("text"));
    sync();
    EXPECT_FALSE(read([](const Inner& in) { return in.own_turn_step || in.absorb.quiet_since.has_value(); }));
    EXPECT_EQ(read([](const Inner& in) { return in.engine_updates; }), 2u);
}

TEST_F(Pump, OptionsKeepTheNewestReceiptAndAreAlwaysObserved) {
    start();
    session->inner.with([](Inner& in) { in.accept_config_options(10, Json::parse(R"([{"id":"model"}])")); });
    const auto options = [](std::string_view id) {
        return Json{{"sessionUpdate", "config_option_update"}, {"configOptions", {{{"id", id}}}}};
    };
    push(options("stale"), 5);
    sync();
    EXPECT_EQ(read([](const Inner& in) { return in.config_options.dump(); }), R"([{"id":"model"}])");
    EXPECT_EQ(count("observed_options"), 1u);
    EXPECT_EQ(count("changed"), 1u);
    push(options("fresh"), 20);
    sync();
    EXPECT_EQ(read([](const Inner& in) { return in.config_options.dump(); }), R"([{"id":"fresh"}])");
    EXPECT_EQ(read([](const Inner& in) { return in.config_options_seq; }), 20u);
}

TEST_F(Pump, TitleAndCommandsChangeTheSummary) {
    start();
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
    session->inner.with([](Inner& in) { in.turn_no = 4; });
    events->send(acp::ClaudeSdk{.message = init(Json::array({"mcp__gmail__gmail_get"})), .receipt = 2});
    sync();
    const auto confirmed = lines("helper_boundary");
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].payload.at("turn"), 4);
    EXPECT_EQ(confirmed[0].payload.at("list").at("claude_code_version"), nullptr);
    EXPECT_EQ(read([](const Inner& in) { return in.helper_init_turn; }), 4u);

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
