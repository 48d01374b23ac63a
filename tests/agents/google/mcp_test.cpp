// The helper's MCP client over real pipes. A raw helper written from the
// test says what the published SDK never would (banners, text ids, its own
// requests, lines past the limit, an early end), and time moves only when a
// test moves the clock; one run against a server on the published SDK shows
// the exchange a real helper accepts.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/connection/acp/core.h"
#include "agents/connection/process/process.h"
#include "agents/google/mcp.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::google {
namespace {

using namespace std::chrono_literals;
// Exercises a line-based JSON-RPC client by playing the other side of its two pipes. A request
// runs as a task on the runtime while the test thread reads what was written, says something back
// and then collects the outcome from a future. Outcomes are a result or one of two failures, told
// apart by whether time ran out. Request deadlines follow the manual clock, so timeouts cost no
// real waiting; the last test uses a live child process and the system clock instead.
constexpr auto sign_in_failed = McpFailure::sign_in_failed;
constexpr auto sign_in_timeout = McpFailure::sign_in_timeout;
using Outcome = std::expected<Json, McpFailure>;
using ToolOutcome = std::expected<std::string, McpFailure>;

// Real time, limiting how long a broken test can hang. The deadline below is handed to the client
// and measured on its clock, so in the fixture its 30 seconds pass only when a test advances them.
constexpr auto bound = 10s;
constexpr auto deadline = 30s;

// The helper's ends of its two pipes, driven by the test thread.
class RawHelper {
public:
    RawHelper() {
        int output[2];
        int input[2];
        // Close-on-exec keeps these ends out of child processes. An inherited writing end would
        // hold the pipe open, and the client would not see the end of output after a hang-up.
        if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        client_reads = process::UniqueFd{output[0]};
        says_ = process::UniqueFd{output[1]};
        hears_ = process::UniqueFd{input[0]};
        client_writes = process::UniqueFd{input[1]};
    }

    // Blocks until all of `bytes` is in the pipe (or the client is gone).
    void say(std::string_view bytes) {
        while (!bytes.empty()) {
            // A write may take part of the bytes, so the loop drops what went in and continues. It
            // blocks while the pipe is full, so long lines are said from another thread.
            auto written = process::write_to_pipe(says_.get(), bytes);
            if (!written) return;
            bytes.remove_prefix(*written);
        }
    }

    // The next line the client wrote, without its line feed; empty when
    // nothing came within the bound.
    std::string heard() {
        for (;;) {
            // One read can bring several lines. The surplus stays in pending_ and is looked at
            // before waiting again, otherwise a line already received could be missed.
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd ready{.fd = hears_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds{bound}.count())) != 1) return {};
            char chunk[4096];
            const auto got = ::read(hears_.get(), chunk, sizeof chunk);
            if (got <= 0) return {};
            pending_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The client sees the end of output once it has read what is still in the pipe.
    void hang_up() { says_ = {}; }
    // With no reader left, the client's next write to this pipe fails.
    void stop_listening() { hears_ = {}; }

    process::UniqueFd client_reads;
    process::UniqueFd client_writes;

private:
    process::UniqueFd says_;
    process::UniqueFd hears_;
    std::string pending_;
};

// The id is pasted in as raw JSON, so a caller can pass 1, a quoted "1" or 1.0. The rest brings
// its own leading comma: reply("1", R"(,"result":2)") gives {"jsonrpc":"2.0","id":1,"result":2}
// and a line feed.
std::string reply(std::string_view id, std::string_view rest) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{}{}}})", id, rest) + "\n";
}

class McpClient : public ::testing::Test {
protected:
    template <typename T>
    static T settled(std::future<T>& outcome) {
        // Calling get on an unfinished future would block without limit, so a stuck client becomes
        // an exception that fails the test.
        if (outcome.wait_for(bound) != std::future_status::ready) throw std::runtime_error("the client did not finish");
        return outcome.get();
    }

    // Returns at once with the request running on the runtime's threads, which leaves the test
    // thread free to act as the helper.
    std::future<Outcome> ask(std::string_view method = "tools/list", std::chrono::nanoseconds limit = deadline) {
        return support::start(runtime_, mcp_.request(method, Json::object(), limit));
    }

    // A new helper and a new client on it, for each case of a table.
    void fresh(std::size_t line_limit = max_helper_line_bytes) {
        helper_ = RawHelper{};
        // A new client counts its request ids from 1 again, which lets each table case answer with
        // id 1.
        mcp_ = Mcp{std::move(helper_.client_reads), std::move(helper_.client_writes), clock_, line_limit};
    }

