#pragma once

// Engine account folders, the account's program, its provider and whether
// its configuration registers the program's MCP server; and the walk up a
// working folder looking for Codex settings that forbid deep work.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/engines/readiness.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/provisioning/shellenv/shellenv.h"

namespace corvane::agents::engines {

[[nodiscard]] std::optional<std::filesystem::path> account_config_dir(const EngineSpec& engine,
                                                                      const shellenv::ShellEnv& env,
                                                                      const profiles::Profile* account);
[[nodiscard]] std::filesystem::path account_config_file(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                                        const profiles::Profile* account, std::string_view relative);
// The account's settings file: inside its own folder, the login shell's
// config folder, or the default folder under home (".claude/settings.json");
// none when the engine has no settings file.
[[nodiscard]] std::optional<std::filesystem::path> account_settings_file(const EngineSpec& engine,
                                                                         const shellenv::ShellEnv& env,
                                                                         const profiles::Profile* account);
[[nodiscard]] std::vector<std::filesystem::path> default_config_dirs(const EngineSpec& engine,
                                                                     const shellenv::ShellEnv& env);
[[nodiscard]] bool file_presence(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                 const profiles::Profile* account, const std::vector<std::string_view>& names);

struct AccountBinary {
    std::filesystem::path program;
    std::vector<std::string> args;
    friend bool operator==(const AccountBinary&, const AccountBinary&) = default;
};
[[nodiscard]] std::optional<AccountBinary> account_binary_for(const EngineSpec& engine, const std::optional<CliInfo>& cli,
                                                              const std::optional<NodeInfo>& node,
                                                              bool adapter_not_installed,
                                                              const std::optional<std::filesystem::path>& adapter_dir);
void prepare_account_binary(const EngineSpec& engine, const AdapterState& adapter,
                            const std::optional<std::filesystem::path>& adapter_dir);

[[nodiscard]] std::optional<Provider> account_provider(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                                       const profiles::Profile* account);
[[nodiscard]] std::optional<Provider> parse_account_provider(std::string_view settings);
struct Verdict {
    SignedIn signed_in;
    Billing billing = Billing::unknown;
    std::optional<Account> account;
    friend bool operator==(const Verdict&, const Verdict&) = default;
};
[[nodiscard]] Verdict provider_verdict(const std::optional<Provider>& provider, SignedIn signed_in, Billing billing,
                                       std::optional<Account> account);
[[nodiscard]] std::optional<std::string> mixed_provider_refusal(const std::vector<EngineReadiness>& rows,
                                                                const profiles::AgentBinding& binding);

[[nodiscard]] CorvaneTools account_corvane_tools(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                                 const profiles::Profile* account);
enum class Presence : std::uint8_t { yes, no, unknown };
[[nodiscard]] Presence claude_json_has_corvane(std::string_view text);
enum class TomlPresence : std::uint8_t { present, absent, invalid };
[[nodiscard]] TomlPresence codex_config_corvane_presence(std::string_view text);
[[nodiscard]] std::expected<bool, std::string> read_codex_config_corvane(const std::filesystem::path& path);

// False when the Codex settings file exists but cannot be read, is not
// TOML, or forbids the program's deep-work agent (at the top level or in
// the profile it selects).
[[nodiscard]] bool codex_file_allows(const std::filesystem::path& file);
// True when no folder from `folder` up to the root has Codex settings that
// forbid the program's deep-work agent.
[[nodiscard]] bool codex_tree_allows(const std::filesystem::path& folder);

}  // namespace corvane::agents::engines
