#include "agents/connection/acp/acp.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agents/connection/acp/core.h"
#include "agents/connection/group_probe.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::acp {
namespace {

using namespace std::chrono_literals;
using testing::group_gone;

constexpr std::string_view cleanup_warning = "agents: adapter cleanup exceeded its budget or could not confirm tree exit";

Json text_chunk(const char* text) {
    return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}

// The process's peak resident memory so far, in bytes.
std::size_t peak_memory() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// An adapter writes 100 MB without a line feed, on either stream; the
// program's peak memory may grow by what one capped line needs, with the
// sanitizer's quarantine of the growing buffer's earlier blocks, but far
// below what the adapter wrote.
constexpr std::string_view hundred_megabytes = "head -c 100000000 /dev/zero | tr '\\0' x";
constexpr std::size_t memory_bound = std::size_t{64} << 20;

// A result that cannot be made empty, as the test's task runner needs.
template <typename T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

class AcpTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        logs.clear();
    }

    // A dropped connection's tasks end on the runtime after the test body:
    // the runtime must not stop under them, or their frames are lost.
    void TearDown() override {
        EXPECT_TRUE(support::wait_until([&] {
            return std::ranges::all_of(pumps_, [](const auto& pump) { return pump.expired(); });
        })) << "a connection's tasks outlived the test";
    }

    // The scripted adapter as an adapter start describes it.
    SpawnSpec scripted(const support::AdapterScenario& scenario) const {
        auto argv = scenario.argv();
        return {.program = argv[0], .args = {argv.begin() + 1, argv.end()}, .env = {{"PATH", "/usr/bin:/bin"}},
                .cwd = folder.path()};
    }
    SpawnSpec raw(std::string script) const {
        return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .env = {{"PATH", "/usr/bin:/bin"}},
                .cwd = folder.path()};
    }

    // Each connection gets an observer of the fixture's own (passing the
    // test's on): the connection's tasks hold it until they have ended.
    Connection open(SpawnSpec spec, EventSender events, LineObserver observer = nullptr) {
        auto watched = std::make_shared<const std::function<void(std::string_view, Direction)>>(
            [inner = std::move(observer)](std::string_view line, Direction direction) {
                if (inner) (*inner)(line, direction);
            });
        pumps_.push_back(watched);
        auto connected = *support::run_task(runtime, boxed(connect(std::move(spec), std::move(events), std::move(watched))));
        if (!connected) throw std::runtime_error("connect failed: " + connected.error());
        return std::move(*connected);
    }

    std::optional<AcpEvent> next(EventReceiver& events) {
        return support::run_task(runtime, events.receive());
    }

    support::LogCapture& logs = support::LogCapture::install();
    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    support::TempDir folder{"corvane-acp-cwd"};

private:
    std::vector<std::weak_ptr<const std::function<void(std::string_view, Direction)>>> pumps_;
};

TEST_F(AcpTest, HandshakeSendsExactlyTheProgramsParamsAndDropKillsTheGroup) {
    support::AdapterScenario scenario{{{"initialize", {{"agentCapabilities", {{"loadSession", true}}}}}}};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    auto answer = support::run_task(runtime, connection.initialize());
    ASSERT_TRUE(answer) << describe(answer.error());
    EXPECT_EQ((*answer)["protocolVersion"], 1);
    EXPECT_EQ((*answer)["agentCapabilities"]["loadSession"], true);

    const auto transcript = scenario.transcript();
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript[0].dump(),
              R"({"received":"initialize","id":0,"params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false,"session":{"configOptions":{"boolean":{}}}},"clientInfo":{"name":"my-corvane","version":")" CORVANE_VERSION R"("}}})");

    const pid_t group = connection.tree().group();
    { auto dropped = std::move(connection); }
    EXPECT_TRUE(group_gone(group));
}

