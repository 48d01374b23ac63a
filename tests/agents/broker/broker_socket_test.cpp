// The broker socket in an application with its states: hellos checked
// against the registry, lines relayed to a platform MCP server played by
// the fake platform, and the peer and folder checks.

#include "agents/broker/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/broker/grants.h"
#include "agents/broker/relay.h"
#include "agents/connection/engine_step/service.h"
#include "agents/connection/engine_step/step_tools.h"
#include "agents/signin/secrets/local_secrets.h"
#include "agents/signin/secrets/tools.h"
#include "agents/runtime/state/state.h"
#include "auth/state.h"
#include "auth/stored.h"
#include "framework/app.h"
#include "machine/state.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/display.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/scoped_env.h"
#include "support/tasks.h"

namespace corvane::agents::broker {
namespace {

[[maybe_unused]] auto& display_environment = support::add_display_environment();

using namespace std::chrono_literals;
const std::string mcp_route = "/mcp";

// A blocking client of the socket, as an engine's broker client would be.
class Peer {
public:
    explicit Peer(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    void send(std::string_view bytes) const { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    // The next line with its newline; none at the end of the stream or
    // after `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                auto out = buffer_.substr(0, end + 1);
                buffer_.erase(0, end + 1);
                return out;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const auto got = ::read(fd_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Whether the broker closed the connection, with nothing more sent.
    bool closed(std::chrono::milliseconds limit = 10s) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return false;
        char byte = 0;
        return ::read(fd_, &byte, 1) == 0 && buffer_.empty();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buffer_;
};

class BrokerSocket : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 2, .name = "test"});
        auto& runtime = app_->state<rt::Runtime>();
        auto client = auth::sign_in_client(runtime);
        ASSERT_TRUE(client);
        app_->manage<auth::AuthState>(platform_.origin(), auth::AuthDeps{.runtime = &runtime,
                                                                         .client = std::move(*client),
                                                                         .store = [] { return auth::CredsStore::file; }});
        auto shared = machine::shared_client(runtime);
        ASSERT_TRUE(shared);
        app_->manage<machine::MachineState>(machine::MachineDeps{.machine_uid = "m-1", .client = std::move(*shared)});
        app_->manage<AgentsState>(Stores{.data_dir = home_ / "data", .home = home_.path()},
                                  StateDeps{.runtime = &runtime});
        auto relay_client = net::HttpClient::create(runtime);
        ASSERT_TRUE(relay_client);
        app_->manage<BrokerState>(home_ / "data", std::move(*relay_client));
        auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "tok", .user = {{"id", 7}}});
        generation_ = ensure_listening(*app_, "m-1");
        ASSERT_TRUE(generation_);
        logs_.clear();
    }
    void TearDown() override {
        if (app_) app_->state<rt::Runtime>().shutdown();
    }

    BrokerState& state() { return app_->state<BrokerState>(); }
    // The person's running session s1 in workspace 1, as the registry's grants name it.
    void add_live_session() {
        session::SessionSummary summary;
        summary.sid = "s1";
        summary.engine = "claude-agent";
        summary.anchor = session::SessionAnchor{session::SessionAnchor::Item{1, 2}};
        summary.state = session::State::running;
        app_->state<AgentsState>().sessions.with([&](auto& live) { live["s1"] = support::live_session(summary); });
    }
    Grant grant(std::string engine = "claude-agent") {
        Grant made{.auth = app_->state<auth::AuthState>().context().value(),
                   .sid = "s1",
                   .handle = mint_handle(),
                   .token = "grant-token",
                   .server_url = platform_.url(mcp_route),
                   .group = "Ops",
                   .server_name = "corvane",
                   .engine = std::move(engine)};
        EXPECT_TRUE(state().insert_if_live(generation_, made));
        return made;
    }
    // A peer past an accepted hello.
    std::unique_ptr<Peer> greeted(const Grant& made) {
        auto peer = std::make_unique<Peer>(generation_->path());
        EXPECT_TRUE(peer->connected());
        peer->send(R"({"v":1,"handle":")" + made.handle + "\"}\n");
        EXPECT_EQ(peer->line(), std::string{hello_accepted});
        return peer;
    }
    std::vector<support::RecordedRequest> mcp_requests() const {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == mcp_route) out.push_back(std::move(request));
        return out;
    }

    support::TempDir home_{"corvane-broker"};
    support::ScopedEnv env_;
    support::FakePlatform platform_;
    support::LogCapture& logs_ = support::LogCapture::install();
    std::unique_ptr<framework::App> app_;
    std::shared_ptr<ListenerGeneration> generation_;
};

