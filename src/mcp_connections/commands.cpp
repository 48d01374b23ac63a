/*
 * Answers two commands on tool connections: each takes its services from the app, waits for the
 * login shell's environment and hands it on, then turns the outcome into ordered JSON.
 */
#include "mcp_connections/commands.h"

#include <nlohmann/json.hpp>

#include "agents/provisioning/shellenv/login_shell.h"
#include "auth/state.h"
#include "framework/app.h"
#include "mcp_connections/install.h"
#include "rt/runtime.h"

namespace corvane::mcp_connections {

// No path here gives the error side of the result; with no rows the answer is an empty array, not
// null.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mcp_connections_list(framework::App& app) {
    auto& state = app.state<ConnectionsState>();
    auto& runtime = app.state<rt::Runtime>();
    auto env = co_await app.state<agents::shellenv::LoginShell>().shellenv();
    const auto rows = co_await list(state, runtime, std::move(env));
    auto answer = nlohmann::ordered_json::array();
    for (const auto& one : rows) answer.push_back(to_json(one));
    co_return answer;
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> mcp_connection_install(framework::App& app,
                                                                                                 ClientId client) {
    auto& runtime = app.state<rt::Runtime>();
    auto env = co_await app.state<agents::shellenv::LoginShell>().shellenv();
    // A client of its own per install: nothing of it outlives the command.
    auto keys = HttpKeys::create(runtime);
    // Ends the command before install is called, with the error of the failed client as its
    // answer.
    if (!keys) co_return std::unexpected(std::move(keys.error()));
    // keys lives in this coroutine's frame, so it lasts through every suspension of install and
    // goes when the command ends.
    const InstallDeps deps{.state = app.state<ConnectionsState>(),
                           .auth = app.state<auth::AuthState>(),
                           .runtime = runtime,
                           .keys = *keys};
    auto installed = co_await install(deps, std::move(env), client);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return to_json(*installed);
}

}  // namespace corvane::mcp_connections
