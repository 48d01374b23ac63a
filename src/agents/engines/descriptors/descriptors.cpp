#include "agents/engines/descriptors/descriptors.h"

#include "agents/engines/descriptors/vendor/vendor.h"

namespace corvane::agents::engines {

namespace {

// Compile-time concatenation, so each vendor address is written once.
template <const std::string_view&... Parts>
struct Join {
    static constexpr auto build() {
        constexpr std::size_t size = (Parts.size() + ... + 0);
        std::array<char, size + 1> out{};
        std::size_t at = 0;
        for (auto part : {Parts...})
            for (char c : part) out[at++] = c;
        out[size] = '\0';
        return out;
    }
    static constexpr auto chars = build();
    static constexpr std::string_view value{chars.data(), chars.size() - 1};
};

constexpr std::string_view curl = "curl -fsSL ";
constexpr std::string_view pipe_bash = " | bash";
constexpr std::string_view hint_open = "Install Claude Code (";
constexpr std::string_view hint_close = ") and sign in from Terminal";

constexpr std::string_view version_flag[] = {"--version"};
constexpr std::string_view grok_version[] = {"version"};
constexpr std::string_view claude_login[] = {"auth", "login"};
constexpr std::string_view login[] = {"login"};
constexpr std::string_view claude_logout[] = {"auth", "logout"};
constexpr std::string_view logout[] = {"logout"};
constexpr std::string_view update_word[] = {"update"};

constexpr std::string_view claude_package = "@anthropic-ai/claude-code";
constexpr std::string_view codex_package = "@openai/codex";
constexpr std::string_view grok_package = "@xai-official/grok";
constexpr std::string_view at_latest = "@latest";

constexpr Installer claude_installers[] = {
    {CliInstaller::native, Join<curl, vendor::claude_install_script, pipe_bash>::value}};
constexpr Installer codex_installers[] = {{CliInstaller::brew, "codex"},
                                          {CliInstaller::npm, Join<codex_package, at_latest>::value}};
constexpr Installer gemini_installers[] = {
    {CliInstaller::native, Join<curl, vendor::gemini_install_script, pipe_bash>::value}};
constexpr Installer grok_installers[] = {
    {CliInstaller::native, Join<curl, vendor::grok_install_script, pipe_bash>::value},
    {CliInstaller::npm, Join<grok_package, at_latest>::value}};

constexpr std::string_view gemini_args[] = {"acp"};
constexpr std::string_view grok_args[] = {"agent", "stdio"};
constexpr std::string_view app_server[] = {"app-server", "--stdio"};
constexpr std::string_view gemini_full_args[] = {"acp", "--dangerously-skip-permissions"};
constexpr std::string_view grok_full_args[] = {"agent", "--always-approve", "--no-leader", "stdio"};

// The SDK ships its CLI per C library; glibc's is the one named when neither is there.
constexpr std::string_view claude_programs[] = {"node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude",
                                                "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64-musl/claude"};
constexpr std::string_view node_modules = "node_modules/";
constexpr std::string_view codex_manifest_tail = "/package.json";
constexpr std::string_view codex_entry_tail = "/bin/codex.js";
constexpr std::string_view codex_programs[] = {Join<node_modules, codex_package, codex_entry_tail>::value};

constexpr std::string_view claude_dirs[] = {".claude"};
constexpr std::string_view codex_dirs[] = {".codex"};
constexpr std::string_view gemini_dirs[] = {".gemini/antigravity-cli"};
constexpr std::string_view grok_dirs[] = {".grok"};

constexpr EnvPair claude_env[] = {{"DISABLE_AUTOUPDATER", "1"},
                                  {"CLAUDE_CODE_TERMINAL_MCP_TOOLS", "mcp__corvane__post_in_room"}};
constexpr EnvPair codex_env[] = {{"NO_BROWSER", "1"}, {"DISABLE_MCP_CONFIG_FILTERING", "true"}};
constexpr EnvPair grok_env[] = {{"GROK_DISABLE_AUTOUPDATER", "1"}};

constexpr std::string_view claude_account_files[] = {".claude.json", ".credentials.json"};
constexpr std::string_view codex_account_files[] = {"auth.json", "config.toml"};
constexpr std::string_view claude_home_files[] = {".claude.json", ".claude/.credentials.json"};
constexpr std::string_view codex_home_files[] = {".codex/auth.json"};
constexpr std::string_view grok_home_files[] = {".grok/auth.json"};
constexpr std::string_view grok_sign_in_files[] = {"auth.json"};

constexpr std::chrono::nanoseconds gate = std::chrono::seconds{120};

// A row that leaves out a column is a build error here, whatever the build's
// warning flags: every column must be answered for every engine.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wmissing-field-initializers"
constexpr EngineSpec table[] = {
    EngineSpec{
        .id = EngineId::claude,
        .wire = "claude-agent",
        .label = "Claude Agent",
        .product = "Claude Code",
        .cli = "claude",
        .version_args = version_flag,
        .login_args = claude_login,
        .logout_args = claude_logout,
        .install_hint = Join<hint_open, vendor::claude_product_page, hint_close>::value,
        .installers = claude_installers,
        .runs_bundled_claude = true,
        .cli_update = CliUpdate::own_command,
        .update_args = update_word,
        .cli_package = claude_package,
        .missing_cli = {.here = "no Claude CLI on this computer, and no curl/bash to install it with",
                        .without_installers =
                            "no Claude CLI on this PC — sessions and sign-in run the adapter's bundled Claude Code"},
        .team_id = std::nullopt,
        .launch = AdapterLaunch{22, "@agentclientprotocol/claude-agent-acp", "0.76.0", "dist/index.js", {}},
        .install_version = "0.99.1",
        .bundled_files = BundledFiles{.manifest = "node_modules/@anthropic-ai/claude-agent-sdk/package.json",
                                      .version_field = "claudeCodeVersion",
                                      .programs = claude_programs,
                                      // The adapter is pinned: its version is the tested one.
                                      .note = "the tested version — bundles Claude Code {}, which runs every Claude "
                                              "session"},
        .workload_floors = WorkloadFloors{.adapter = {0, "0.78.0"}, .cli = {2, "2.1.278"}},
        .config_dirs = claude_dirs,
        .config_dir_env = "CLAUDE_CONFIG_DIR",
        .cli_path_env = "CLAUDE_CODE_EXECUTABLE",
        .merged_config_env = std::nullopt,
        .extra_env = claude_env,
        .account_files = claude_account_files,
        .home_sign_in_files = claude_home_files,
        .settings_file = "settings.json",
        .corvane_config = ConfigFile{ConfigFile::Format::json, ".claude.json"},
        .skills_dir = ".claude/skills",
        .sign_in_check = SignInCheck::claude_auth_status,
        .sign_in_files = {},
        .usage_probe = UsageProbe::acp_usage,
        .app_server_args = {},
        .account_from_usage = false,
        .compare_identities = false,
        .gate_intervals = {gate, gate, gate},
        .context_ceiling = 250'000,
        .default_mode = "default",
        .auto_mode = "auto",
        .full_access_mode = "bypassPermissions",
        .full_access_args = {},
        .steering = true,
        .commentary_phase = false,
        .full_tools = true,
        .in_app_sign_in = InAppSignIn::claude_login,
        .workflow_commands = true,
        .in_orders = true,
        .token_sign_in = "CLAUDE_CODE_OAUTH_TOKEN",
    },
    EngineSpec{
        .id = EngineId::codex,
        .wire = "codex",
        .label = "Codex",
        .product = "Codex",
        .cli = "codex",
        .version_args = version_flag,
        .login_args = login,
        .logout_args = logout,
        .install_hint = "Install the Codex CLI and sign in from Terminal",
        .installers = codex_installers,
        .runs_bundled_claude = false,
        .cli_update = CliUpdate::by_installer,
        .update_args = {},
        .cli_package = codex_package,
        .missing_cli = {.here = "no codex on the PATH and neither brew nor npm to install one — sessions run the "
                                "adapter's bundled Codex",
                        .without_installers = "no codex on this PC — sessions and sign-in run the adapter's bundled "
                                              "Codex"},
        .team_id = vendor::codex_team_id,
        .launch = AdapterLaunch{22, "@agentclientprotocol/codex-acp", "1.11.0", "dist/index.js", {}},
        .install_version = std::nullopt,
        .bundled_files = BundledFiles{.manifest = Join<node_modules, codex_package, codex_manifest_tail>::value,
                                      .version_field = "version",
                                      .programs = codex_programs,
                                      .note = "bundles Codex {}"},
        .workload_floors = WorkloadFloors{.adapter = {1, "1.12.0"}, .cli = {0, "0.154.0"}},
        .config_dirs = codex_dirs,
        .config_dir_env = "CODEX_HOME",
        .cli_path_env = "CODEX_PATH",
        .merged_config_env = "CODEX_CONFIG",
        .extra_env = codex_env,
        .account_files = codex_account_files,
        .home_sign_in_files = codex_home_files,
        .settings_file = std::nullopt,
        .corvane_config = ConfigFile{ConfigFile::Format::toml, ".codex/config.toml"},
        .skills_dir = ".agents/skills",
        .sign_in_check = SignInCheck::codex_login_status,
        .sign_in_files = {},
        .usage_probe = UsageProbe::app_server,
        .app_server_args = app_server,
        .account_from_usage = true,
        .compare_identities = true,
        .gate_intervals = {gate, gate, gate},
        .context_ceiling = std::nullopt,
        .default_mode = "read-only",
        .auto_mode = "agent",
        .full_access_mode = "agent-full-access",
        .full_access_args = {},
        .steering = false,
        .commentary_phase = true,
        .full_tools = false,
        .in_app_sign_in = InAppSignIn::app_server,
        .workflow_commands = false,
        .in_orders = true,
        .token_sign_in = std::nullopt,
    },
    EngineSpec{
        .id = EngineId::gemini,
        .wire = "gemini",
        .label = "Gemini (Antigravity)",
        .product = "Gemini",
        .cli = "agy",
        .version_args = version_flag,
        .login_args = {},
        .logout_args = {},
        .install_hint = "Sign in with Google in My Corvane — the Antigravity CLI keeps its own sign-in, so this is "
                        "needed once even if Gemini was signed in before",
        .installers = gemini_installers,
        .runs_bundled_claude = false,
        .cli_update = CliUpdate::own_command,
        .update_args = update_word,
        .cli_package = std::nullopt,
        .missing_cli = {.here = "no agy on the PATH and no curl/bash to install it with — Gemini cannot start until "
                                "the Antigravity CLI is here",
                        .without_installers = std::nullopt},
        .team_id = std::nullopt,
        .launch = CliLaunch{gemini_args, std::nullopt},
        .install_version = std::nullopt,
        .bundled_files = std::nullopt,
        .workload_floors = std::nullopt,
        .config_dirs = gemini_dirs,
        .config_dir_env = std::nullopt,
        .cli_path_env = std::nullopt,
        .merged_config_env = std::nullopt,
        .extra_env = {},
        .account_files = {},
        .home_sign_in_files = {},
        .settings_file = std::nullopt,
        .corvane_config = std::nullopt,
        .skills_dir = std::nullopt,
        .sign_in_check = SignInCheck::acp_session,
        .sign_in_files = {},
        .usage_probe = std::nullopt,
        .app_server_args = {},
        .account_from_usage = false,
        .compare_identities = false,
        .gate_intervals = {gate, gate, gate},
        .context_ceiling = std::nullopt,
        .default_mode = "default",
        .auto_mode = "accept-edits",
        .full_access_mode = std::nullopt,
        .full_access_args = gemini_full_args,
        .steering = false,
        .commentary_phase = false,
        .full_tools = false,
        .in_app_sign_in = InAppSignIn::acp_session,
        .workflow_commands = false,
        .in_orders = false,
        .token_sign_in = std::nullopt,
    },
    EngineSpec{
        .id = EngineId::grok,
        .wire = "grok",
        .label = "Grok",
        .product = "Grok",
        .cli = "grok",
        .version_args = grok_version,
        .login_args = login,
        .logout_args = {},
        .install_hint = "Install the Grok CLI and sign in from Terminal",
        .installers = grok_installers,
        .runs_bundled_claude = false,
        .cli_update = CliUpdate::own_command,
        .update_args = update_word,
        .cli_package = grok_package,
        .missing_cli = {.here = "no grok on the PATH and no curl/bash or npm to install one — Grok cannot start "
                                "until its CLI is here",
                        .without_installers = std::nullopt},
        .team_id = std::nullopt,
        .launch = CliLaunch{grok_args, std::nullopt},
        .install_version = std::nullopt,
        .bundled_files = std::nullopt,
        .workload_floors = std::nullopt,
        .config_dirs = grok_dirs,
        .config_dir_env = std::nullopt,
        .cli_path_env = std::nullopt,
        .merged_config_env = std::nullopt,
        .extra_env = grok_env,
        .account_files = {},
        .home_sign_in_files = grok_home_files,
        .settings_file = std::nullopt,
        .corvane_config = std::nullopt,
        .skills_dir = std::nullopt,
        .sign_in_check = SignInCheck::files,
        .sign_in_files = grok_sign_in_files,
        .usage_probe = std::nullopt,
        .app_server_args = {},
        .account_from_usage = false,
        .compare_identities = false,
        .gate_intervals = {gate, gate, gate},
        .context_ceiling = std::nullopt,
        .default_mode = std::nullopt,
        .auto_mode = std::nullopt,
        .full_access_mode = std::nullopt,
        .full_access_args = grok_full_args,
        .steering = false,
        .commentary_phase = false,
        .full_tools = false,
        .in_app_sign_in = InAppSignIn::cli_login,
        .workflow_commands = false,
        .in_orders = false,
        .token_sign_in = std::nullopt,
    },
};
#pragma GCC diagnostic pop

// One row per engine, in identifier order, each with its own word: spec()
// indexes the table by the identifier.
constexpr bool rows_in_order() {
    for (std::size_t i = 0; i < std::size(table); ++i) {
        if (table[i].id != static_cast<EngineId>(i) || table[i].wire.empty()) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].wire == table[i].wire) return false;
    }
    return true;
}
static_assert(std::size(table) == engine_count, "one descriptor row per engine: a value of EngineId has no row");
static_assert(rows_in_order(), "rows in identifier order, with distinct wire words");

