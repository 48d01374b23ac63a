/*
 * Works out how an engine is started and turns commands into text for a shell. resolve_launch
 * decides whether the engine can start and picks the CLI or the adapter form; launch_command then
 * turns that choice into a program with arguments. The environment helpers build name and value
 * pairs separately, so a caller can hand them to a process or print them before the command.
 * Rendering sends the program, each argument and each variable's value through shell_word.
 */
#include "agents/engines/launch.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "agents/engines/accounts.h"
#include "text/overloaded.h"

namespace corvane::agents::engines {

namespace {

// Explicit ranges keep the test independent of the locale. Characters outside the list, such as a
// space, "$", "*" or "~", make shell_word quote the whole word.
bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view{"._-/:=+@,"}.find(c) != std::string_view::npos;
}

}  // namespace

std::expected<ResolvedLaunch, std::string> resolve_launch(const EngineSpec& engine, const std::optional<CliInfo>& cli,
                                                          const std::optional<NodeInfo>& node,
                                                          const AdapterState& adapter) {
    // A CLI launch takes precedence: an engine that has one is not asked about its adapter.
    if (const auto* form = engine.cli_launch()) {
        if (!cli) return std::unexpected(fmt::format("{} is not on {} — install its CLI first", engine.label, "this computer"));
        // Node.js matters here only if the CLI names a minimum. Just its presence is tested, and
        // the result carries the CLI's path alone.
        if (!node && form->min_node) return std::unexpected(fmt::format("Node {}+ is required", *form->min_node));
        return ResolvedLaunch{ResolvedLaunch::Cli{cli->path}};
    }
    const auto* form = engine.adapter();
    const auto* installed = adapter.installed();
    // Tested before Node.js, so when both are missing the person first hears about the adapter.
    if (installed == nullptr) return std::unexpected(fmt::format("the {} adapter is not installed", engine.label));
    if (!node) return std::unexpected(fmt::format("Node {}+ is required", form->min_node));
    return ResolvedLaunch{ResolvedLaunch::Adapter{node->path, installed->entry}};
}

Command launch_command(const EngineSpec& engine, const ResolvedLaunch& launch) {
    return std::visit(text::overloaded{
                          [&](const ResolvedLaunch::Cli& cli) {
                              Command command{cli.program, {}};
                              if (const auto* form = engine.cli_launch())
                                  for (auto arg : form->args) command.args.emplace_back(arg);
                              return command;
                          },
                          [&](const ResolvedLaunch::Adapter& adapter) {
                              // The entry script must be the first argument: Node.js runs it and
                              // passes what follows on to it.
                              Command command{adapter.node, {path_text(adapter.entry)}};
                              if (const auto* form = engine.adapter())
                                  for (auto arg : form->args) command.args.emplace_back(arg);
                              return command;
                          },
                      },
                      launch.form);
}

EnvList profile_config_env(const EngineSpec& engine, const profiles::Profile* account) {
    // With no account, or an engine without such a variable, nothing is added and the config
    // folder is left unset here.
    if (account == nullptr || !engine.config_dir_env) return {};
    return {{std::string{*engine.config_dir_env}, path_text(account->config_dir)}};
}

EnvList engine_extra_env(const EngineSpec& engine, const std::optional<std::filesystem::path>& cli_program,
                         const profiles::Profile* account) {
    // Returns only the additions, in the order config folder, CLI path, fixed pairs;
    // version_probe_env instead passes its pairs through child_env.
    EnvList pairs = profile_config_env(engine, account);
    if (cli_program && engine.cli_path_env) pairs.emplace_back(std::string{*engine.cli_path_env}, path_text(*cli_program));
    for (const auto& pair : engine.extra_env) pairs.emplace_back(std::string{pair.name}, std::string{pair.value});
    return pairs;
}

EnvList version_probe_env(const shellenv::ShellEnv& env, const EngineSpec& engine) {
    EnvList extra;
    for (const auto& pair : engine.extra_env) extra.emplace_back(std::string{pair.name}, std::string{pair.value});
    return env.child_env(extra);
}

// Kept as one function so that a missing npm and a failed Node.js check give the same sentence.
std::string npm_missing(std::uint32_t required) {
    return fmt::format("npm not found on the login-shell PATH (Node {}+ is required)", required);
}

// The required version only fills in the refusal; the Node.js version is not tested here.
std::expected<Command, std::string> npm_command(const shellenv::ShellEnv& env, std::uint32_t required) {
    auto npm = shellenv::which_in(env.path_string(), "npm");
    if (!npm) return std::unexpected(npm_missing(required));
    return Command{*npm, {}};
}

std::optional<Command> login_command(const EngineSpec& engine, const std::optional<CliInfo>& cli,
                                     const std::optional<NodeInfo>& node, const AdapterState& adapter,
                                     const std::optional<std::filesystem::path>& adapter_dir) {
    // The fourth argument tells account_binary_for that no adapter is installed.
    auto binary = account_binary_for(engine, cli, node, adapter.installed() == nullptr, adapter_dir);
    if (!binary) return std::nullopt;
    Command command{std::move(binary->program), std::move(binary->args)};
    // The sign-in arguments follow the binary's own, which may include a script that has to come
    // first.
    for (auto arg : engine.login_args) command.args.emplace_back(arg);
    return command;
}

std::string shell_word(std::string_view text) {
    // An empty text must be quoted, or the argument would vanish from the line; it becomes ''.
    if (!text.empty() && std::ranges::all_of(text, plain_char)) return std::string{text};
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

std::string render_command_for(const Command& command, Bare bare) {
    const auto name = command.program.filename();
    std::string line =
        shell_word(path_text(bare == Bare::yes && !name.empty() ? name : command.program));
    for (const auto& arg : command.args) {
        line += ' ';
        line += shell_word(arg);
    }
    return line;
}

std::string render_command_with_env_for(const Command& command, Bare bare, const EnvList& env) {
    std::string line;
    // Only the value is quoted, because a shell takes a word as an assignment only if its name is
    // unquoted. X with "a b" before npm gives X='a b' npm.
    for (const auto& [name, value] : env) line += fmt::format("{}={} ", name, shell_word(value));
    return line + render_command_for(command, bare);
}

// The views point at the descriptors' own text and copy nothing; engines without the variable are
// left out.
std::vector<std::string_view> config_dir_variables() {
    std::vector<std::string_view> names;
    for (const auto& engine : all_specs())
        if (engine.config_dir_env) names.push_back(*engine.config_dir_env);
    return names;
}

}  // namespace corvane::agents::engines