    // Waits until the client sleeps on its deadline, then lets it pass.
    void run_out(std::chrono::nanoseconds limit = deadline) {
        // Advancing before the client has begun its wait would move the start of the deadline
        // along with the clock, and the request would then never time out.
        ASSERT_TRUE(support::wait_until([&] { return clock_.sleepers() > 0; }));
        clock_.advance(limit);
    }

    // The order of these members matters. The client takes its pipe ends out of helper_ and is
    // given clock_, so both must be built before it, and destruction in reverse order ends the
    // client before the clock and the runtime.
    rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2, .blocking_threads = 1, .name = "mcp-test"}};
    rt::ManualClock clock_;
    RawHelper helper_;
    Mcp mcp_{std::move(helper_.client_reads), std::move(helper_.client_writes), clock_};
};

TEST_F(McpClient, HandshakeSkipsBannerAndBlankLines) {
    auto done = support::start(runtime_, mcp_.handshake("1.2.3"));
    EXPECT_EQ(helper_.heard(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"my-corvane","version":"1.2.3"}}})");
    // The banner is not JSON and the other two lines are blank, one with spaces and a carriage
    // return. Failing on any of them would break the handshake before the reply is reached.
    helper_.say("Workspace extension ready\n\n   \r\n" + reply("1", R"(,"result":{"protocolVersion":"2025-06-18"})"));
    // The notification carries no id, so no answer is awaited and the handshake finishes without
    // the helper saying more.
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_TRUE(settled(done).has_value());
}

TEST_F(McpClient, AnswersTheHelpersOwnRequestsWhileWaiting) {
    auto outcome = ask();
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    helper_.say(R"({"jsonrpc":"2.0","id":"a1","method":"ping"})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})"
                "\n"
                R"({"jsonrpc":"2.0","id":7,"method":"roots/list"})"
                "\n");
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","id":"a1","result":{}})");
    // The notification between the two requests gets no answer, so the next line heard belongs to
    // id 7. Ids go back in their own type, text as text and number as number, and the code -32601
    // is JSON-RPC's "method not found".
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"not supported"}})");
    helper_.say(reply("1", R"(,"result":{"tools":[]})"));
    const Json tools{{"tools", Json::array()}};
    EXPECT_EQ(settled(outcome), Outcome{tools});
}

TEST_F(McpClient, ATextIdIsNotTheReplyAndTheNextRequestTakesTheNextId) {
    auto first = ask();
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    // The ping's answer shows the client has read past the text id.
    helper_.say(reply(R"("1")", R"(,"result":{})") + R"({"jsonrpc":"2.0","id":"p","method":"ping"})" + "\n");
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    run_out();
    // The client stays usable after a timeout, and the next request goes out on the same pipes.
    EXPECT_EQ(settled(first), Outcome{std::unexpected(sign_in_timeout)});

    auto second = ask("resources/list");
    EXPECT_EQ(helper_.heard(), R"({"jsonrpc":"2.0","id":2,"method":"resources/list","params":{}})");
    // Id 1 is not used again after its timeout, so the late reply is recognised as belonging to
    // nobody and skipped. Reusing the id would hand "late" to the second request.
    helper_.say(reply("1", R"(,"result":"late")") + reply("2", R"(,"result":"mine")"));
    EXPECT_EQ(settled(second), Outcome{Json("mine")});
}