TEST_F(AcpTest, DroppingAConnectionKillsAGrandchildInItsGroup) {
    auto [sender, events] = event_channel();
    auto connection = open(raw("sleep 1000 & echo $! >&2; exec sleep 1000"), std::move(sender));
    ASSERT_TRUE(support::wait_until([&] { return connection.stderr_tail().size() == 1; }));
    const pid_t grandchild = std::stoi(connection.stderr_tail()[0]);
    const pid_t group = connection.tree().group();
    EXPECT_EQ(::getpgid(grandchild), group);
    { auto dropped = std::move(connection); }
    EXPECT_TRUE(group_gone(group));
    EXPECT_FALSE(testing::process_running(grandchild));
}

// Updates written before a session/new answer, the stamped answer and an
// update after it are numbered in the order the adapter wrote them.
TEST_F(AcpTest, StampedResponsesAreNumberedBetweenTheUpdatesAroundThem) {
    support::AdapterScenario scenario{{
        {"sessions", {"s-1"}},
        {"commands", nullptr},
        {"sessionNew", {{{"steps", {{{"update", text_chunk("one")}}, {{"update", text_chunk("two")}}}},
                         {"result", {{"configOptions", Json::array()}}}}}},
        {"prompts", {{{"steps", {{{"update", text_chunk("three")}}}}}}},
    }};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    ASSERT_TRUE(support::run_task(runtime, connection.initialize()));
    auto created = support::run_task(runtime, connection.new_session(folder.path()));
    ASSERT_TRUE(created) << describe(created.error());
    EXPECT_EQ((*created->value)["sessionId"], "s-1");

    std::vector<std::uint64_t> receipts;
    for (int i = 0; i < 2; ++i) {
        auto event = next(events);
        ASSERT_TRUE(event && std::holds_alternative<Update>(*event));
        receipts.push_back(std::get<Update>(*event).receipt);
    }
    receipts.push_back(created->receipt);
    auto turn = connection.prompt("s-1", Json::array({{{"type", "text"}, {"text", "go"}}}));
    auto ended = support::run_task(runtime, turn.wait());
    ASSERT_TRUE(ended) << describe(ended.error());
    auto event = next(events);
    ASSERT_TRUE(event && std::holds_alternative<Update>(*event));
    EXPECT_EQ((*std::get<Update>(*event).params)["update"], text_chunk("three"));
    receipts.push_back(std::get<Update>(*event).receipt);
    const auto n = receipts[0];
    EXPECT_EQ(receipts, (std::vector<std::uint64_t>{n, n + 1, n + 2, n + 3}));
}

TEST_F(AcpTest, RequestParamsAreExact) {
    support::AdapterScenario scenario{{{"sessions", {"s-1", "s-2"}}}};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    connection.set_budgets({.authenticate = 10s, .load = 10s, .resume = 10s, .set_option = 10s});
    ASSERT_TRUE(support::run_task(runtime, connection.initialize()));
    ASSERT_TRUE(support::run_task(runtime, connection.new_session("/work/a")));
    const Json servers = Json::array({{{"name", "tools"}, {"command", "/bin/t"}, {"args", Json::array()}, {"env", Json::array()}}});
    SessionPlace place{.cwd = "/work/b", .additional_directories = {"/x", "/y"}, .mcp_servers = servers,
                       .meta = JsonBox{Json{{"k", 1}}}};
    ASSERT_TRUE(support::run_task(runtime, connection.new_session_with_meta(place)));
    // The scripted adapter may refuse these; what it received is what counts.
    [[maybe_unused]] auto flag = support::run_task(runtime, connection.set_option("s-1", "fast", true));
    [[maybe_unused]] auto choice = support::run_task(runtime, connection.set_option("s-1", "model", std::string{"m1"}));
    [[maybe_unused]] auto signed_in = support::run_task(runtime, connection.authenticate("oauth"));
    SessionPlace plain{.cwd = "/work/c"};
    [[maybe_unused]] auto loaded = support::run_task(runtime, connection.load_with_meta("s-0", plain));
    [[maybe_unused]] auto resumed = support::run_task(runtime, connection.resume_with_meta("s-0", place));

    std::vector<std::string> sent;
    for (const auto& entry : scenario.transcript())
        if (entry.contains("received")) sent.push_back(entry["received"].get<std::string>() + " " + entry["params"].dump());
    EXPECT_EQ(sent, (std::vector<std::string>{
                        sent.at(0),
                        R"(session/new {"cwd":"/work/a","mcpServers":[]})",
                        R"(session/new {"cwd":"/work/b","additionalDirectories":["/x","/y"],"mcpServers":[{"name":"tools","command":"/bin/t","args":[],"env":[]}],"_meta":{"k":1}})",
                        R"(session/set_config_option {"sessionId":"s-1","configId":"fast","type":"boolean","value":true})",
                        R"(session/set_config_option {"sessionId":"s-1","configId":"model","value":"m1"})",
                        R"(authenticate {"methodId":"oauth"})",
                        R"(session/load {"sessionId":"s-0","cwd":"/work/c","mcpServers":[]})",
                        R"(session/resume {"sessionId":"s-0","cwd":"/work/b","additionalDirectories":["/x","/y"],"mcpServers":[{"name":"tools","command":"/bin/t","args":[],"env":[]}],"_meta":{"k":1}})",
                    }));
}