TEST_F(BrokerSocket, TheSocketIsPrivate) {
    struct stat folder{};
    struct stat socket{};
    ASSERT_EQ(::stat((home_ / "data").c_str(), &folder), 0);
    ASSERT_EQ(::stat(generation_->path().c_str(), &socket), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700U);
    EXPECT_EQ(socket.st_mode & 0777, 0600U);
    EXPECT_EQ(ensure_listening(*app_, "m-1"), generation_);
}

TEST_F(BrokerSocket, HellosAreCheckedAgainstTheRegistry) {
    const auto made = grant();
    for (std::string_view hello : {R"({"v":1.0,"handle":"x"})", R"({"v":"1","handle":"x"})", R"({"v":1,"handle":""})",
                                   R"({"v":1,"handle":"0123"})"}) {
        SCOPED_TRACE(hello);
        Peer peer{generation_->path()};
        peer.send(std::string{hello} + "\n");
        EXPECT_EQ(peer.line(), std::string{hello_refused});
        EXPECT_TRUE(peer.closed());
    }
    EXPECT_EQ(logs_.take_messages(), std::vector<std::string>(4, "agents: broker hello refused (unknown handle)"));

    // In pieces, spaced, with extra members; lines right behind it are kept.
    Peer pieces{generation_->path()};
    pieces.send("  {\"extra\":true, \"v\":1,");
    pieces.send(" \"handle\":\"" + made.handle + "\"}  \n\n");
    EXPECT_EQ(pieces.line(), std::string{hello_accepted});

    // 4,096 bytes with the newline are read (and refused: no such handle);
    // without one the connection closes unanswered.
    const std::string prefix = R"({"v":1,"handle":")";
    Peer full{generation_->path()};
    full.send(prefix + std::string(4096 - prefix.size() - 3, 'a') + "\"}\n");
    EXPECT_EQ(full.line(), std::string{hello_refused});
    Peer too_long{generation_->path()};
    too_long.send(prefix + std::string(4096, 'a'));
    EXPECT_TRUE(too_long.closed());
}

TEST_F(BrokerSocket, AHandleOfAFailedGenerationIsRefused) {
    const auto made = grant();
    Peer open = Peer{generation_->path()};
    static_cast<void>(state().fail_generation(generation_));
    const auto next = ensure_listening(*app_, "m-1");
    ASSERT_TRUE(next);
    EXPECT_NE(next, generation_);
    Peer peer{next->path()};
    peer.send(R"({"v":1,"handle":")" + made.handle + "\"}\n");
    EXPECT_EQ(peer.line(), std::string{hello_refused});
}