TEST_F(McpClient, HeldToTheLineLimit) {
    EXPECT_EQ(max_helper_line_bytes, std::size_t{64} * 1024 * 1024);
    // Five reads and a bit: the line is gathered across reads, as a long
    // one at the real limit is.
    constexpr std::size_t limit = 5 * acp::read_buffer_size + 3;
    fresh(limit);
    // A reply padded with spaces to exactly the limit is read; one byte more fails.
    const std::string line = R"({"jsonrpc":"2.0","id":1,"result":"fits"})";
    // Trailing spaces are legal JSON whitespace, so the padding changes the length and not the
    // meaning. The line feed is not counted towards the limit.
    const std::string at_limit = line + std::string(limit - line.size(), ' ') + "\n";
    auto fits = ask();
    ASSERT_FALSE(helper_.heard().empty());
    // Saying the line from the test thread could block on a full pipe before that thread gets to
    // wait for the outcome.
    std::jthread writer{[&] { helper_.say(at_limit); }};
    EXPECT_EQ(settled(fits), Outcome{Json("fits")});
    // The first line must be completely written before the next writer uses the same pipe.
    writer.join();

    auto over = ask();
    ASSERT_FALSE(helper_.heard().empty());
    // The long line is all spaces and a valid reply to id 2 follows it. A client that skipped it
    // as blank would return 1, so the expected failure shows that passing the limit ends the
    // request.
    const std::string over_limit = std::string(limit + 1, ' ') + "\n" + reply("2", R"(,"result":1)");
    // This thread may be stuck in a full pipe. It is joined when the test body ends, before the
    // fixture's client is destroyed, so the client has to be replaced first or the join would wait
    // forever.
    std::jthread long_writer{[&] { helper_.say(over_limit); }};
    EXPECT_EQ(settled(over), Outcome{std::unexpected(sign_in_failed)});
    // The client has stopped reading; the writer gets EPIPE once the pipe goes.
    mcp_ = Mcp{process::UniqueFd{}, process::UniqueFd{}, clock_};
}

// The text in said goes into the pipe unchanged, so a case can leave out the line feed or send
// bytes that are not text.
struct ReplyCase {
    std::string_view name;
    std::string said;
    Outcome outcome;
};

TEST_F(McpClient, RepliesReadAsTheRequestsOutcome) {
    // A null result is still a result, while the mere presence of an error key fails the request,
    // even with null or beside a result. The reply with id 1.0 does not match the integer 1, so
    // that case fails through the end of output that follows.
    const ReplyCase cases[] = {
        {"null result", reply("1", R"(,"result":null)"), Outcome{Json(nullptr)}},
        {"no result", reply("1", ""), std::unexpected(sign_in_failed)},
        {"null error", reply("1", R"(,"error":null)"), std::unexpected(sign_in_failed)},
        {"error and result", reply("1", R"(,"error":{"code":1},"result":{})"), std::unexpected(sign_in_failed)},
        {"last line without a line feed", R"({"jsonrpc":"2.0","id":1,"result":2})", Outcome{Json(2)}},
        {"output ends first", "starting\n", std::unexpected(sign_in_failed)},
        {"not UTF-8", "\xff\xfe\n" + reply("1", R"(,"result":2)"), std::unexpected(sign_in_failed)},
        {"float id skipped", reply("1.0", R"(,"result":1)"), std::unexpected(sign_in_failed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto outcome = ask();
        // Nothing waits for the request to arrive first: the pipe keeps the bytes until the client
        // reads them, and they stay readable after the hang-up.
        helper_.say(c.said);
        // Every case ends with the output: a client still waiting would time
        // out only when the clock moves, which it never does here.
        helper_.hang_up();
        EXPECT_EQ(settled(outcome), c.outcome);
    }
}

TEST_F(McpClient, AHelperThatStopsReadingFailsTheRequest) {
    helper_.stop_listening();
    auto outcome = ask();
    // The write error alone ends the request, as the clock does not move here.
    EXPECT_EQ(settled(outcome), Outcome{std::unexpected(sign_in_failed)});
}

struct ToolCase {
    std::string_view name;
    std::string result;
    ToolOutcome outcome;
};

TEST_F(McpClient, ToolResultsReadAsTextOrFailureWords) {
    // The first item of type text decides: if its text is not a string the call fails, and later
    // items are not tried. A text that parses as a JSON object with an error counts as a failure,
    // and as a timeout when the error is a string containing "timed out" in any case. The same
    // words as plain text, or an error inside an array, come back as ordinary text. The isError
    // flag counts only as a real boolean, so the string "true" is ignored.
    const ToolCase cases[] = {
        {"first text item", R"({"content":[{"type":"image"},{"type":"text","text":"ok"}]})", ToolOutcome{"ok"}},
        {"first text item has no text",
         R"({"content":[{"type":"text","text":5},{"type":"text","text":"later"}]})",
         std::unexpected(sign_in_failed)},
        {"no text item", R"({"content":[{"type":"image"}]})", std::unexpected(sign_in_failed)},
        {"content not an array", R"({"content":{"type":"text","text":"ok"}})", std::unexpected(sign_in_failed)},
        {"error timed out in capitals",
         R"({"content":[{"type":"text","text":"{\"error\":\"Request Timed Out\"}"}]})",
         std::unexpected(sign_in_timeout)},
        {"error object", R"({"content":[{"type":"text","text":"{\"error\":{\"code\":401}}"}]})",
         std::unexpected(sign_in_failed)},
        {"JSON array text", R"({"content":[{"type":"text","text":"[{\"error\":1}]"}]})",
         ToolOutcome{R"([{"error":1}])"}},
        {"plain words", R"({"content":[{"type":"text","text":"timed out"}]})", ToolOutcome{"timed out"}},
        {"isError with plain words", R"({"isError":true,"content":[{"type":"text","text":"quota exceeded"}]})",
         std::unexpected(sign_in_failed)},
        {"isError with a timed-out error",
         R"({"isError":true,"content":[{"type":"text","text":"{\"error\":\"timed out\"}"}]})",
         std::unexpected(sign_in_timeout)},
        {"isError as text", R"({"isError":"true","content":[{"type":"text","text":"ok"}]})", ToolOutcome{"ok"}},
        {"isError without text", R"({"isError":true,"content":[]})", std::unexpected(sign_in_failed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto outcome = support::start(runtime_, mcp_.call_tool("people_getMe", deadline));
        EXPECT_EQ(helper_.heard(),
                  R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"people_getMe","arguments":{}}})");
        helper_.say(reply("1", ",\"result\":" + c.result));
        EXPECT_EQ(settled(outcome), c.outcome);
    }
}

