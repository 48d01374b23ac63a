// The MCP connections page: both local AI tools listed, and one connected
// to the platform's MCP endpoint.

#include "app/bindings.h"
#include "app/router.h"
#include "mcp_connections/commands.h"
#include "mcp_connections/state.h"

namespace corvane::app::commands {

namespace {

std::optional<Failure> missing_state(framework::App& app, const CommandCall& call) {
    if (auto missing = missing_session_state(app, call)) return missing;
    if (app.try_state<mcp_connections::ConnectionsState>() == nullptr)
        return Failure{router::missing_state_message(call.command(), "mcp_connections::ConnectionsState")};
    return std::nullopt;
}

Answer answered(std::expected<json::Value, std::string> reply) {
    if (!reply) return std::unexpected(Failure{std::move(reply.error())});
    return std::move(*reply);
}

boost::asio::awaitable<Answer> mcp_connections_list(framework::App& app, CommandCall call) {
    if (auto missing = missing_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answered(co_await mcp_connections::mcp_connections_list(app));
}

boost::asio::awaitable<Answer> mcp_connection_install(framework::App& app, CommandCall call) {
    auto client_id = call.required<std::string>("clientId");
    if (!client_id) co_return std::unexpected(client_id.error());
    const auto client = mcp_connections::client_named(*client_id);
    if (!client) co_return std::unexpected(Failure{"Unknown local AI tool."});
    if (auto missing = missing_state(app, call)) co_return std::unexpected(std::move(*missing));
    co_return answered(co_await mcp_connections::mcp_connection_install(app, *client));
}

const Binding mcp_connections_table[] = {
    {"mcp_connection_install", {.task = &mcp_connection_install}},
    {"mcp_connections_list", {.task = &mcp_connections_list}},
};

}  // namespace

std::span<const Binding> mcp_connections_bindings() { return mcp_connections_table; }

}  // namespace corvane::app::commands
