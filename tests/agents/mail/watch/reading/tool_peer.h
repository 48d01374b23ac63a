#pragma once

// The fake Google extension (tests/peers/google-extension.mjs) under the
// pinned Node.js 22, started through the process layer and handed to the
// MCP client after its handshake. In scripted form it answers each
// `tools/call` with the next reply of a list, as written, so a test can
// send what the SDK never would; in SDK form it serves the extension's
// tools with one reply each. Every request it reads is logged.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/google/mcp.h"
#include "support/tasks.h"

namespace corvane::agents::watch::peer {

using Json = nlohmann::ordered_json;

// One answer to one request: the line written back ("$ID" standing for the
// request's id), or none for a request left unanswered.
struct Reply {
    std::vector<std::string> lines;
};

// The tool's text is `value` as JSON.
[[nodiscard]] Reply answer(const Json& value);
// A result whose first content item is the text, with "isError" when given.
[[nodiscard]] Reply text(std::string text, const Json& is_error = Json{});
// Any result object.
[[nodiscard]] Reply result(const Json& result);
// A JSON-RPC error reply.
[[nodiscard]] Reply rpc_error();
// No answer at all.
[[nodiscard]] Reply silence();
// Lines written as they are, after the request is read.
[[nodiscard]] Reply lines(std::vector<std::string> lines);

class ToolPeer {
public:
    // Scripted: one reply per tools/call, in order.
    explicit ToolPeer(const std::vector<Reply>& replies);
    // The SDK serving the extension's tools, each with its reply of `tools`.
    [[nodiscard]] static std::unique_ptr<ToolPeer> sdk(const Json& tools);
    ~ToolPeer();

    [[nodiscard]] google::Mcp& mcp() { return *mcp_; }

    template <typename T>
    T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return support::run_task(*runtime_, std::move(task), limit);
    }

    // The params of every tools/call read so far: {"name", "arguments"}.
    [[nodiscard]] std::vector<Json> calls() const;
    [[nodiscard]] std::vector<std::string> tools_called() const;

private:
    struct Parts;
    explicit ToolPeer(const Json& scenario);
    std::unique_ptr<Parts> parts_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::unique_ptr<google::Mcp> mcp_;
};

}  // namespace corvane::agents::watch::peer