// A stdio server on the published SDK with two tools.
constexpr std::string_view sdk_server = R"js(
import { McpServer } from "{sdk}/server/mcp.js";
import { StdioServerTransport } from "{sdk}/server/stdio.js";
const server = new McpServer({ name: "workspace", version: "0.0.8" });
server.registerTool("people_getMe", {}, async () => ({ content: [{ type: "text", text: '{"emailAddresses":[]}' }] }));
server.registerTool("calendar_list", {}, async () => ({
  isError: true, content: [{ type: "text", text: "Calendar API has not been used" }] }));
await server.connect(new StdioServerTransport());
)js";

TEST(McpSdk, TalksToAServerOnThePublishedSdk) {
    support::TempDir folder{"corvane-mcp-sdk"};
    const auto sdk = support::source_dir() / "tests/peers/node_modules/@modelcontextprotocol/sdk/dist/esm";
    std::string script{sdk_server};
    // Node looks for packages upwards from the script's own folder, and this script sits in a
    // temporary one, so the imports need full paths. The placeholder is five characters long and
    // occurs twice.
    for (auto at = script.find("{sdk}"); at != std::string::npos; at = script.find("{sdk}"))
        script.replace(at, 5, sdk.string());
    support::write_file(folder / "server.mjs", script);
    // The protocol uses both piped streams, while the child's error output goes to the test's own.
    process::Command command{
        .program = support::node22().string(),
        .args = {(folder / "server.mjs").string()},
        .stdin_mode = process::Stdio::piped,
        .stdout_mode = process::Stdio::piped,
        .stderr_mode = process::Stdio::inherit,
    };
    auto child = process::platform::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "mcp-sdk"}};
    rt::SystemClock clock;
    // The child's output is what the client reads and its input is what the client writes. Holding
    // the client by pointer lets the test drop it while the child is still running.
    auto mcp = std::make_unique<Mcp>(std::move(*child->take_stdout()), std::move(*child->take_stdin()), clock);
    // MCP puts initialization before other requests, so the tool calls below depend on this one.
    EXPECT_TRUE(support::run_task(runtime, mcp->handshake("0.63.1"), 20s).has_value());
    EXPECT_EQ(support::run_task(runtime, mcp->call_tool("people_getMe", 20s), 20s),
              ToolOutcome{R"({"emailAddresses":[]})"});
    EXPECT_EQ(support::run_task(runtime, mcp->call_tool("calendar_list", 20s), 20s),
              ToolOutcome{std::unexpected(sign_in_failed)});
    // So does a tool the server lacks.
    EXPECT_EQ(support::run_task(runtime, mcp->call_tool("gmail_send", 20s), 20s),
              ToolOutcome{std::unexpected(sign_in_failed)});
    // Dropping the client closes the server's input, and it ends.
    mcp.reset();
    // The inner limit is shorter than the outer one, so a child that does not end is reported by
    // the wait itself and not by the task runner.
    auto ended = support::run_task(runtime, child->wait_bounded(20s), 25s);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace corvane::agents::google