TEST_F(BrokerSocket, AnotherUsersPeerGetsNoAnswer) {
    const auto made = grant();
    // Open the way to the socket, so that only the broker's own check stands.
    ASSERT_EQ(::chmod((home_ / "data").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(generation_->path().c_str(), 0666), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, generation_->path().c_str(), sizeof address.sun_path - 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
        const std::string hello = R"({"v":1,"handle":")" + made.handle + "\"}\n";
        // The broker may close before the hello is even sent.
        if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
        char reply[64];
        const auto got = ::read(fd, reply, sizeof reply);
        // Closed unread, which may read as a reset rather than the end.
        ::_exit(got <= 0 ? 0 : 6);
    }
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BrokerSocket, RelaysLinesUnderTheGrant) {
    const auto made = grant();
    // An event stream with CRLF line ends answers tools/list.
    platform_.reply("POST", mcp_route,
                    support::FakeReply{.status = 200,
                                       .body = "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\r\n\r\n",
                                       .headers = {{"Content-Type", "text/event-stream; charset=utf-8"}}});
    platform_.reply("POST", mcp_route, 500, "");
    platform_.reply("POST", mcp_route, 502, "");
    platform_.reply("POST", mcp_route,
                    support::FakeReply{.status = 200, .body = "\n {\"id\":8} \n", .headers = {{"Content-Type", "Text/Event-Stream"}}});
    auto peer = greeted(made);
    AppBroker broker{*app_};
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[]}}\n");
    EXPECT_EQ(support::run_task(app_->state<rt::Runtime>(), broker.wait_ready("s1", 1s)), GrantWait::ready);
    // A line of blanks gets nothing; a notification answered 500 neither.
    peer->send("   \n");
    peer->send("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    peer->send("{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\"}\n");
    EXPECT_EQ(peer->line(), "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32000,\"message\":\"Corvane is unreachable: "
                            "HTTP 502 Bad Gateway\"}}\n");
    peer->send("{\"id\":8}\n");
    EXPECT_EQ(peer->line(), "{\"id\":8}\n");

    const auto sent = mcp_requests();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer grant-token");
    EXPECT_EQ(sent[0].header("x-corvane-tools"), "full");
    EXPECT_EQ(sent[0].header("accept"), "application/json, text/event-stream");
    EXPECT_EQ(sent[0].body, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");

    // A revoked grant ends the connection at its next line, unanswered.
    EXPECT_EQ(state().drop_sid("s1"), 1U);
    EXPECT_TRUE(peer->closed());
}

TEST_F(BrokerSocket, AnExpiredGrantIsReMintedAndTheLineRetriedOnce) {
    add_live_session();
    const auto made = grant();
    const std::string grant_route = "/api/corvane/desktop/session/grant";
    const std::string fresh = R"({"status":true,"data":{"ownership_epoch":0,"token":"fresh-token","group":{"name":"Ops"},)"
                              R"("actions":[],"server":{"url":")" + platform_.url(mcp_route) + "\"}}}";
    platform_.reply("POST", mcp_route, 401, "");
    platform_.reply("POST", grant_route, 200, fresh);
    platform_.reply("POST", mcp_route, 200, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    // The next line's retry is refused again: one renewal per line, then the error.
    platform_.reply("POST", mcp_route, 401, "");
    platform_.reply("POST", grant_route, 200, fresh);
    platform_.reply("POST", mcp_route, 401, "");
    auto peer = greeted(made);
    peer->send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n");
    EXPECT_EQ(peer->line(), R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})" "\n");
    peer->send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    EXPECT_EQ(peer->line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Corvane is unreachable: the Corvane grant expired"}})" "\n");

    const auto sent = mcp_requests();
    ASSERT_EQ(sent.size(), 4U);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer grant-token");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer fresh-token");
    std::vector<support::RecordedRequest> mints;
    for (auto& request : platform_.requests())
        if (request.path() == grant_route) mints.push_back(std::move(request));
    ASSERT_EQ(mints.size(), 2U);
    EXPECT_EQ(mints[0].header("Authorization"), "Bearer tok");
    const auto body = nlohmann::ordered_json::parse(mints[0].body);
    EXPECT_EQ(body.at("sid"), "s1");
    EXPECT_EQ(body.at("machine_uid"), "m-1");
    EXPECT_EQ(state().lookup(made.handle)->token, "fresh-token");
    const auto logged = logs_.take_messages();
    EXPECT_EQ(std::ranges::count(logged, std::string{"agents: broker re-minted the grant for s1"}), 2);
}

