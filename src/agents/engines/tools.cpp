/*
 * Finds out which programs an engine can use by looking them up on the PATH and running them for
 * their versions. read_tools awaits each probe in turn: Node.js, the engine's CLI, then the CLI
 * bundled with an installed adapter. Later steps depend on earlier ones, as the vetting answer
 * decides whether the CLI is started and the adapter state decides whether the bundled one is.
 */
#include "agents/engines/tools.h"

#include <optional>
#include <string>
#include <vector>

#include "agents/engines/adapters/adapters.h"
#include "agents/engines/launch.h"
#include "agents/engines/probe.h"
#include "agents/engines/vetting.h"
#include "rt/clock.h"

namespace corvane::agents::engines {

namespace {

std::vector<std::string> words(std::span<const std::string_view> list) {
    return {list.begin(), list.end()};
}

// Takes its arguments by value so that they live in the coroutine's frame across the suspension.
boost::asio::awaitable<ProbeOutput> run(std::string program, std::vector<std::string> args, EnvList env,
                                        ToolSeams seams) {
    ProbeCommand command{.timeout = seams.probe_timeout, .program = std::move(program), .args = std::move(args),
                         .env = std::move(env)};
    if (seams.clock == nullptr) co_return co_await run_probe(std::move(command));
    co_return co_await run_probe(std::move(command), *seams.clock);
}

boost::asio::awaitable<std::optional<NodeInfo>> read_node(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                                          ToolSeams seams) {
    // Looked up for every engine, started only where a floor applies.
    const auto found = shellenv::which_in(env.path_string(), "node");
    const auto floor = engine.min_node();
    // An engine without a floor gets no NodeInfo, even where node is on the PATH.
    if (!floor || !found) co_return std::nullopt;
    std::vector<std::string> args{"--version"};
    auto probe_env = env.child_env({});
    const auto output = co_await run(*found, std::move(args), std::move(probe_env), seams);
    const auto* ran = output.ran();
    if (ran == nullptr || !ran->success) co_return std::nullopt;
    const auto version = parse_node_version(ran->stdout_text);
    // Only the major version is compared: with a floor of 20, 18.19.0 is refused and 20.0.0
    // accepted.
    if (!version || version->first < *floor) co_return std::nullopt;
    co_return NodeInfo{.path = *found, .version = version->second, .major = version->first};
}

}  // namespace

boost::asio::awaitable<Tools> read_tools(const EngineSpec& engine, shellenv::ShellEnv env,
                                         std::filesystem::path adapters, ToolSeams seams) {
    Tools tools;
    tools.node = co_await read_node(engine, env, seams);

    const auto args = words(engine.version_args);
    const auto probe_env = version_probe_env(env, engine);
    const auto found = shellenv::which_in(env.path_string(), engine.cli);
    if (found) tools.cli_blocked = blocked_sentence(engine, *found, waiting_for_prompt(engine, *found).size());
    // Called on every read, also when the CLI is not found, so an engine whose CLI has gone leaves
    // the held-back set.
    note_blocked(engine, tools.cli_blocked.has_value());

    if (found && !tools.cli_blocked) {
        const auto output = co_await run(*found, args, probe_env, seams);
        if (const auto* ran = output.ran()) {
            // A CLI that ran but failed is still recorded, with an empty version. One that gave no
            // run at all leaves cli empty.
            tools.cli = CliInfo{.path = *found, .version = ran->success ? parse_cli_version(ran->stdout_text) : ""};
        }
    }
    // Also reached when the CLI was found but could not be run; a blocked CLI gets no installer.
    if (!tools.cli && !tools.cli_blocked) tools.cli_installer = cli_installer(engine, env);

    tools.adapter = adapter_state(adapters, engine);
    const auto folder = adapter_dir_for(adapters, engine, tools.adapter);
    if (engine.runs_bundled_claude && tools.adapter.installed() != nullptr && folder) {
        const auto output = co_await run(bundled_program(*engine.bundled_files, *folder).native(), args, probe_env, seams);
        // Unlike the engine's own CLI, the bundled one is recorded only if its run succeeded.
        if (const auto* ran = output.ran(); ran != nullptr && ran->success)
            tools.bundled_cli = BundledCli{.version = parse_cli_version(ran->stdout_text)};
    }
    co_return tools;
}

}  // namespace corvane::agents::engines