TEST_F(AcpTest, ARequestPastItsBudgetTimesOutAndIsCancelledAtTheAdapter) {
    support::AdapterScenario scenario{{{"sessionNew", {{{"steps", {{{"wait", {{"ms", 600000}}}}}}}}}}};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    ASSERT_TRUE(support::run_task(runtime, connection.initialize()));
    rt::ManualClock clock;
    connection.set_clock(clock);
    auto created = support::start(runtime, connection.new_session(folder.path()));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    EXPECT_EQ(*clock.next_wake() - clock.monotonic_now(), 30s);
    clock.advance(30s);
    ASSERT_EQ(created.wait_for(10s), std::future_status::ready);
    auto result = created.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, -32603);
    EXPECT_EQ(result.error().data.value()->dump(), R"({"reason":"timeout","what":"session/new","after_secs":30})");
    EXPECT_TRUE(describe(result.error()).ends_with(" (-32603)"));
    EXPECT_TRUE(support::wait_until([&] {
        for (const auto& entry : scenario.transcript())
            if (entry.value("received", "") == "$/cancel_request") return entry["params"] == Json{{"requestId", 1}};
        return false;
    }));
}

TEST_F(AcpTest, AnAdapterThatNeverAnswersTheHandshakeTimesOut) {
    auto [sender, events] = event_channel();
    auto connection = open(raw("exec sleep 1000"), std::move(sender));
    rt::ManualClock clock;
    connection.set_clock(clock);
    auto answer = support::start(runtime, connection.initialize());
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(15s);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().data.value()->dump(), R"({"reason":"timeout","what":"initialize","after_secs":15})");
}

TEST_F(AcpTest, AnAdapterExitingWhileARequestWaitsEndsItAndTheConnectionOnce) {
    // Reads one line, then closes its output and lives on.
    auto [sender, events] = event_channel();
    auto connection = open(raw("read line; exec >&-; exec sleep 1000"), std::move(sender));
    auto answer = support::run_task(runtime, connection.new_session(folder.path()));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().data.value()->dump(), R"({"reason":"connection ended","what":"session/new"})");
    auto closed = next(events);
    ASSERT_TRUE(closed && std::holds_alternative<Closed>(*closed));
    EXPECT_EQ(std::get<Closed>(*closed).reason, "closed");
    EXPECT_FALSE(next(events));  // the connection's sender is gone
}

TEST_F(AcpTest, WritingToAnAdapterThatClosedItsInputIsAnErrorNotASignal) {
    auto [sender, events] = event_channel();
    auto connection = open(raw("exec 0<&-; exec sleep 1000"), std::move(sender));
    ASSERT_TRUE(support::wait_until([&] {
        return !std::filesystem::exists("/proc/" + std::to_string(connection.tree().group()) + "/fd/0");
    }));
    auto answer = support::run_task(runtime, connection.initialize());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().data.value()->dump(), R"({"reason":"connection ended","what":"initialize"})");
    auto closed = next(events);
    ASSERT_TRUE(closed && std::holds_alternative<Closed>(*closed));
    EXPECT_EQ(std::get<Closed>(*closed).reason, "write to the adapter: Broken pipe (os error 32) (-32603)");
}