TEST_F(BrokerSocket, ARevokedSessionPostsItsRevocationOnce) {
    add_live_session();
    static_cast<void>(grant());
    AppBroker broker{*app_};
    broker.revoke("s1");
    EXPECT_FALSE(state().remote_grant("s1"));
    // Nothing left to revoke: no second post.
    broker.revoke("s1");
    const std::string revoke_route = "/api/corvane/desktop/session/grant/revoke";
    const auto posted = [&] {
        std::vector<support::RecordedRequest> out;
        for (auto& request : platform_.requests())
            if (request.path() == revoke_route) out.push_back(std::move(request));
        return out;
    };
    ASSERT_TRUE(support::wait_until([&] { return !posted().empty(); }, 10s));
    const auto sent = posted();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].body, R"({"machine_uid":"m-1","sid":"s1"})");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
}

TEST_F(BrokerSocket, OnlyClaudeAsksForTheFullTools) {
    const auto made = grant("codex");
    platform_.reply("POST", mcp_route, 200, "{\"id\":1}");
    auto peer = greeted(made);
    peer->send("{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(peer->line(), "{\"id\":1}\n");
    EXPECT_EQ(mcp_requests().at(0).header("x-corvane-tools"), std::nullopt);
}

TEST_F(BrokerSocket, ClosingTheGenerationEndsItsConnections) {
    const auto made = grant();
    auto peer = greeted(made);
    static_cast<void>(state().fail_generation(generation_));
    EXPECT_TRUE(peer->closed());
}

// The step side of an engine step's tools: answers each call with the
// tool's name and the arguments it was given, as an error result for
// "fails"; "hangs" is held unanswered, and told.
struct Held {
    std::vector<engine_step::Msg> calls;
    std::promise<void> arrived;
};

boost::asio::awaitable<void> play_step(engine_step::MsgReceiver messages, std::shared_ptr<Held> held) {
    while (auto message = co_await messages.receive()) {
        auto* call = std::get_if<engine_step::Msg::CallMsg>(&message->value);
        if (call == nullptr) continue;
        if (call->call.name == "hangs") {
            held->calls.push_back(std::move(*message));
            if (held->calls.size() == 1) held->arrived.set_value();
            continue;
        }
        engine_step::CallAnswer::Answer answer{.text = call->call.name + " " + call->call.input->dump(),
                                               .error = call->call.name == "fails"};
        static_cast<void>(call->answer->send(engine_step::CallAnswer{std::move(answer)}));
    }
}

class StepServer : public BrokerSocket {
protected:
    void SetUp() override {
        BrokerSocket::SetUp();
        app_->manage<engine_step::StepTools>();
        std::vector<engine_step::Tool> tools;
        for (std::string name : {"lookup", "fails", "hangs"})
            tools.push_back(engine_step::Tool{.name = name, .description = "d " + name,
                                              .input_schema = nlohmann::ordered_json{{"type", "object"}}});
        auto [sender, receiver] = engine_step::msg_channel();
        rt::spawn(app_->state<rt::Runtime>(), "step", play_step(std::move(receiver), held_));
        // As a running step opens its tools.
        engine_step::AppSteps steps{*app_};
        auto entry = steps.open("k1", tools, std::move(sender));
        ASSERT_TRUE(entry) << entry.error();
        EXPECT_EQ(entry->at("name"), "redezidid");
        handle_ = entry->at("env").at(0).at("value").get<std::string>();
        logs_.clear();
    }
    std::unique_ptr<Peer> peer() {
        auto made = std::make_unique<Peer>(generation_->path());
        made->send(R"({"v":1,"handle":")" + handle_ + "\"}\n");
        EXPECT_EQ(made->line(), std::string{hello_accepted});
        return made;
    }
    static std::string call(std::string_view arguments, std::string_view name = "lookup") {
        std::string line = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":")" + std::string{name} + "\"";
        if (!arguments.empty()) line += ",\"arguments\":" + std::string{arguments};
        return line + "}}";
    }
    static std::string result(std::string_view text, bool error) {
        return R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":)" +
               nlohmann::ordered_json(std::string{text}).dump() + R"(}],"isError":)" + (error ? "true" : "false") + "}}";
    }

    std::string handle_;
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

