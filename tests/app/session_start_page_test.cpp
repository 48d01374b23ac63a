// A session started from a real page through the program's access list,
// router and start pipeline, on the scripted adapter behind a fake engine
// program and a signed-in fake platform: the page sees the session appear,
// prompts it, and sees the turn's lines in order and its end, and cancels a
// running turn.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "session_page_fixture.h"
#include "support/core.h"
#include "support/display.h"

namespace corvane::test {
namespace {

TEST_F(SessionStartPageTest, APageStartsASessionPromptsItAndSeesTheTurn) {
    const std::string sid = start_session();
    // Started and idle, waiting for its first input.
    EXPECT_EQ(find("main", "agent_session_start")->value.at("state"), "waiting");
    ASSERT_TRUE(support::pump_until([&] { return listed(sid); }));

    call("agent_session_prompt", {{"sid", sid}, {"text", "hello"}});
    const Report& prompted = await("main", "agent_session_prompt");
    ASSERT_TRUE(prompted.ok) << prompted.value;

    const auto ended = [&] {
        for (const auto& line : updates(sid))
            if (line.at("kind") == "turn_end") return true;
        return false;
    };
    ASSERT_TRUE(support::pump_until(ended));
    // In journal order (the admitted prompt is handed on after its commit, so
    // an engine's first chunk may reach the page before it), each seq once:
    // the commands the engine announced with the conversation, the prompt,
    // both chunks in the engine's order, then the turn's end.
    std::vector<Json> lines = updates(sid);
    std::ranges::sort(lines, {}, [](const Json& line) { return line.at("seq").get<std::uint64_t>(); });
    std::vector<std::string> turn;
    std::uint64_t last_seq = 0;
    for (const auto& line : lines) {
        EXPECT_GT(line.at("seq").get<std::uint64_t>(), last_seq) << line;
        last_seq = line.at("seq").get<std::uint64_t>();
        EXPECT_EQ(line.at("private_to_owner"), false);
        const std::string kind = line.at("kind").get<std::string>();
        if (kind == "prompt" || kind == "turn_end") turn.push_back(kind);
        if (kind == "update") {
            const std::string payload = line.at("payload").dump();
            if (line.at("payload").value("sessionUpdate", "") == "available_commands_update")
                turn.push_back("commands");
            else
                turn.push_back(payload.find("one") != std::string::npos   ? "one"
                               : payload.find("two") != std::string::npos ? "two"
                                                                          : payload);
        }
    }
    EXPECT_EQ(turn, (std::vector<std::string>{"commands", "prompt", "one", "two", "turn_end"}));
}

class CancelPageTest : public SessionStartPageTest {
protected:
    Json first_turn() const override { return {{"steps", Json::array({{{"wait", "cancel"}}})}}; }
};

TEST_F(CancelPageTest, APageCancelsARunningTurnAndGetsTheSummary) {
    const std::string sid = start_session();
    call("agent_session_prompt", {{"sid", sid}, {"text", "take your time"}});
    ASSERT_TRUE(await("main", "agent_session_prompt").ok);
    ASSERT_TRUE(support::pump_until([&] {
        for (const auto& line : scenario_->transcript())
            if (line.value("received", "") == "session/prompt") return true;
        return false;
    }));

    call("agent_session_cancel", {{"sid", sid}});
    const Report& cancelled = await("main", "agent_session_cancel");
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_EQ(cancelled.value.at("sid"), sid);
    // The engine ends its turn as cancelled; the page sees the cancel and the end.
    ASSERT_TRUE(support::pump_until([&] { return journalled(sid, "cancel") && journalled(sid, "turn_end"); }));
    for (const auto& line : updates(sid)) {
        if (line.at("kind") == "turn_end") {
            EXPECT_EQ(line.at("payload").dump(), R"({"stop_reason":"cancelled"})");
        }
    }
}

}  // namespace
}  // namespace corvane::test