TEST_F(AcpTest, MissingPipesFailedStartsAndEarlyExitsFailTheOpen) {
    auto open_error = [&](process::Command command) {
        auto child = process::platform::spawn(command);
        if (!child) return child.error();
        const pid_t group = child->id();
        auto [sender, events] = event_channel();
        auto connected = *support::run_task(runtime, boxed(connect_spawned(std::move(*child), sender)));
        EXPECT_TRUE(group_gone(group));
        return connected ? std::string{"opened"} : connected.error();
    };
    using process::Stdio;
    EXPECT_EQ(open_error({.program = "sleep", .args = {"1000"}, .stdin_mode = Stdio::null, .stdout_mode = Stdio::piped,
                          .stderr_mode = Stdio::piped}),
              "no stdin pipe");
    EXPECT_EQ(open_error({.program = "sleep", .args = {"1000"}, .stdin_mode = Stdio::piped, .stdout_mode = Stdio::null,
                          .stderr_mode = Stdio::piped}),
              "no stdout pipe");
    EXPECT_EQ(open_error({.program = "sleep", .args = {"1000"}, .stdin_mode = Stdio::piped,
                          .stdout_mode = Stdio::piped}),
              "no stderr pipe");

    auto [sender, events] = event_channel();
    auto missing = *support::run_task(runtime, boxed(connect({.program = "corvane-no-such-adapter", .cwd = folder.path()}, sender)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "spawn the child: No such file or directory (os error 2)");
    auto hooked = *support::run_task(
        runtime, boxed(connect(raw("exit 0"), sender, nullptr,
                               std::make_shared<const process::SpawnerFn>(
                                   [](process::Command&) -> std::expected<process::OwnedChild, std::string> {
                                       return std::unexpected(std::string{"the start was refused"});
                                   }))));
    ASSERT_FALSE(hooked);
    EXPECT_EQ(hooked.error(), "the start was refused");

    // An adapter that wrote to standard error and exited before the open;
    // a line that looks like a credential is left out of the text.
    auto early = acp::spawn(raw("echo one >&2; echo 'API_KEY=sk-123' >&2; echo two >&2; echo three >&2"));
    ASSERT_TRUE(early) << early.error();
    const pid_t group = early->id();
    ASSERT_TRUE(support::run_task(runtime, early->wait_bounded(10s)));
    auto ended = *support::run_task(runtime, boxed(connect_spawned(std::move(*early), sender)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "adapter connection ended before it opened: one | two | three");
    EXPECT_TRUE(group_gone(group));
}

TEST_F(AcpTest, IncomingHandlersNumberUpdatesAndSdkMessagesAndAnswerDroppedPermissions) {
    const Json options = Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}});
    const Json permission = {{"permission", {{"toolCall", {{"toolCallId", "t1"}}}, {"options", options}}}};
    auto notify = [](const char* method, Json params) {
        return Json{{"notify", {{"method", method}, {"params", std::move(params)}}}};
    };
    const Json steps = Json::array({
        notify("_claude/sdkMessage", Json{{"message", {{"type", "system"}}}}),
        notify("_claude/sdkMessag", Json::object()),
        notify("_claude/sdkMessages", Json::object()),
        notify("_claude/sdkMessage", Json::object()),
        permission,
        permission,
        Json{{"update", text_chunk("after")}},
    });
    support::AdapterScenario scenario{
        {{"sessions", {"s-1"}}, {"commands", nullptr}, {"prompts", Json::array({Json{{"steps", steps}}})}}};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    ASSERT_TRUE(support::run_task(runtime, connection.initialize()));
    ASSERT_TRUE(support::run_task(runtime, connection.new_session(folder.path())));
    auto turn = connection.prompt("s-1", Json::array({{{"type", "text"}, {"text", "go"}}}));

    auto first = next(events);
    ASSERT_TRUE(first && std::holds_alternative<ClaudeSdk>(*first));
    EXPECT_EQ(*std::get<ClaudeSdk>(*first).message, (Json{{"type", "system"}}));
    auto second = next(events);
    ASSERT_TRUE(second && std::holds_alternative<ClaudeSdk>(*second));
    EXPECT_TRUE(std::get<ClaudeSdk>(*second).message->is_null());
    EXPECT_EQ(std::get<ClaudeSdk>(*second).receipt, std::get<ClaudeSdk>(*first).receipt + 1);

    std::vector<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        auto asked = next(events);
        ASSERT_TRUE(asked && std::holds_alternative<Permission>(*asked));
        auto& request = std::get<Permission>(*asked);
        EXPECT_EQ(request.id.size(), 36u);
        EXPECT_EQ(request.id[14], '4');
        EXPECT_EQ((*request.params)["options"], options);
        ids.push_back(request.id);
        if (i == 1) request.responder.respond({{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}});
        // The first is dropped unanswered.
    }
    EXPECT_NE(ids[0], ids[1]);
    auto after = next(events);
    ASSERT_TRUE(after && std::holds_alternative<Update>(*after));
    EXPECT_EQ(std::get<Update>(*after).receipt, std::get<ClaudeSdk>(*second).receipt + 1);
    ASSERT_TRUE(support::run_task(runtime, turn.wait()));

    std::vector<Json> answers;
    for (const auto& entry : scenario.transcript())
        if (entry.value("answered", "") == "session/request_permission") answers.push_back(entry["result"]);
    EXPECT_EQ(answers, (std::vector<Json>{{{"outcome", {{"outcome", "cancelled"}}}},
                                          {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}}));
}

