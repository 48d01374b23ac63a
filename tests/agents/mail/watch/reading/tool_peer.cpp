/*
 * Runs the fake Google extension as a real child process and connects a google::Mcp to it over
 * pipes, so tests exercise the actual transport. A scenario is stored first, then the child is
 * spawned, then the handshake runs; after that a test can send calls and read back what the child
 * recorded. The scenario is either a raw script of reads and writes, made from a list of Reply
 * values, or a set of tools for the SDK variant.
 */
#include "tool_peer.h"

#include <optional>
#include <stdexcept>

#include "agents/connection/process/process.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/google_account.h"

namespace corvane::agents::watch::peer {

namespace {

using namespace std::chrono_literals;

// The placeholder has to be a string to pass through dump, and its quotes are then removed so that
// the id filled in is a number. Until then the line is not valid JSON.
std::string reply_line(Json message) {
    message["id"] = "$ID";
    auto line = message.dump();
    // The first match is replaced, so the id must come before any content that might hold the same
    // text.
    const auto at = line.find("\"$ID\"");
    line.replace(at, 5, "$ID");
    return line;
}

std::string result_line(const Json& result) {
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    // The null reserves the place of the id ahead of the result; reply_line fills it in later.
    message["id"] = nullptr;
    message["result"] = result;
    return reply_line(std::move(message));
}

}  // namespace

Reply answer(const Json& value) { return text(value.dump()); }

// The flag is a Json so that tests can send one of the wrong type. Null leaves the key out.
Reply text(std::string text, const Json& is_error) {
    Json result = Json::object();
    result["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
    if (!is_error.is_null()) result["isError"] = is_error;
    return {{result_line(result)}};
}

Reply result(const Json& result) { return {{result_line(result)}}; }

Reply rpc_error() {
    return {{reply_line(Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32603}, {"message", "broken"}}}})}};
}

// With no lines the request is still read, so the replies for later calls stay in step.
Reply silence() { return {}; }

Reply lines(std::vector<std::string> lines) { return {std::move(lines)}; }

// Members are destroyed in reverse order, so the child goes before the folder it runs in.
struct ToolPeer::Parts {
    support::TempDir folder{"corvane-tool-peer"};
    std::optional<support::GoogleScenario> scenario;
    rt::SystemClock clock;
    std::optional<process::OwnedChild> child;
};

ToolPeer::ToolPeer(const std::vector<Reply>& replies)
    : ToolPeer([&] {
          Json steps = Json::array();
          const auto step = [&steps](std::string_view key, Json value) {
              Json one = Json::object();
              one[key] = std::move(value);
              steps.push_back(std::move(one));
          };
          // The first three steps are the handshake: read the request, answer it, read the
          // notification. A reply scripted before them would be taken for the handshake's answer.
          step("read", true);
          step("write", result_line(Json{{"protocolVersion", "2025-06-18"},
                                         {"capabilities", {{"tools", Json::object()}}},
                                         {"serverInfo", {{"name", "google-workspace"}, {"version", "0.0.8"}}}}));
          step("read", true);  // notifications/initialized
          for (const auto& reply : replies) {
              step("read", true);
              for (const auto& line : reply.lines) step("write", line);
          }
          return Json{{"raw", steps}};
      }()) {}

std::unique_ptr<ToolPeer> ToolPeer::sdk(const Json& tools) {
    return std::unique_ptr<ToolPeer>(new ToolPeer(Json{{"tools", tools}}));
}

ToolPeer::ToolPeer(const Json& scenario) : parts_{std::make_unique<Parts>()} {
    // The scenario and the child's HOME use this same folder, and the scenario is set before the
    // child is spawned.
    const auto home = parts_->folder / "home";
    parts_->scenario.emplace(home);
    parts_->scenario->set(scenario);
    process::Command command{
        .program = support::node22().string(),
        .args = {support::google_extension_script().string()},
        .env = {{"HOME", home.string()}},
        .cwd = parts_->folder.path(),
        .stdin_mode = process::Stdio::piped,
        .stdout_mode = process::Stdio::piped,
        .stderr_mode = process::Stdio::inherit,
    };
    auto child = process::platform::spawn(command);
    if (!child) throw std::runtime_error("the tool peer did not start: " + child.error());
    parts_->child.emplace(std::move(*child));
    runtime_ = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 1, .blocking_threads = 1, .name = "tool-peer"});
    // The ends cross over: the child's stdout is what the client reads, and its stdin is what the
    // client writes.
    mcp_ = std::make_unique<google::Mcp>(std::move(*parts_->child->take_stdout()), std::move(*parts_->child->take_stdin()),
                                         parts_->clock);
    // The handshake uses request id 1, so a test's first call has id 2. A failure throws, so no
    // test starts with a half-open connection.
    if (!run(mcp_->handshake("0.0.0"), 30s)) throw std::runtime_error("the tool peer's handshake failed");
}

ToolPeer::~ToolPeer() {
    // The client goes first, then the runtime; parts_, with the clock and child the client was
    // built on, is released after both.
    mcp_.reset();
    runtime_.reset();
}

std::vector<Json> ToolPeer::calls() const {
    std::vector<Json> out;
    // The handshake's messages are recorded too and are filtered out by method. The is_object
    // check comes first because value() throws on anything else.
    for (auto& request : parts_->scenario->requests())
        if (request.is_object() && request.value("method", "") == "tools/call") out.push_back(request["params"]);
    return out;
}

std::vector<std::string> ToolPeer::tools_called() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.value("name", ""));
    return names;
}

}  // namespace corvane::agents::watch::peer
