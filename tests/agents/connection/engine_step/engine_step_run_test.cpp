// One engine step run against the scripted adapter: the conversation's
// requests, what reaches the relay, the turn's refusals, and what is left
// on disk afterwards.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/step_run.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::engine_step {
namespace {

namespace fs = std::filesystem;
// Names the step's folder and is also the key under which the host opens and closes its tools.
const std::string step = "0123456789abcdef0123456789abcdef";

// Opens the step's tools as a broker would and records what it was asked.
class Host final : public StepHost {
public:
    // The server entry given back is the one the run puts into session/new. Its name has to match
    // the server in init_message, or the start report would not fit the step. The sender is
    // dropped, so no tool call comes through this host.
    std::expected<Json, std::string> open(const std::string& key, const std::vector<Tool>& tools, MsgSender) override {
        std::lock_guard lock{mutex_};
        calls_.push_back("open " + key + " " + tools_handle(tools).dump());
        return Json{{"name", "redezidid"}, {"command", "/bin/true"}, {"args", Json::array()}, {"env", Json::array()}};
    }
    void close(const std::string& key) override {
        std::lock_guard lock{mutex_};
        calls_.push_back("close " + key);
    }
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock{mutex_};
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;  // guarded by mutex_
};

// Builds the engine's start report. The folder carries a trailing slash that session/new does not
// have, and a step must still finish with both spellings. Pass the same tools flag as to order(),
// since the report has to list just what the step offers.
Json init_message(const fs::path& cwd, bool tools, Json extra = Json::object()) {
    Json message{{"type", "system"},
                 {"subtype", "init"},
                 {"cwd", cwd.string() + "/"},
                 {"model", "claude-test-1"},
                 {"skills", Json::array()},
                 {"slash_commands", Json::array()},
                 {"plugins", Json::array()},
                 {"tools", tools ? Json::array({"mcp__redezidid__lookup"}) : Json::array()},
                 {"mcp_servers", tools ? Json::array({Json{{"name", "redezidid"}, {"status", "connected"}}})
                                       : Json::array()}};
    // Replaces whole values, so a test can spoil a single field of a good report.
    for (auto& [key, value] : extra.items()) message[key] = value;
    return message;
}

Json chunk(std::string text) {
    return Json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
}

// Joins the text of all parts, so a test does not depend on how the answer was split.
std::string text_of(const std::vector<Msg>& messages) {
    std::string text;
    for (const auto& message : messages)
        if (const auto* part = std::get_if<Msg::Part>(&message.value)) text += part->text;
    return text;
}

class StepRun : public ::testing::Test {
protected:
    [[nodiscard]] fs::path steps() const { return root_ / "engine/steps"; }
    // The run sends the adapter a path with symbolic links resolved, while steps() is passed in as
    // it stands. A temporary folder may lie behind a link, so its root is resolved here; the step
    // folder itself need not exist yet.
    [[nodiscard]] fs::path scratch() const { return fs::weakly_canonical(root_.path()) / "engine/steps" / step; }

    Order order(bool tools) {
        Order made{.step = step, .engine = "claude-agent", .profile = "default", .model = "default",
                   .system = "be brief", .prompt = "hello", .seconds = 60, .answer_max = 100};
        if (tools) made.tools.push_back(Tool{"lookup", "finds things", Json{{"type", "object"}}});
        return made;
    }

    // Runs the step to its end; gives every message it sent, End last.
    std::vector<Msg> run(const support::AdapterScenario& adapter, Order asked) {
        auto argv = adapter.argv();
        // HOME and Claude's folder both point to temporary folders, so the cleanup that follows a
        // step works on what the test put there.
        Launch launch{.program = argv[0],
                      .args = {argv.begin() + 1, argv.end()},
                      .env = {{"HOME", home_.path().string()}, {"PATH", "/usr/bin:/bin"}},
                      .claude_dir = claude_.path()};
        auto [sender, receiver] = msg_channel();
        // Blocks until the run is over; its messages wait in the channel and are drained
        // afterwards.
        support::run_task(runtime_,
                          run_with(std::move(launch), steps(), std::move(asked), std::move(sender), stop_.take_watch(),
                                   host_, RunOptions{.clock = &clock_}),
                          std::chrono::seconds{60});
        std::vector<Msg> messages;
        while (auto message = receiver.try_receive()) messages.push_back(std::move(*message));
        return messages;
    }

