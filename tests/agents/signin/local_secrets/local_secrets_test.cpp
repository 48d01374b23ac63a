// The secret scrubber and the local secrets tool server: released values
// hidden in every text and in streamed chunks that split them, the tool
// server's answers, and the private files on a real file system.
//
// No test here hides a value for the whole run (that is the token store's
// business, tested with it), so the hidden list stays empty and each test
// starts from no released values.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/released/released.h"
#include "agents/signin/local_secrets/tools.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::local_secrets {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view secret = "s3cr3t-VALUE-42";

Json chunk(std::string_view kind, std::string_view text) {
    return Json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}
std::string text_of(const Json& line) { return line.at("content").at("text").get<std::string>(); }

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class ScrubTest : public ::testing::Test {
protected:
    void SetUp() override {
        released::end_all();
        ASSERT_TRUE(hidden_values().empty());
    }
    void TearDown() override { released::end_all(); }
};

TEST_F(ScrubTest, WithoutValuesEveryEntryPointGivesItsInputBack) {
    const std::string text = R"({ "a" : 1,  "b":"s3cr3t" })";
    EXPECT_EQ(scrub_json_text(text), text);
    EXPECT_EQ(scrub(text), text);
    const Json line = chunk("agent_message_chunk", "no secret here");
    EXPECT_EQ(scrub_line("s1", "update", line), line);
    Json reply{{"text", "x"}};
    scrub_strings(reply);
    EXPECT_EQ(reply, (Json{{"text", "x"}}));
}

TEST_F(ScrubTest, ReleasedValuesAreHiddenInEveryText) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", secret);
    state.remember("s1", "s3cr3t");  // inside the longer one
    state.remember("s1", R"(pa"ss)");

    EXPECT_EQ(scrub("a s3cr3t-VALUE-42 and s3cr3t-VALUE-42 or s3cr3t"),
              "a [secret hidden] and [secret hidden] or [secret hidden]");
    // Compact JSON back, even without an occurrence; member names are kept.
    EXPECT_EQ(scrub_json_text(R"({ "s3cr3t" : "x",  "n": 1 })"), R"({"s3cr3t":"x","n":1})");
    EXPECT_EQ(scrub_json_text(R"({"a":["pa\"ss", {"b": "s3cr3t-VALUE-42!"}]})"),
              R"({"a":["[secret hidden]",{"b":"[secret hidden]!"}]})");
    EXPECT_EQ(scrub_json_text("not json pa\"ss"), "not json [secret hidden]");
    // An adapter's error line holds the value in its JSON-escaped form.
    EXPECT_EQ(scrub(R"(error: {"token":"pa\"ss"})"), R"(error: {"token":"[secret hidden]"})");
    EXPECT_EQ(scrub_line("s1", "prompt", Json{{"s3cr3t", {"s3cr3t", 5}}}),
              (Json{{"s3cr3t", {"[secret hidden]", 5}}}));
    // Scrubbed text is written as the plain string it holds.
    EXPECT_EQ(Json(scrubbed("a title with s3cr3t-VALUE-42")).dump(), R"("a title with [secret hidden]")");

    state.end("s1");
    EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "s3cr3t-VALUE-42");
}

TEST_F(ScrubTest, AValueSplitAcrossChunksOfOneStreamNeverShows) {
    SecretsState state{"/nonexistent"};
    state.remember("s1", secret);

    const auto first = scrub_line("s1", "update", chunk("agent_message_chunk", "key: s3cr3t-VA"));
    EXPECT_EQ(text_of(first), "key: ");
    // The thought stream is its own: the message's held part does not join it.
    EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_thought_chunk", "LUE-42"))), "LUE-42");
    const auto second = scrub_line("s1", "update", chunk("agent_message_chunk", "LUE-42 done"));
    EXPECT_EQ(text_of(second), "[secret hidden] done");

    // What only looked like the start of the value comes out with the next chunk.
    EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_message_chunk", "then s3c"))), "then ");
    EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_message_chunk", "ond"))), "s3cond");

    // A turn that ends while something is held drops it and says so.
    EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_message_chunk", "x s3cr3t-V"))), "x ");
    const auto ended = scrub_line("s1", "turn_end", Json{{"stopReason", "end_turn"}});
    EXPECT_EQ(ended, (Json{{"stopReason", "end_turn"}, {"held_text", "[secret hidden]"}}));
    EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_message_chunk", "ALUE-42"))), "ALUE-42");
    EXPECT_EQ(scrub_line("s1", "turn_end", Json::object()), Json::object());
}

