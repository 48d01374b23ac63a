#pragma once

// The engines and their read-only descriptor records: every engine-specific
// constant of the program is a column here. A row that leaves a column out
// does not build (descriptors.cpp), nor does a table whose rows do not match
// the enum, nor one whose columns disagree with each other.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/words.h"

namespace corvane::agents::engines {

enum class EngineId : std::uint8_t { claude = 0, codex = 1, gemini = 2, grok = 3 };
// Counted from the enumerators, so a value appended without its row in the
// table fails the table's static_assert.
inline constexpr std::size_t engine_count = text::value_count<EngineId>;

inline constexpr auto all_engines = [] {
    std::array<EngineId, engine_count> out{};
    for (std::size_t i = 0; i < engine_count; ++i) out[i] = static_cast<EngineId>(i);
    return out;
}();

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

// How an account signs in from the program's own window.
enum class InAppSignIn : std::uint8_t {
    // The account's Claude program signs in to claude.ai in a terminal (on
    // the platform when remote), for the e-mail given.
    claude_login,
    // The CLI's app-server mode, which also offers a device code.
    app_server,
    // The adapter's own sign-in over the protocol; offered again when signed
    // in, as the engine's own sign-in may not be the adapter's.
    acp_session,
    // The CLI's login command (login_args) in a terminal.
    cli_login,
};
enum class UsageProbe : std::uint8_t { acp_usage, app_server };

struct EnvPair {
    std::string_view name;
    std::string_view value;
};

// The adapter's own copy of the engine's CLI, inside the adapter's folder.
struct BundledFiles {
    std::string_view manifest;       // the package.json that names its version
    std::string_view version_field;  // the member of `manifest` holding that version
    // The program, first found wins; the first one when none is there.
    std::span<const std::string_view> programs;
    std::string_view note;  // an update step's note; {} is the bundled version
};

// The lowest versions the deep-work policy runs on: same major, at least the minimum.
struct VersionFloor {
    std::uint64_t major;
    std::string_view minimum;
};
struct WorkloadFloors {
    VersionFloor adapter;
    VersionFloor cli;
};

// What the sentence says when the engine's CLI is missing and cannot be installed.
struct MissingCliNote {
    std::string_view here;
    // Where the platform offers no installers; none: the engine is not offered there.
    std::optional<std::string_view> without_installers;
};

struct EngineSpec {
    EngineId id;
    std::string_view wire;  // the engine's word in files, orders and messages
    std::string_view label;
    std::string_view product;

    std::string_view cli;
    std::span<const std::string_view> version_args;
    std::span<const std::string_view> login_args;
    std::span<const std::string_view> logout_args;  // empty: the CLI has no sign-out
    std::string_view install_hint;
    std::span<const Installer> installers;
    // The engine runs the Claude Code its adapter bundles (bundled_files),
    // through the program's Claude wrapper, and leaves the CLI on this
    // computer alone: the Claude-only paths of probing, sign-in and updates.
    bool runs_bundled_claude;
    CliUpdate cli_update;
    std::span<const std::string_view> update_args;  // for CliUpdate::own_command
    std::optional<std::string_view> cli_package;      // the CLI's npm package, whose versions are listed
    MissingCliNote missing_cli;
    // The code-signing team the CLI's programs must carry where vetting runs.
    std::optional<std::string_view> team_id;

    Launch launch;
    std::optional<std::string_view> install_version;
    std::optional<BundledFiles> bundled_files;
    std::optional<WorkloadFloors> workload_floors;  // none: no deep-work policy

    std::span<const std::string_view> config_dirs;
    std::optional<std::string_view> config_dir_env;
    std::optional<std::string_view> cli_path_env;
    // Where a start that merges the program's servers onto the account's own
    // configuration (corvane_config, TOML) hands them over; none: the
    // servers come with the session request, replacing the file's entry.
    std::optional<std::string_view> merged_config_env;
    std::span<const EnvPair> extra_env;
    std::span<const std::string_view> account_files;
    std::span<const std::string_view> home_sign_in_files;
    std::optional<std::string_view> settings_file;
    std::optional<ConfigFile> corvane_config;
    std::optional<std::string_view> skills_dir;

    SignInCheck sign_in_check;
    std::span<const std::string_view> sign_in_files;  // for SignInCheck::files
    std::optional<UsageProbe> usage_probe;
    // The CLI's app-server mode, which sign-in and UsageProbe::app_server speak; empty: none.
    std::span<const std::string_view> app_server_args;
    bool account_from_usage;
    bool compare_identities;
    std::array<std::chrono::nanoseconds, 3> gate_intervals;
    std::optional<std::uint64_t> context_ceiling;

    std::optional<std::string_view> default_mode;
    std::optional<std::string_view> auto_mode;
    std::optional<std::string_view> full_access_mode;
    // Full Access by the launch command instead of a mode: the CLI's whole
    // argument list for it. Empty: Full Access is a mode, if any.
    std::span<const std::string_view> full_access_args;
    bool steering;
    bool commentary_phase;
    bool full_tools;
    std::optional<InAppSignIn> in_app_sign_in;  // none: no sign-in from the program's window
    bool workflow_commands;
    // Machine orders may name it (accounts, bindings, installs); a sign-in
    // order for another known engine is refused as not supported headless.
    bool in_orders;
    // The variable that carries a long-lived sign-in token to the engine;
    // none: the engine has no token sign-in.
    std::optional<std::string_view> token_sign_in;

    [[nodiscard]] bool is_adapter() const { return std::holds_alternative<AdapterLaunch>(launch); }
    [[nodiscard]] const AdapterLaunch* adapter() const { return std::get_if<AdapterLaunch>(&launch); }
    [[nodiscard]] const CliLaunch* cli_launch() const { return std::get_if<CliLaunch>(&launch); }
    // The adapter form, or the CLI form with a Node.js floor.
    [[nodiscard]] bool needs_node() const;
    [[nodiscard]] std::optional<std::uint32_t> min_node() const;
    // The version installs put in place: install_version, else the adapter's.
    [[nodiscard]] std::string_view pinned_install_version() const;
    // Every environment variable the row sets in the engine's processes.
    [[nodiscard]] std::vector<std::string_view> variables() const;
};

[[nodiscard]] const EngineSpec& spec(EngineId id);
// In identifier order.
[[nodiscard]] std::span<const EngineSpec> all_specs();

}  // namespace corvane::agents::engines