    // Needs at least one message, and std::get throws if the last is not End. The reference points
    // into the given vector, which must outlive it.
    [[nodiscard]] static const Outcome& end_of(const std::vector<Msg>& messages) {
        return std::get<Msg::End>(messages.back().value).outcome;
    }
    // Turns the outcome into one word for the tables: the failure's reason, "done" or "cancelled".
    [[nodiscard]] static std::string failure_of(const std::vector<Msg>& messages) {
        const auto& outcome = end_of(messages);
        if (const auto* failed = std::get_if<Outcome::Failed>(&outcome.value)) return failed->reason;
        return std::holds_alternative<Outcome::Done>(outcome.value) ? "done" : "cancelled";
    }

    support::TempDir root_;
    support::TempDir home_;
    support::TempDir claude_;
    rt::SystemClock clock_;
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"}};
    std::shared_ptr<Host> host_ = std::make_shared<Host>();
    StopSource stop_;
};

TEST_F(StepRun, AnswersAndLeavesNothingBehind) {
    // The transcript and the log folder below are planted before the run, under the names derived
    // from the step folder's path and the session id s-1. The run has to find them by those names
    // alone and remove them.
    const auto transcript = claude_ / "projects" / *claude_cache_name(scratch().string()) / "s-1.jsonl";
    fs::create_directories(transcript.parent_path() / "memory");
    support::write_file(transcript, "{}\n");
    const auto logs = home_ / ".cache/claude-cli-nodejs" / *claude_cache_name(scratch().string()) / "mcp-logs-redezidid";
    fs::create_directories(logs);
    support::AdapterScenario adapter{Json{
        {"initialize", {{"agentCapabilities", {{"promptCapabilities", {{"image", false}}}}}}},
        {"sessions", {"s-1"}},
        {"sessionNew", {{{"steps", {{{"notify", {{"method", "_claude/sdkMessage"},
                                                  {"params", {{"sessionId", "s-1"},
                                                              {"message", init_message(scratch(), true)}}}}}}}}}}},
        {"prompts", {{{"steps", {chunk("hel"), chunk("lo")}},
                      {"stopReason", "end_turn"},
                      {"meta", {{"quota", {{"token_count", {{"inputTokens", 10}, {"cachedInputTokens", 5},
                                                             {"outputTokens", 7}}}}}}}}}}}};
    const auto messages = run(adapter, order(true));

    EXPECT_EQ(text_of(messages), "hello");
    const auto& done = std::get<Outcome::Done>(end_of(messages).value);
    EXPECT_EQ(done.stop, "end_turn");
    // The name comes from the start report; the order asked for "default".
    EXPECT_EQ(done.model, "claude-test-1");
    ASSERT_TRUE(done.usage);
    EXPECT_EQ((*done.usage)->dump(), R"({"input_tokens":15,"output_tokens":7})");

    std::optional<Json> created;
    // The adapter's own record of what it received shows the request as it went over the wire.
    for (const auto& line : adapter.transcript())
        if (line.value("received", "") == "session/new") created = line["params"];
    ASSERT_TRUE(created);
    EXPECT_EQ((*created)["cwd"], scratch().string());
    EXPECT_EQ((*created)["mcpServers"][0]["name"], "redezidid");
    EXPECT_EQ((*created)["_meta"]["systemPrompt"], "be brief");

    // Compares the full list, so a second open, a missing close or a wrong order would each fail.
    EXPECT_EQ(host_->calls(),
              (std::vector<std::string>{
                  "open " + step + R"( [{"name":"lookup","description":"finds things","inputSchema":{"type":"object"}}])",
                  "close " + step}));
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_FALSE(fs::exists(transcript.parent_path())) << "transcript and its empty project folder";
    EXPECT_FALSE(fs::exists(logs.parent_path()));
}

TEST_F(StepRun, TheTurnRefusesWhatTheStepDoesNotOffer) {
    // An engine tool, which the step does not offer.
    const Json foreign_call = {{"update",
                                {{"sessionUpdate", "tool_call"},
                                 {"toolCallId", "t1"},
                                 {"title", "Bash"},
                                 {"_meta", {{"claudeCode", {{"toolName", "Bash"}}}}}}}};
    // The tool is one the step offers, so the refusal can come from the options alone: there is no
    // way here to allow just this one call.
    const Json always_only = {
        {"permission",
         {{"toolCall", {{"toolCallId", "t2"}, {"_meta", {{"claudeCode", {{"toolName", "mcp__redezidid__lookup"}}}}}}},
          {"options", {{{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}}}}}}};
    struct Case {
        const char* what;
        Json init_extra;
        Json prompt_steps;
        bool tools;
        std::string word;
    };
    // A null init_extra means that no start report is sent at all, whereas an empty object sends a
    // good one.
    const Case cases[] = {
        {"a tool call outside the step's tools", Json::object(), Json::array({foreign_call}), true, "tool_refused"},
        {"a permission offering only allow_always", Json::object(), Json::array({always_only}), true, "tool_refused"},
        {"a skill in the start report", {{"skills", Json::array({"review"})}}, Json::array({chunk("x")}), false,
         "boundary"},
        {"no start report", nullptr, Json::array({chunk("x")}), false, "unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json new_steps = Json::array();
        if (!c.init_extra.is_null())
            new_steps.push_back({{"notify", {{"method", "_claude/sdkMessage"},
                                             {"params", {{"sessionId", "s-1"},
                                                         {"message", init_message(scratch(), c.tools, c.init_extra)}}}}}});
        support::AdapterScenario adapter{Json{{"sessions", {"s-1"}},
                                              {"sessionNew", {{{"steps", new_steps}}}},
                                              {"prompts", {{{"steps", c.prompt_steps}}}}}};
        // The last two rows script a chunk "x", yet no text may reach the relay: text has to wait
        // until the start report has been accepted.
        const auto messages = run(adapter, order(c.tools));
        EXPECT_EQ(failure_of(messages), c.word);
        EXPECT_EQ(text_of(messages), "");
        EXPECT_FALSE(fs::exists(scratch()));
        // Each run takes a watch from the source, so the next row gets a fresh one.
        stop_ = StopSource{};
    }
}

TEST_F(StepRun, ToolsWithoutAHostFailAndTheFolderGoes) {
    // Without a host nobody can open the step's tools. The run has to notice this before it starts
    // the adapter and still remove the folder.
    host_.reset();
    support::AdapterScenario adapter{Json::object()};
    const auto messages = run(adapter, order(true));
    EXPECT_EQ(failure_of(messages), "failed");
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_TRUE(adapter.transcript().empty()) << "no adapter was started";
}

TEST_F(StepRun, AStopEndsTheStepCancelled) {
    // The prompt sends some text and then waits forever, so the turn cannot finish by itself and
    // the stop has to end it.
    support::AdapterScenario adapter{Json{
        {"sessions", {"s-1"}},
        {"sessionNew", {{{"steps", {{{"notify", {{"method", "_claude/sdkMessage"},
                                                  {"params", {{"sessionId", "s-1"},
                                                              {"message", init_message(scratch(), false)}}}}}}}}}}},
        {"prompts", {{{"steps", {chunk("partial"), {{"wait", "forever"}}}}}}}}};
    auto watch = std::make_shared<StopSource>();
    // The fixture's source is a copy of the one the thread holds; the test relies on both reaching
    // the same watch.
    stop_ = *watch;
    // Waits until the adapter has the prompt, so that the stop lands in the middle of a turn. The
    // thread is declared after the adapter it reads, so it is joined before the adapter goes away.
    std::jthread stopper{[&adapter, watch] {
        const bool prompted = support::wait_until([&] {
            for (const auto& line : adapter.transcript())
                if (line.value("received", "") == "session/prompt") return true;
            return false;
        });
        // The result is ignored because the stop must go out either way; otherwise a prompt that
        // was missed would leave the run waiting.
        static_cast<void>(prompted);
        watch->stop();
    }};
    const auto messages = run(adapter, order(false));
    EXPECT_EQ(failure_of(messages), "cancelled");
    EXPECT_FALSE(fs::exists(scratch()));
}

}  // namespace
}  // namespace corvane::agents::engine_step