template <typename Holds>
constexpr bool every_row(Holds holds) {
    for (const auto& row : table)
        if (!holds(row)) return false;
    return true;
}

// Columns that only mean something together.
static_assert(every_row([](const EngineSpec& row) {
                  return !row.runs_bundled_claude ||
                         (row.bundled_files && std::holds_alternative<AdapterLaunch>(row.launch));
              }),
              "an engine that runs its adapter's bundled Claude Code has an adapter and its bundled_files");
static_assert(every_row([](const EngineSpec& row) {
                  return (row.cli_update == CliUpdate::own_command) == !row.update_args.empty();
              }),
              "update_args are given exactly when the CLI updates by its own command (CliUpdate::own_command)");
static_assert(every_row([](const EngineSpec& row) {
                  return (row.sign_in_check == SignInCheck::files) == !row.sign_in_files.empty();
              }),
              "sign_in_files are given exactly when the sign-in check reads files (SignInCheck::files)");
static_assert(every_row([](const EngineSpec& row) {
                  const bool speaks = row.usage_probe == UsageProbe::app_server ||
                                      row.in_app_sign_in == InAppSignIn::app_server;
                  return !speaks || !row.app_server_args.empty();
              }),
              "an engine whose usage probe or sign-in speaks the app-server mode has app_server_args");