TEST_F(ScrubTest, AValueOneSessionFetchedIsHiddenInAnotherSessionsOutput) {
    SecretsState{"/nonexistent"}.remember("a", secret);
    EXPECT_EQ(scrub("b printed s3cr3t-VALUE-42"), "b printed [secret hidden]");
    EXPECT_EQ(scrub_line("b", "update", Json{{"sessionUpdate", "tool_call_update"}, {"out", "s3cr3t-VALUE-42"}}),
              (Json{{"sessionUpdate", "tool_call_update"}, {"out", "[secret hidden]"}}));
    EXPECT_EQ(text_of(scrub_line("b", "update", chunk("agent_message_chunk", "b: s3cr3t-VA"))), "b: ");
    EXPECT_EQ(text_of(scrub_line("b", "update", chunk("agent_message_chunk", "LUE-42."))), "[secret hidden].");
}

// A session's output still on its way when its grant ends is scrubbed with
// its values, a stream split across the end included; the last hold of the
// session forgets them, whichever end came.
TEST_F(ScrubTest, ValuesOutliveTheGrantUntilTheSessionsLastHoldGoes) {
    SecretsState state{"/nonexistent"};
    const std::function<void()> ends[] = {[&] { state.end("s1"); }, [&] { static_cast<void>(state.end_all()); }};
    for (const auto& end : ends) {
        state.remember("s1", secret);
        std::optional<OutputHold> pump{std::in_place, "s1"};
        std::optional<OutputHold> turn{std::in_place, "s1"};
        EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_message_chunk", "key: s3cr3t-VA"))), "key: ");
        end();
        EXPECT_EQ(text_of(scrub_line("s1", "update", chunk("agent_message_chunk", "LUE-42 done"))),
                  "[secret hidden] done");
        OutputHold moved{std::move(*pump)};
        pump.reset();
        EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "[secret hidden]");
        turn.reset();
        EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "[secret hidden]");
        {
            const OutputHold last{std::move(moved)};
        }
        EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "s3cr3t-VALUE-42");
    }
    // A session that ended with no hold left forgets at once; a later hold
    // of it keeps nothing.
    state.remember("s1", secret);
    state.end("s1");
    const OutputHold late{"s1"};
    EXPECT_EQ(scrub("s3cr3t-VALUE-42"), "s3cr3t-VALUE-42");
}

TEST(ScrubSteps, TailsAndTheTokenPrefix) {
    const std::string token = "sk-ant-oat01-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::vector<std::string> hidden{token};
    // Only what follows the vendor prefix is held back.
    EXPECT_EQ(hidden_tail(hidden, "", "see sk-ant-oat01-"), 0U);
    EXPECT_EQ(hidden_tail(hidden, "", "see sk-ant-oat01-ABC"), 3U);
    EXPECT_EQ(hidden_tail(hidden, "sk-ant-oat01-", "ABC"), 3U);
    EXPECT_EQ(finish_behind(hidden, "sk-ant-oat01-", "ABCDEFGHIJKLMNOPQRSTUVWXYZ and"), "[secret hidden] and");
    EXPECT_EQ(finish_behind(hidden, "sk-ant-o", "at01-ABCDEFGHIJKLMNOPQRSTUVWXYZ"), "[secret hidden]");
    EXPECT_EQ(finish_behind(hidden, "sk-ant-oat01-", "ABD"), "ABD");

    // Lengths are bytes: "é" is two.
    const std::vector<std::string> released{"\xC3\xA9t\xC3\xA9", "tea"};
    EXPECT_EQ(held_tail(released, "caf\xC3\xA9"), 2U);
    EXPECT_EQ(held_tail(released, "caf\xC3\xA9t"), 3U);
    EXPECT_EQ(held_tail(released, "plain"), 0U);
    EXPECT_EQ(held_tail(released, "a tea"), 0U);  // a whole value is not held
    EXPECT_EQ(last_chars("short"), "short");
    EXPECT_EQ(last_chars("0123456789abcdef"), "3456789abcdef");
    // The tail starts at a character boundary.
    EXPECT_EQ(last_chars("a\xC3\xA9" "0123456789ab"), "0123456789ab");
}