TEST_F(AcpTest, WithTheReceiverGoneEventsAreDroppedAndPermissionsAnsweredCancelled) {
    support::AdapterScenario scenario{{
        {"sessions", {"s-1"}},
        {"prompts",
         {{{"steps",
            {{{"update", text_chunk("lost")}},
             {{"permission", {{"toolCall", {{"toolCallId", "t1"}}}, {"options", Json::array()}}}}}}}}},
    }};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    ASSERT_TRUE(support::run_task(runtime, connection.initialize()));
    ASSERT_TRUE(support::run_task(runtime, connection.new_session(folder.path())));
    { auto gone = std::move(events); }
    auto ended = support::run_task(runtime, connection.prompt("s-1", Json::array()).wait());
    ASSERT_TRUE(ended) << describe(ended.error());
    bool answered = false;
    for (const auto& entry : scenario.transcript())
        if (entry.value("answered", "") == "session/request_permission")
            answered = entry["result"] == Json{{"outcome", {{"outcome", "cancelled"}}}};
    EXPECT_TRUE(answered);
}

TEST_F(AcpTest, TheStandardErrorTailKeepsTheLast200LinesAsText) {
    auto [sender, events] = event_channel();
    std::vector<std::pair<std::string, Direction>> observed;
    std::mutex observed_mutex;
    auto observer = std::make_shared<const std::function<void(std::string_view, Direction)>>(
        [&](std::string_view line, Direction direction) {
            std::lock_guard lock{observed_mutex};
            observed.emplace_back(std::string{line}, direction);
        });
    auto connection = open(raw("seq 1 201 >&2; printf 'bad \\377 byte\\n' >&2; echo 'token=x' >&2; exec cat"),
                           std::move(sender), observer);
    ASSERT_TRUE(support::wait_until([&] {
        const auto tail = connection.stderr_tail();
        return !tail.empty() && tail.back() == "token=x";
    }));
    const auto tail = connection.stderr_tail();
    ASSERT_EQ(tail.size(), 200u);
    EXPECT_EQ(tail.front(), "4");
    EXPECT_EQ(tail[197], "201");
    EXPECT_EQ(tail[198], "bad \xEF\xBF\xBD byte");
    // `cat` echoes what it is sent: our request comes back as a request of
    // the adapter's, which is refused, and that refusal comes back as the
    // answer to our request. Every line is seen going in and coming out.
    auto echoed = support::run_task(runtime, connection.prompt("s", Json::array()).wait());
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().code, method_not_found);
    std::lock_guard lock{observed_mutex};
    std::vector<Direction> request_seen;
    for (const auto& [line, direction] : observed)
        if (line.find(R"("method":"session/prompt")") != std::string::npos) request_seen.push_back(direction);
    EXPECT_EQ(request_seen, (std::vector<Direction>{Direction::standard_input, Direction::standard_output}));
    EXPECT_EQ(std::count_if(observed.begin(), observed.end(),
                            [](const auto& seen) { return seen.second == Direction::standard_error; }),
              203);
}