static_assert(every_row([](const EngineSpec& row) {
                  return row.in_app_sign_in != InAppSignIn::cli_login || !row.login_args.empty();
              }),
              "a sign-in by the CLI's login command has login_args");
static_assert(every_row([](const EngineSpec& row) {
                  return row.in_app_sign_in != InAppSignIn::claude_login || row.runs_bundled_claude;
              }),
              "the Claude sign-in runs the adapter's bundled Claude Code (runs_bundled_claude)");
static_assert(every_row([](const EngineSpec& row) { return !row.token_sign_in || row.runs_bundled_claude; }),
              "a long-lived token is set up by the adapter's bundled Claude Code (runs_bundled_claude)");
static_assert(every_row([](const EngineSpec& row) {
                  return !row.merged_config_env ||
                         (row.corvane_config && row.corvane_config->format == ConfigFile::Format::toml);
              }),
              "servers merged through merged_config_env go onto a TOML corvane_config");
static_assert(every_row([](const EngineSpec& row) { return row.full_access_args.empty() || !row.full_access_mode; }),
              "Full Access is either a mode or the launch's full_access_args, not both");

constexpr auto installer_words = text::words<CliInstaller>({
    {CliInstaller::native, "native"},
    {CliInstaller::brew, "brew"},
    {CliInstaller::npm, "npm"},
});

}  // namespace