// ---- the tool server

class RecordingRelease final : public Release {
public:
    boost::asio::awaitable<std::expected<std::string, std::string>> release(std::string sid,
                                                                           std::string name) override {
        asked.emplace_back(sid + "/" + name);
        co_return answer;
    }
    std::expected<std::string, std::string> answer = std::string{secret};
    std::vector<std::string> asked;
};

class ToolsTest : public ScrubTest {
protected:
    std::optional<Json> call(const std::string& line, const std::string& sid = "sess-1") {
        auto answered = support::run_task(runtime, handle(line, sid, state, release));
        if (!answered) return std::nullopt;
        return Json::parse(*answered);
    }
    Json tool(const std::string& tool, const std::string& name, const std::string& sid = "sess-1") {
        const Json request{{"jsonrpc", "2.0"},
                           {"id", 7},
                           {"method", "tools/call"},
                           {"params", {{"name", tool}, {"arguments", {{"name", name}}}}}};
        auto answer = call(request.dump(), sid);
        EXPECT_TRUE(answer);
        const auto& result = answer->at("result");
        auto payload = Json::parse(result.at("content").at(0).at("text").get<std::string>());
        payload["isError"] = result.at("isError");
        return payload;
    }

    rt::Runtime runtime;
    support::TempDir data{"corvane-secrets"};
    std::filesystem::path root = data / "agents" / "secrets";
    SecretsState state{root};
    RecordingRelease release;
};

