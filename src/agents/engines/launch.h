#pragma once

// How each engine's protocol side is started: whether it can be (the
// refusal sentences), the program and arguments, the engine variables, the
// terminal sign-in command, and commands rendered as one POSIX shell line.
// Pure functions; nothing here starts a process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/engines/readiness.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::engines {

struct ResolvedLaunch {
    struct Adapter {
        std::filesystem::path node;
        std::filesystem::path entry;
        friend bool operator==(const Adapter&, const Adapter&) = default;
    };
    struct Cli {
        std::filesystem::path program;
        friend bool operator==(const Cli&, const Cli&) = default;
    };
    std::variant<Adapter, Cli> form;
    friend bool operator==(const ResolvedLaunch&, const ResolvedLaunch&) = default;
};

struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    friend bool operator==(const Command&, const Command&) = default;
};

using EnvList = std::vector<std::pair<std::string, std::string>>;

enum class Bare : bool { no, yes };

[[nodiscard]] std::expected<ResolvedLaunch, std::string> resolve_launch(const EngineSpec& engine,
                                                                        const std::optional<CliInfo>& cli,
                                                                        const std::optional<NodeInfo>& node,
                                                                        const AdapterState& adapter);
[[nodiscard]] Command launch_command(const EngineSpec& engine, const ResolvedLaunch& launch);
[[nodiscard]] EnvList engine_extra_env(const EngineSpec& engine, const std::optional<std::filesystem::path>& cli_program,
                                       const profiles::Profile* account);
[[nodiscard]] EnvList profile_config_env(const EngineSpec& engine, const profiles::Profile* account);
[[nodiscard]] EnvList version_probe_env(const shellenv::ShellEnv& env, const EngineSpec& engine);
// The login shell's npm, wanted for an adapter that needs Node.js `required`.
[[nodiscard]] std::expected<Command, std::string> npm_command(const shellenv::ShellEnv& env, std::uint32_t required);
// "npm not found on the login-shell PATH (Node {required}+ is required)"
[[nodiscard]] std::string npm_missing(std::uint32_t required);
[[nodiscard]] std::optional<Command> login_command(const EngineSpec& engine, const std::optional<CliInfo>& cli,
                                                   const std::optional<NodeInfo>& node, const AdapterState& adapter,
                                                   const std::optional<std::filesystem::path>& adapter_dir);
[[nodiscard]] std::string render_command_for(const Command& command, Bare bare);
[[nodiscard]] std::string render_command_with_env_for(const Command& command, Bare bare, const EnvList& env);
[[nodiscard]] std::string shell_word(std::string_view text);

// Every engine's config-folder variable, in engine order.
[[nodiscard]] std::vector<std::string_view> config_dir_variables();

}  // namespace corvane::agents::engines