TEST_F(AcpTest, AnOverlongOutputLineEndsTheConnectionNamingTheLimitAndMemoryStaysBounded) {
    auto [sender, events] = event_channel();
    const auto before = peak_memory();
    auto connection = open(raw(fmt::format("{}; exec sleep 1000", hundred_megabytes)), std::move(sender));
    auto closed = next(events);
    ASSERT_TRUE(closed && std::holds_alternative<Closed>(*closed));
    EXPECT_EQ(std::get<Closed>(*closed).reason, "adapter sent a line longer than 16 MiB (-32603)");
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow of every byte touched counts in the peak; the
    // other builds hold the bound.
    EXPECT_LT(peak_memory() - before, memory_bound);
#else
    static_cast<void>(before);
#endif
    auto answer = support::run_task(runtime, connection.initialize());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().data.value()->dump(), R"({"reason":"connection ended","what":"initialize"})");
}

TEST_F(AcpTest, AnOverlongStandardErrorLineIsKeptCutWithAMarker) {
    auto [sender, events] = event_channel();
    const auto before = peak_memory();
    auto connection =
        open(raw(fmt::format("{} >&2; printf '\\n%s\\n' after >&2; exec cat", hundred_megabytes)), std::move(sender));
    ASSERT_TRUE(support::wait_until([&] {
        const auto tail = connection.stderr_tail();
        return !tail.empty() && tail.back() == "after";
    }));
    EXPECT_LT(peak_memory() - before, memory_bound);
    const auto tail = connection.stderr_tail();
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0], std::string(max_stderr_line_bytes, 'x') + std::string{cut_marker});
    // A cut never leaves half a character.
    LineBuffer buffer{4, LineBuffer::LongLines::cut};
    std::vector<std::string> lines;
    buffer.feed("ab\xC3\xA9\xC3\xA9\nabc\xE2\x80\xA6\r\nok\r\n", lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"ab\xC3\xA9" + std::string{cut_marker}, "abc" + std::string{cut_marker},
                                               "ok"}));
}

// A line cut at the limit is scrubbed as cut: a token whose start the cut
// kept is the marker, and the same token on a whole line too.
TEST(StderrTail, ALineCutInsideATokenShowsNoPartOfIt) {
    const std::string token = "sk-ant-oat01-" + std::string(95, 'Q');
    local_secrets::hide(token);
    LineBuffer buffer{max_stderr_line_bytes, LineBuffer::LongLines::cut};
    std::vector<std::string> lines;
    const std::string before(max_stderr_line_bytes - 7 - 37, 'x');
    buffer.feed(before + "Bearer " + token + " end\nBearer " + token + "\nBearer sk-ant-oat01-QQ\n", lines);
    EXPECT_EQ(scrubbed_tail(lines), (std::vector<std::string>{before + "Bearer [secret hidden]" + std::string{cut_marker},
                                                              "Bearer [secret hidden]", "Bearer sk-ant-oat01-QQ"}));
}