TEST_F(ToolsTest, RequestsAreAnsweredByTheRules) {
    EXPECT_EQ(call("nonsense")->dump(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
    EXPECT_FALSE(call(R"({"method":"ping"})"));
    EXPECT_FALSE(call(R"({"id":1,"method":"notifications/initialized"})"));
    EXPECT_FALSE(call("[1,2]"));
    EXPECT_EQ(call("  {\"id\":\"a\",\"method\":\"ping\"}  ")->dump(), R"({"jsonrpc":"2.0","id":"a","result":{}})");
    EXPECT_EQ(call(R"({"id":2,"method":"initialize"})")->at("result").at("protocolVersion"), "2025-06-18");
    const auto initialized = call(R"({"id":2,"method":"initialize","params":{"protocolVersion":"x-1"}})");
    EXPECT_EQ(initialized->at("result").at("protocolVersion"), "x-1");
    EXPECT_EQ(initialized->at("result").at("serverInfo").at("name"), "ruzazered_ivizuvu");
    const auto listed = call(R"({"id":3,"method":"tools/list"})")->at("result").at("tools");
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("name"), "fetch_secret");
    EXPECT_EQ(listed[1].at("inputSchema").dump(),
              R"({"type":"object","properties":{"name":{"type":"string","description":"The secret's name, as list_secrets shows it."}},"required":["name"],"additionalProperties":false})");
    EXPECT_EQ(call(R"({"id":4,"method":"tools/call","params":{"name":"other"}})")->at("error").at("code"), -32602);
    EXPECT_EQ(call(R"({"id":5,"method":"resources/list"})")->at("error").dump(),
              R"({"code":-32601,"message":"method not found"})");
    EXPECT_TRUE(release.asked.empty());
}

TEST_F(ToolsTest, BadNamesAreRefusedWithoutAskingThePlatform) {
    for (const auto& name : std::vector<std::string>{"abc", "1A", "CORVANE_X", "VORN_KEY", std::string(65, 'A'), ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tool("fetch_secret", name), (Json{{"error", "invalid_name"}, {"isError", true}}));
    }
    EXPECT_EQ(tool("fetch_secret", "KEY", ".hidden"), (Json{{"error", "invalid_name"}, {"isError", true}}));
    EXPECT_EQ(tool("forget_secret", "k"), (Json{{"error", "invalid_name"}, {"isError", true}}));
    EXPECT_TRUE(release.asked.empty());
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(ToolsTest, AFetchedSecretIsAPrivateFileAnsweredByPathAndSize) {
    release.answer = std::string(16'384, 'v');
    EXPECT_EQ(tool("fetch_secret", "API_KEY_2"),
              (Json{{"path", (root / "sess-1" / "API_KEY_2").string()}, {"bytes", 16'384}, {"isError", false}}));
    EXPECT_EQ(release.asked, std::vector<std::string>{"sess-1/API_KEY_2"});
    EXPECT_EQ(support::read_file(root / "sess-1" / "API_KEY_2"), std::string(16'384, 'v'));
    EXPECT_EQ(mode_of(root), 0700U);
    EXPECT_EQ(mode_of(root / "sess-1"), 0700U);
    EXPECT_EQ(mode_of(root / "sess-1" / "API_KEY_2"), 0600U);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{root / "sess-1"}, {}), 1);
    EXPECT_EQ(scrub(std::string(16'384, 'v')), "[secret hidden]");

    release.answer = std::string(16'385, 'w');
    EXPECT_EQ(tool("fetch_secret", "BIG"), (Json{{"error", "write_failed"}, {"isError", true}}));
    EXPECT_EQ(scrub(std::string(16'385, 'w')), std::string(16'385, 'w'));
    release.answer = std::string{};
    EXPECT_EQ(tool("fetch_secret", "EMPTY"), (Json{{"error", "write_failed"}, {"isError", true}}));
    release.answer = std::unexpected(std::string{"signed_out"});
    EXPECT_EQ(tool("fetch_secret", "OTHER"), (Json{{"error", "signed_out"}, {"isError", true}}));
    EXPECT_FALSE(std::filesystem::exists(root / "sess-1" / "BIG"));
}

TEST_F(ToolsTest, AForgottenFileStaysHiddenUntilTheGrantEnds) {
    EXPECT_EQ(tool("forget_secret", "NEVER"), (Json{{"forgotten", false}, {"isError", false}}));
    EXPECT_EQ(tool("fetch_secret", "TOKEN"), (Json{{"path", (root / "sess-1" / "TOKEN").string()},
                                                   {"bytes", secret.size()},
                                                   {"isError", false}}));
    EXPECT_EQ(tool("forget_secret", "TOKEN"), (Json{{"forgotten", true}, {"isError", false}}));
    EXPECT_FALSE(std::filesystem::exists(root / "sess-1" / "TOKEN"));
    EXPECT_EQ(scrub("got s3cr3t-VALUE-42"), "got [secret hidden]");

    state.end("sess-1");
    EXPECT_FALSE(std::filesystem::exists(root / "sess-1"));
    EXPECT_EQ(scrub("got s3cr3t-VALUE-42"), "got s3cr3t-VALUE-42");
}

TEST_F(ToolsTest, FoldersOthersCouldReachAreRefused) {
    std::filesystem::create_directories(root / "sess-1");
    std::filesystem::permissions(root / "sess-1", std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    EXPECT_EQ(write_private(root, "sess-1", "KEY", "v").error(), std::errc::permission_denied);
    const auto elsewhere = data / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, root / "sess-2");
    EXPECT_FALSE(write_private(root, "sess-2", "KEY", "v"));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(ToolsTest, TheSweepEmptiesTheRootAndRemovesALinkedRootAsALink) {
    std::filesystem::create_directories(root / "old-session" / "deep");
    support::write_file(root / "old-session" / "KEY", "v");
    support::write_file(root / "stray", "x");
    std::filesystem::create_symlink(data / "nowhere", root / "dangling");
    EXPECT_EQ(state.sweep(), 3U);
    EXPECT_TRUE(std::filesystem::is_empty(root));

    // A root that is a link is never listed: the folder it points to keeps
    // its files.
    std::filesystem::remove(root);
    const auto target = data / "target";
    std::filesystem::create_directories(target / "keep");
    support::write_file(target / "keep" / "file", "mine");
    std::filesystem::create_directory_symlink(target, root);
    EXPECT_EQ(state.sweep(), 0U);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
    EXPECT_EQ(support::read_file(target / "keep" / "file"), "mine");

    std::filesystem::create_directory_symlink(target, root);
    state.end("keep");
    EXPECT_EQ(state.end_all(), 0U);
    EXPECT_EQ(support::read_file(target / "keep" / "file"), "mine");
}

}  // namespace
}  // namespace corvane::agents::local_secrets
