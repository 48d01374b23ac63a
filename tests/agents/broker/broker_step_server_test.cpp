// The engine step's tools served over the broker socket, and the published
// SDK's client reaching the local servers and the platform through the
// built program's broker client.

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/broker/grants.h"
#include "agents/broker/socket.h"
#include "agents/connection/engine_step/service.h"
#include "agents/connection/engine_step/step_tools.h"
#include "agents/runtime/state/task_group.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "agents/signin/local_secrets/tools.h"
#include "broker_socket_fixture.h"
#include "framework/app.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/acp_peer.h"
#include "support/child.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/log_capture.h"

namespace corvane::agents::broker {
namespace {

using namespace std::chrono_literals;
using testing::BrokerSocket;
using testing::mcp_route;
using testing::Peer;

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
        // As start-up hands the steps' tools to the broker.
        app_->state<BrokerState>().set_step_lines(
            [&steps = app_->state<engine_step::StepTools>()](std::string line, std::string key) {
                return engine_step::tools_handle(std::move(line), std::move(key), steps);
            });
        std::vector<engine_step::Tool> tools;
        for (std::string name : {"lookup", "fails", "hangs"})
            tools.push_back(engine_step::Tool{.name = name, .description = "d " + name,
                                              .input_schema = nlohmann::ordered_json{{"type", "object"}}});
        auto [sender, receiver] = engine_step::msg_channel();
        agents::task_group(app_->state<rt::Runtime>()).spawn("step", play_step(std::move(receiver), held_));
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