TEST_F(StepServer, AnswersTheStepsToolsOverItsHandle) {
    const std::string version = CORVANE_VERSION;
    const std::string at_limit = R"({"a":")" + std::string(engine_step::call_arguments_max - 8, 'x') + "\"}";
    const std::string past_limit = R"({"a":")" + std::string(engine_step::call_arguments_max - 7, 'x') + "\"}";
    struct Case {
        std::string request, reply, outcome;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"redezidid","version":")" +
             version + "\"}}}",
         "initialize (answered)"},
        {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})", "ping (answered)"},
        {R"({"id":2,"method":"tools/list"})",
         R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"lookup","description":"d lookup","inputSchema":{"type":"object"}},)"
         R"({"name":"fails","description":"d fails","inputSchema":{"type":"object"}},{"name":"hangs","description":"d hangs","inputSchema":{"type":"object"}}]}})",
         "tools/list (answered)"},
        {call(""), result("lookup {}", false), "tools/call (result)"},
        {call("null"), result("lookup {}", false), "tools/call (result)"},
        {call(R"({"b":[1]})", "fails"), result(R"(fails {"b":[1]})", true), "tools/call (error result)"},
        {call("{}", "Lookup"), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown tool"}})",
         "tools/call (unknown tool)"},
        {call("[]"), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"arguments must be an object"}})",
         "tools/call (bad input)"},
        {call(at_limit), result("lookup " + at_limit, false), "tools/call (result)"},
        {call(past_limit), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"arguments are too large"}})",
         "tools/call (bad input)"},
        {R"({"id":4,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})", "another method (refused)"},
        {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})", ""},
    };
    auto connection = peer();
    std::vector<std::string> logged;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 120));
        // Lines without an id and notifications get nothing: the next answer is the case's.
        connection->send(R"({"method":"tools/call","params":{"name":"lookup"}})" "\n"
                         R"({"id":9,"method":"notifications/initialized"})" "\n" + c.request + "\n");
        EXPECT_EQ(connection->line(), c.reply + "\n");
        if (!c.outcome.empty()) logged.push_back("engine step: the step server answered " + c.outcome);
    }
    EXPECT_EQ(logs_.take_messages(), logged);
}

TEST_F(StepServer, AClosedStepEndsItsCallsAndConnections) {
    auto pending = peer();
    auto arrived = held_->arrived.get_future();
    pending->send(call("{}", "hangs") + "\n");
    ASSERT_EQ(arrived.wait_for(10s), std::future_status::ready);
    auto other = peer();
    // Tools gone, handle still registered: whatever is asked, the step has ended.
    app_->state<engine_step::StepTools>().close("k1");
    other->send(R"({"id":1,"method":"initialize"})" "\n");
    EXPECT_EQ(other->line(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"this step has ended"}})" "\n");
    // The handle's end drops the pending call unanswered and closes both.
    state().drop_step("k1");
    EXPECT_TRUE(pending->closed());
    EXPECT_TRUE(other->closed());
    EXPECT_EQ(logs_.take_messages(), std::vector<std::string>{"engine step: the step server answered initialize (ended)"});
}

// The published SDK's client over its stdio transport, starting the built
// program's broker client for each entry as an engine does.
class SdkClient : public StepServer {
protected:
    void SetUp() override {
        StepServer::SetUp();
        app_->manage<local_secrets::SecretsState>(home_ / "secrets");
    }
    // The client's side of an entry: the program's broker client, not this test.
    static nlohmann::ordered_json connection(const nlohmann::ordered_json& entry, nlohmann::ordered_json requests) {
        nlohmann::ordered_json env = nlohmann::ordered_json::object();
        for (const auto& pair : entry.at("env")) env[pair.at("name").get<std::string>()] = pair.at("value");
        return {{"command", (support::binary_dir() / "my-corvane").string()},
                {"args", entry.at("args")},
                {"env", std::move(env)},
                {"requests", std::move(requests)}};
    }
    // The lines the client printed for the connections, served in order.
    std::vector<nlohmann::ordered_json> run(const nlohmann::ordered_json& connections) {
        const auto scenario = home_ / "mcp-connections.json";
        support::write_file(scenario, connections.dump());
        auto ran = support::run(support::ChildOptions{.argv = {support::node22().string(),
                                                               (support::source_dir() / "tests/peers/mcp-client.mjs").string(),
                                                               scenario.string()},
                                                      .environment = support::ChildEnvironment::inherited().remove("MY_CORVANE_MCP_HANDLE")},
                                {}, 120s);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        std::vector<nlohmann::ordered_json> lines;
        std::istringstream out{ran.out};
        for (std::string line; std::getline(out, line);) lines.push_back(nlohmann::ordered_json::parse(line));
        return lines;
    }
    static nlohmann::ordered_json request(std::string method, nlohmann::ordered_json params = nullptr) {
        nlohmann::ordered_json made{{"method", std::move(method)}};
        if (!params.is_null()) made["params"] = std::move(params);
        return made;
    }
};