std::optional<EngineId> parse_engine(std::string_view text) {
    for (const auto& row : table)
        if (row.wire == text) return row.id;
    return std::nullopt;
}

std::string_view wire_name(EngineId id) { return spec(id).wire; }
std::string_view wire_word(CliInstaller installer) { return installer_words.to_word(installer); }

bool EngineSpec::needs_node() const { return min_node().has_value(); }

std::optional<std::uint32_t> EngineSpec::min_node() const {
    // Every launch form names its Node.js floor.
    return std::visit([](const auto& form) { return std::optional<std::uint32_t>{form.min_node}; }, launch);
}

std::string_view EngineSpec::pinned_install_version() const {
    if (install_version) return *install_version;
    const auto* form = adapter();
    return form != nullptr ? form->version : std::string_view{};
}

std::vector<std::string_view> EngineSpec::variables() const {
    std::vector<std::string_view> out;
    for (const auto& name : {config_dir_env, cli_path_env, merged_config_env})
        if (name) out.push_back(*name);
    for (const auto& pair : extra_env) out.push_back(pair.name);
    return out;
}

const EngineSpec& spec(EngineId id) { return table[static_cast<std::size_t>(id)]; }
std::span<const EngineSpec> all_specs() { return table; }

}  // namespace corvane::agents::engines
