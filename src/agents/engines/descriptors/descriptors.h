#pragma once

// The four engines and their read-only descriptor records: every
// engine-specific constant of the program is read from here.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane::agents::engines {

enum class EngineId : std::uint8_t { claude = 0, codex = 1, gemini = 2, grok = 3 };

inline constexpr std::array<EngineId, 4> all_engines = {EngineId::claude, EngineId::codex, EngineId::gemini,
                                                        EngineId::grok};

// Whole text, byte for byte; anything else is none.
[[nodiscard]] std::optional<EngineId> parse_engine(std::string_view text);
[[nodiscard]] std::string_view wire_name(EngineId id);

enum class CliInstaller : std::uint8_t { native = 0, brew = 1, npm = 2 };
[[nodiscard]] std::string_view wire_word(CliInstaller installer);

// How an installed CLI is brought up to date.
enum class CliUpdate : std::uint8_t { own_command, by_installer, updates_itself };

struct Installer {
    CliInstaller kind;
    std::string_view text;  // native: a shell line; brew: the cask; npm: the package
};

struct AdapterLaunch {
    std::uint32_t min_node = 0;
    std::string_view package;
    std::string_view version;  // the lowest accepted installed version
    std::string_view entry;
    std::span<const std::string_view> args;
};
struct CliLaunch {
    std::span<const std::string_view> args;
    std::optional<std::uint32_t> min_node;
};
using Launch = std::variant<AdapterLaunch, CliLaunch>;

struct ConfigFile {
    enum class Format : std::uint8_t { json, toml };
    Format format;
    std::string_view path;  // relative to the home folder
};

enum class SignInCheck : std::uint8_t { acp_session, claude_auth_status, codex_login_status, files };
enum class UsageProbe : std::uint8_t { acp_usage, app_server };

struct EnvPair {
    std::string_view name;
    std::string_view value;
};

struct EngineSpec {
    EngineId id;
    std::string_view label;
    std::string_view product;

    std::string_view cli;
    std::span<const std::string_view> version_args;
    std::span<const std::string_view> login_args;
    std::string_view install_hint;
    std::span<const Installer> installers;
    bool cli_built_in;
    CliUpdate cli_update;
    std::span<const std::string_view> update_args;  // for CliUpdate::own_command
    // The code-signing team the CLI's programs must carry where vetting runs.
    std::optional<std::string_view> team_id;

    Launch launch;
    std::optional<std::string_view> install_version;

    std::span<const std::string_view> config_dirs;
    std::optional<std::string_view> config_dir_env;
    std::optional<std::string_view> cli_path_env;
    std::span<const EnvPair> extra_env;
    std::span<const std::string_view> account_files;
    std::span<const std::string_view> home_sign_in_files;
    std::optional<std::string_view> settings_file;
    std::optional<ConfigFile> corvane_config;
    std::optional<std::string_view> skills_dir;

    SignInCheck sign_in_check;
    std::span<const std::string_view> sign_in_files;  // for SignInCheck::files
    std::optional<UsageProbe> usage_probe;
    bool account_from_usage;
    bool compare_identities;
    std::array<std::chrono::nanoseconds, 3> gate_intervals;
    std::optional<std::uint64_t> context_ceiling;

    std::optional<std::string_view> default_mode;
    std::optional<std::string_view> auto_mode;
    std::optional<std::string_view> full_access_mode;
    bool steering;
    bool commentary_phase;
    bool full_tools;
    bool merges_server_config;
    bool login_in_app;
    bool workflow_commands;

    [[nodiscard]] bool is_adapter() const { return std::holds_alternative<AdapterLaunch>(launch); }
    [[nodiscard]] const AdapterLaunch* adapter() const { return std::get_if<AdapterLaunch>(&launch); }
    [[nodiscard]] const CliLaunch* cli_launch() const { return std::get_if<CliLaunch>(&launch); }
    // The adapter form, or the CLI form with a Node.js floor.
    [[nodiscard]] bool needs_node() const;
    [[nodiscard]] std::optional<std::uint32_t> min_node() const;
    // The version installs put in place: install_version, else the adapter's.
    [[nodiscard]] std::string_view pinned_install_version() const;
};

[[nodiscard]] const EngineSpec& spec(EngineId id);
// In identifier order.
[[nodiscard]] std::span<const EngineSpec> all_specs();

}  // namespace corvane::agents::engines