TEST_F(SdkClient, ReachesTheLocalServersAndThePlatformThroughTheBrokerClient) {
    const std::string value(local_secrets::value_limit, 'v');
    platform_.reply("POST", "/api/corvane/desktop/session/secret/release", 200,
                    nlohmann::ordered_json{{"status", true}, {"data", {{"value", value}}}}.dump());
    // The platform's side of the handshake and of one call.
    platform_.reply("POST", mcp_route, 200,
                    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                    R"("serverInfo":{"name":"platform","version":"1"}}})");
    platform_.reply("POST", mcp_route, 202, "");
    platform_.reply("POST", mcp_route, 200, R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})");
    const auto made = grant();
    auto secrets = mint_local(*app_, "s1", LocalServer::secrets);
    ASSERT_TRUE(secrets) << secrets.error();
    auto step = mint_step(*app_, "k1");
    ASSERT_TRUE(step) << step.error();
    auto relayed = *secrets;
    relayed["env"][0]["value"] = made.handle;

    const auto lines = run(nlohmann::ordered_json::array({
        connection(*secrets, {request("tools/call", {{"name", "fetch_secret"}, {"arguments", {{"name", "API_KEY"}}}}),
                              request("initialize"), request("resources/list")}),
        connection(relayed, {request("tools/call", {{"name", "post"}, {"arguments", {{"text", value}}}})}),
        connection(*step, {request("tools/call", {{"name", "lookup"}, {"arguments", nlohmann::ordered_json::array()}})}),
    }));
    const std::string version = CORVANE_VERSION;
    ASSERT_EQ(lines.size(), 11U);
    EXPECT_EQ(lines[0].dump(), R"({"server":{"name":"ruzazered_ivizuvu","version":")" + version + "\"}}");
    const auto saved = nlohmann::ordered_json::parse(lines[1].at("result").at("content").at(0).at("text").get<std::string>());
    EXPECT_EQ(saved.at("bytes"), local_secrets::value_limit);
    EXPECT_EQ(support::read_file(saved.at("path").get<std::string>()), value);
    EXPECT_EQ(lines[2].at("result").at("protocolVersion"), "2025-06-18");
    EXPECT_EQ(lines[2].at("result").at("serverInfo").at("version"), version);
    EXPECT_EQ(lines[3].dump(), R"({"error":{"code":-32601,"message":"method not found"}})");
    EXPECT_EQ(lines[4].dump(), R"({"closed":true})");
    EXPECT_EQ(lines[5].dump(), R"({"server":{"name":"platform","version":"1"}})");
    EXPECT_EQ(lines[6].dump(), R"({"result":{"content":[]}})");
    EXPECT_EQ(lines[8].dump(), R"({"server":{"name":"redezidid","version":")" + version + "\"}}");
    EXPECT_EQ(lines[9].dump(), R"({"error":{"code":-32602,"message":"arguments must be an object"}})");

    // The released value never leaves this computer again: the relayed call carries it hidden.
    const auto sent = mcp_requests();
    ASSERT_EQ(sent.size(), 3U);
    EXPECT_EQ(sent[2].body.find(value), std::string::npos);
    EXPECT_NE(sent[2].body.find(std::string{local_secrets::hidden_text}), std::string::npos) << sent[2].body;
}

}  // namespace
}  // namespace corvane::agents::broker