TEST_F(AcpTest, CloseEndsAnAdapterThatIgnoresItsInputWithinItsBudget) {
    auto [sender, events] = event_channel();
    auto connection = open(raw("exec sleep 1000"), std::move(sender));
    const pid_t group = connection.tree().group();
    rt::ManualClock clock;
    connection.set_clock(clock);
    auto closing = support::start(runtime, connection.close());
    auto ready = [&] { return closing.wait_for(0s) == std::future_status::ready; };
    // The close waits out its budget for the child, then kills the group;
    // the clock moves on only while the close sleeps.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() > 0; }));
    EXPECT_EQ(*clock.next_wake() - clock.monotonic_now(), 5s);
    clock.advance(5s);
    auto moved = std::chrono::nanoseconds{5s};
    // The kill lands and the close reaps the leader on real time; only the
    // group's emptiness checks then wait on the clock.
    ASSERT_TRUE(support::wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(group)); }));
    while (!ready() && moved < 7s) {
        ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() > 0 || ready(); }));
        if (ready()) break;
        clock.advance(10ms);
        moved += 10ms;
    }
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    EXPECT_GE(moved, 5s);
    EXPECT_LE(moved, 6s);
    EXPECT_TRUE(group_gone(group));
    for (const auto& line : logs.take_messages()) EXPECT_NE(line, cleanup_warning);

    // Closing again, and dropping after, only kill the empty group.
    support::run_task(runtime, connection.close());
    EXPECT_EQ(Budgets{}.close, 5s);
    EXPECT_EQ(Budgets{}.close_confirm, 1s);
}

TEST_F(AcpTest, CloseOfAnAdapterThatEndsWithItsInputNeedsNoTime) {
    support::AdapterScenario scenario{Json::object()};
    auto [sender, events] = event_channel();
    auto connection = open(scripted(scenario), std::move(sender));
    ASSERT_TRUE(support::run_task(runtime, connection.initialize()));
    const pid_t group = connection.tree().group();
    rt::ManualClock clock;
    connection.set_clock(clock);
    support::run_task(runtime, connection.close());
    EXPECT_TRUE(testing::group_empty(group));
    for (const auto& line : logs.take_messages()) EXPECT_NE(line, cleanup_warning);
    auto closed = next(events);
    ASSERT_TRUE(closed && std::holds_alternative<Closed>(*closed));
    EXPECT_EQ(std::get<Closed>(*closed).reason, "closed");
}

TEST_F(AcpTest, TheBenchToolsHandshakeUsePrintsEachAnswerAndExitsOnProtocolVersion) {
    support::AdapterScenario scenario{{{"initialize", {{"agentCapabilities", {{"loadSession", true}}}}}, {"sessions", {"s-9"}}}};
    auto argv = scenario.argv();
    argv.insert(argv.begin(), {support::built(CORVANE_ACP_BENCH), "handshake", "--"});
    const auto good = support::run({.argv = argv, .stdout_mode = support::ChildStream::pipe});
    EXPECT_EQ(good.exit_code, 0) << good.err;
    EXPECT_EQ(good.out, "{\"initialize\":{\"protocolVersion\":1,\"agentCapabilities\":{\"loadSession\":true}}}\n"
                        "{\"session/new\":{\"sessionId\":\"s-9\"}}\n");
    const auto transcript = scenario.transcript();
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_TRUE(transcript[1]["params"]["cwd"].get<std::string>().find("acp-bench-") != std::string::npos);

    // Another protocol version, and an error answer shown as it came.
    const auto other = support::run({.argv = {support::built(CORVANE_ACP_BENCH), "handshake", "--", "/bin/sh", "-c",
                                              R"(read l; echo '{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":2}}'; )"
                                              R"(read l; echo '{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"Authentication required"}}'; read l)"}});
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_EQ(other.out, "{\"initialize\":{\"protocolVersion\":2}}\n"
                         "{\"session/new\":{\"error\":{\"code\":-32000,\"message\":\"Authentication required\"}}}\n");
}

}  // namespace
}  // namespace corvane::agents::acp
