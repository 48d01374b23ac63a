/*
 * Works out which folder, files and program belong to an engine account, which provider it runs on
 * and whether its configuration registers the MCP server; it also reads Codex settings for a veto
 * on deep work. The path lookups share one precedence: the given account's folder, then the login
 * shell's config folder, then the default under home, where a null account means the default one.
 * parse_account_provider extracts the provider facts that provider_verdict weighs, while
 * mixed_provider_refusal compares finished readiness rows and reads no files. Nothing is cached
 * here, so file contents are read again on each call.
 */
#include "agents/engines/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/support_text/support_text.h"
#include "agents/engines/toml_guarded.h"
#include "agents/engines/descriptors/vendor/vendor.h"
#include "json/reader.h"
#include "text/case.h"
#include "text/trim.h"

namespace corvane::agents::engines {

namespace {

// The login shell's value of the engine's config-folder variable, when set
// and not blank.
std::optional<std::string> shell_config_dir(const EngineSpec& engine, const shellenv::ShellEnv& env) {
    if (!engine.config_dir_env) return std::nullopt;
    auto value = env.accounts.find(std::string{*engine.config_dir_env});
    if (value == env.accounts.end()) return std::nullopt;
    // The trimmed text is also what is returned, so stray blanks around the variable's value do
    // not end up in a path.
    auto trimmed = text::trim(value->second);
    if (trimmed.empty()) return std::nullopt;
    return std::string{trimmed};
}

// A path ending in a slash has an empty filename, so the whole text is used instead: "a/b.json"
// gives "b.json", but "a/" stays "a/".
std::string last_component(std::string_view relative) {
    const auto name = std::filesystem::path{std::string{relative}}.filename().string();
    return name.empty() ? std::string{relative} : name;
}

// A member that is not a string, such as a number, counts as absent.
std::optional<std::string> env_member(const json::Value& env, const char* key) {
    auto found = env.find(key);
    if (found == env.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The host of a base address, as a relaxed reading of what people write.
std::optional<std::string> host_of(std::string_view address) {
    auto rest = text::trim(address);
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("#/?"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host;
    // A bracketed IPv6 host contains colons itself, so it ends at ']' and not at the first ':';
    // "[::1]:8080" gives "::1".
    if (rest.starts_with('[')) {
        rest.remove_prefix(1);
        host = rest.substr(0, rest.find(']'));
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::nullopt;
    // Any other character, such as an inner space or a non-ASCII letter, makes the host
    // unreadable. The colon is allowed for the IPv6 form.
    const bool plain = std::ranges::all_of(host, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' || c == '-' ||
               c == '.' || c == ':' || c == '_';
    });
    if (!plain) return std::nullopt;
    return text::lower(host);
}

// Tells two misses apart: `row_out` is null when no row has the engine, and set beside a null
// result when the row exists but lacks the account. Only the first row of the engine is searched.
// `row_out` borrows from `rows`, which must outlive it unchanged.
const ProfileReadiness* find_account(const std::vector<EngineReadiness>& rows, std::string_view engine,
                                     std::string_view id, const EngineReadiness** row_out) {
    *row_out = nullptr;
    for (const auto& row : rows) {
        if (wire_name(row.id) != engine) continue;
        *row_out = &row;
        return row.profile(id);
    }
    return nullptr;
}

// Null covers an unknown account, one without provider facts and one on another kind of provider,
// so callers treat all three as the engine's own provider.
const Provider* third_party(const ProfileReadiness* account) {
    if (account == nullptr || !account->provider || account->provider->kind != ProviderKind::third_party)
        return nullptr;
    return &*account->provider;
}

// Names the account and its provider for the refusal text, falling back as less is known. An
// unknown engine or account goes by its id, and a third-party provider without a host becomes
// "another provider" even if it has a label.
std::pair<std::string, std::string> describe(const std::vector<EngineReadiness>& rows, std::string_view engine,
                                             std::string_view id) {
    const EngineReadiness* row = nullptr;
    const auto* account = find_account(rows, engine, id, &row);
    if (row == nullptr) return {std::string{id}, "the engine's own provider"};
    if (account == nullptr) return {std::string{id}, fmt::format("{}'s own provider", row->label)};
    const auto* provider = third_party(account);
    if (provider == nullptr) return {account->label, fmt::format("{}'s own provider", row->label)};
    if (!provider->host || provider->host->empty()) return {account->label, "another provider"};
    return {account->label, provider->label.value_or(*provider->host)};
}

// The deep-work policy of one Codex settings table.
bool codex_allows(const toml::table& settings) {
    // Absent keys forbid nothing. A zero depth or thread limit forbids as firmly as enabled =
    // false, and these checks come first, so features.multi_agent = true cannot lift them.
    if (const auto* agents = settings["agents"].as_table()) {
        if (auto enabled = (*agents)["enabled"].value<bool>(); enabled && !*enabled) return false;
        if (const auto* depth = (*agents)["max_depth"].as_integer(); depth && depth->get() == 0) return false;
        if (const auto* threads = (*agents)["max_concurrent_threads_per_session"].as_integer();
            threads && threads->get() == 0)
            return false;
        if (agents->contains("corvane_deep")) return false;
    }
    if (const auto* features = settings["features"].as_table())
        if (auto multi = (*features)["multi_agent"].value<bool>()) return *multi;
    return true;
}

enum class Read { ok, missing, failed };
// stat comes first so that a file that does not exist can be told from one that cannot be read;
// the callers treat the two differently. Only ENOENT means missing: a path whose parent is a plain
// file gives ENOTDIR and counts as failed.
std::pair<Read, std::string> read_file(const std::filesystem::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return {errno == ENOENT ? Read::missing : Read::failed, {}};
    auto text = read_text(path);
    if (!text) return {Read::failed, {}};
    return {Read::ok, std::move(*text)};
}

}  // namespace

std::optional<std::filesystem::path> account_config_dir(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                                        const profiles::Profile* account) {
    if (account != nullptr) return account->config_dir;
    if (auto dir = shell_config_dir(engine, env)) return std::filesystem::path{*dir};
    if (!engine.config_dirs.empty()) return join_rel(env.home, engine.config_dirs.front());
    return std::nullopt;
}

// Inside an account's or the shell's folder only the last component of `relative` counts, while
// under home all of it does. "x/config.toml" becomes /data/config.toml for the folder /data, but
// x/config.toml under home for the default.
std::filesystem::path account_config_file(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                          const profiles::Profile* account, std::string_view relative) {
    if (account != nullptr) return account->config_dir / last_component(relative);
    if (auto dir = shell_config_dir(engine, env)) return std::filesystem::path{*dir} / last_component(relative);
    return join_rel(env.home, relative);
}

std::optional<std::filesystem::path> account_settings_file(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                                           const profiles::Profile* account) {
    if (!engine.settings_file) return std::nullopt;
    // The default account keeps its settings in its default folder
    // (~/.claude/settings.json), not in the home folder itself.
    if (account == nullptr && !shell_config_dir(engine, env) && !engine.config_dirs.empty())
        return join_rel(join_rel(env.home, engine.config_dirs.front()), *engine.settings_file);
    return account_config_file(engine, env, account, *engine.settings_file);
}

std::vector<std::filesystem::path> default_config_dirs(const EngineSpec& engine, const shellenv::ShellEnv& env) {
    std::vector<std::filesystem::path> dirs;
    for (const auto& relative : engine.config_dirs) dirs.push_back(join_rel(env.home, relative));
    if (auto extra = shell_config_dir(engine, env)) {
        const std::filesystem::path folder{*extra};
        // equivalent recognises one folder reached by two paths, but needs the folders to exist;
        // the plain comparison still catches a duplicate that has not been created yet.
        const bool listed = std::ranges::any_of(dirs, [&](const auto& dir) {
            std::error_code error;
            return std::filesystem::equivalent(dir, folder, error) || dir == folder;
        });
        if (!listed) dirs.push_back(folder);
    }
    return dirs;
}

bool file_presence(const EngineSpec& engine, const shellenv::ShellEnv& env, const profiles::Profile* account,
                   const std::vector<std::string_view>& names) {
    const auto folder = account_config_dir(engine, env, account);
    if (!folder) return false;
    return std::ranges::any_of(names, [&](std::string_view name) {
        // lstat does not follow links, so a dangling symlink still counts as present.
        struct stat info{};
        return ::lstat((*folder / std::string{name}).c_str(), &info) == 0;
    });
}

std::optional<AccountBinary> account_binary_for(const EngineSpec& engine, const std::optional<CliInfo>& cli,
                                                const std::optional<NodeInfo>& node, bool adapter_not_installed,
                                                const std::optional<std::filesystem::path>& adapter_dir) {
    // Without an adapter folder, or for an engine that uses no adapter, the CLI is the sole
    // choice, and an engine that runs the bundled Claude gets no program at all.
    if (!adapter_dir || !engine.is_adapter()) {
        if (!engine.runs_bundled_claude && cli) return AccountBinary{cli->path, {}};
        return std::nullopt;
    }
    // These engines take their program from the adapter folder even when a CLI was found, so `cli`
    // is ignored.
    if (engine.runs_bundled_claude) {
        if (adapter_not_installed) return std::nullopt;
        return AccountBinary{claude_wrapper::program(*adapter_dir), {}};
    }
    // The CLI on this computer, else the adapter's own copy run by Node.js.
    if (cli) return AccountBinary{cli->path, {}};
    // The program here is Node.js and the bundled file is its one argument, so Node.js, an
    // installed adapter and a known bundled file are all needed.
    if (node && !adapter_not_installed && engine.bundled_files)
        return AccountBinary{node->path, {path_text(bundled_program(*engine.bundled_files, *adapter_dir))}};
    return std::nullopt;
}

// account_binary_for only names the wrapper program; preparing it is this separate step, which
// does nothing unless the adapter is installed.
void prepare_account_binary(const EngineSpec& engine, const AdapterState& adapter,
                            const std::optional<std::filesystem::path>& adapter_dir) {
    if (adapter_dir && engine.runs_bundled_claude && adapter.installed())
        claude_wrapper::prepare(*adapter_dir);
}

std::optional<Provider> account_provider(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                         const profiles::Profile* account) {
    const auto file = account_settings_file(engine, env, account);
    if (!file) return std::nullopt;
    auto text = read_text(*file);
    if (!text) return std::nullopt;
    return parse_account_provider(*text);
}

std::optional<Provider> parse_account_provider(std::string_view settings) {
    auto parsed = json::parse(settings);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto env = parsed->find("env");
    if (env == parsed->end()) return std::nullopt;
    Provider provider;
    // The presence of a key is enough and its value is not looked at. apiKeyHelper sits at the top
    // level of the settings, not under env.
    provider.credential = (env->is_object() && (env->contains("ANTHROPIC_AUTH_TOKEN") || env->contains("ANTHROPIC_API_KEY"))) ||
                          parsed->contains("apiKeyHelper");
    if (!env->is_object()) return std::nullopt;
    auto base = env_member(*env, "ANTHROPIC_BASE_URL");
    // Without a base address there are no provider facts, whatever credentials were found.
    if (!base || text::trim(*base).empty()) return std::nullopt;
    // host_of lowercases its result, so the vendor hosts compared below have to be lowercase to
    // match.
    provider.host = host_of(*base);
    // An unreadable host is classed as third party with neither host nor label, which describe
    // then words as "another provider".
    if (!provider.host) {
        provider.kind = ProviderKind::third_party;
    } else if (*provider.host == vendor::vendor_api_host) {
        provider.kind = ProviderKind::anthropic;
        provider.label = std::string{vendor::vendor_label};
    } else if (*provider.host == vendor::compatible_provider_host) {
        provider.kind = ProviderKind::third_party;
        provider.label = std::string{vendor::compatible_provider_label};
    } else {
        provider.kind = ProviderKind::third_party;
        provider.label = provider.host;
    }
    provider.source = "account_settings";
    return provider;
}

Verdict provider_verdict(const std::optional<Provider>& provider, SignedIn signed_in, Billing billing,
                         std::optional<Account> account) {
    // A third-party provider with a credential settles the verdict, and the sign-in, billing and
    // account passed in are discarded. Without a credential, or for the vendor's own address, they
    // pass through unchanged.
    if (provider && provider->kind == ProviderKind::third_party && provider->credential) {
        Account facts;
        facts.method = "configured";
        facts.provider_host = provider->host;
        return Verdict{SignedIn{SignedIn::State::yes, "configured"}, Billing::third_party, std::move(facts)};
    }
    return Verdict{std::move(signed_in), billing, std::move(account)};
}

std::optional<std::string> mixed_provider_refusal(const std::vector<EngineReadiness>& rows,
                                                  const profiles::AgentBinding& binding) {
    if (binding.fallbacks.empty()) return std::nullopt;
    const EngineReadiness* row = nullptr;
    const auto* main_provider = third_party(find_account(rows, binding.engine, binding.profile, &row));
    // Two kinds of nothing are kept apart: none means the main account is not on a third party,
    // while an empty string means a third party whose host is unknown.
    const std::optional<std::string> main_host =
        main_provider != nullptr ? std::optional<std::string>{main_provider->host.value_or("")} : std::nullopt;
    for (const auto& backup : binding.fallbacks) {
        const auto* provider = third_party(find_account(rows, backup.engine, backup.profile, &row));
        // Third parties must share a host, and a third party does not mix with an engine's own
        // provider. With the main account on host p1 and backups on p1 and p2, the first backup
        // passes and the second is refused. Own providers of different engines do not conflict,
        // nor do two third parties that both lack a host, since both compare as "".
        const bool conflicts = provider != nullptr ? (!main_host || provider->host.value_or("") != *main_host)
                                                   : main_host.has_value();
        if (!conflicts) continue;
        const auto [backup_name, backup_provider] = describe(rows, backup.engine, backup.profile);
        const auto [main_name, main_provider_text] = describe(rows, binding.engine, binding.profile);
        return fmt::format("{} runs on {} and {} runs on {} — every backup account must use the same provider as the "
                           "main account",
                           backup_name, backup_provider, main_name, main_provider_text);
    }
    return std::nullopt;
}

CorvaneTools account_corvane_tools(const EngineSpec& engine, const shellenv::ShellEnv& env,
                                   const profiles::Profile* account) {
    if (!engine.corvane_config) return CorvaneTools{CorvaneTools::State::unknown, {}};
    auto text = read_text(account_config_file(engine, env, account, engine.corvane_config->path));
    // A file that is absent or cannot be read counts as not configured. Text that does not parse
    // differs by format: JSON gives unknown, while TOML falls through to not configured.
    if (!text) return CorvaneTools{CorvaneTools::State::not_configured, {}};
    if (engine.corvane_config->format == ConfigFile::Format::json) {
        switch (claude_json_has_corvane(*text)) {
            case Presence::yes: return CorvaneTools{CorvaneTools::State::configured, "user"};
            case Presence::no: return CorvaneTools{CorvaneTools::State::not_configured, {}};
            case Presence::unknown: return CorvaneTools{CorvaneTools::State::unknown, {}};
        }
    }
    if (codex_config_corvane_presence(*text) == TomlPresence::present)
        return CorvaneTools{CorvaneTools::State::configured, "user"};
    return CorvaneTools{CorvaneTools::State::not_configured, {}};
}

// Only the key is checked, not what its entry holds. Text that parses as JSON but is not an object
// is a plain no; text that does not parse is unknown.
Presence claude_json_has_corvane(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return Presence::unknown;
    if (!parsed->is_object()) return Presence::no;
    auto servers = parsed->find("mcpServers");
    return servers != parsed->end() && servers->is_object() && servers->contains("corvane") ? Presence::yes
                                                                                            : Presence::no;
}

TomlPresence codex_config_corvane_presence(std::string_view text) {
    auto document = parse_toml(text);
    if (!document) return TomlPresence::invalid;
    const auto* servers = (*document)["mcp_servers"].as_table();
    return servers != nullptr && servers->contains("corvane") ? TomlPresence::present : TomlPresence::absent;
}

// Keeps apart what account_corvane_tools merges: a missing file is a plain false, while one that
// cannot be read or parsed is an error carrying a message.
std::expected<bool, std::string> read_codex_config_corvane(const std::filesystem::path& path) {
    auto [read, text] = read_file(path);
    if (read == Read::missing) return false;
    if (read == Read::failed) return std::unexpected(std::string{"the selected Codex account configuration could not be read"});
    switch (codex_config_corvane_presence(text)) {
        case TomlPresence::present: return true;
        case TomlPresence::absent: return false;
        case TomlPresence::invalid:
            return std::unexpected(std::string{"the selected Codex account configuration is not valid TOML"});
    }
    return false;
}

bool codex_file_allows(const std::filesystem::path& file) {
    auto [read, text] = read_file(file);
    if (read == Read::missing) return true;
    if (read == Read::failed) return false;
    auto document = parse_toml(text);
    if (!document || !codex_allows(*document)) return false;
    // The selected profile is checked in addition to the top level, so it can add a veto but not
    // lift one: with multi_agent = false at the top, the function has already returned. A profile
    // name without a table of its own adds nothing.
    if (auto profile = (*document)["profile"].value<std::string>()) {
        if (const auto* profiles_table = (*document)["profiles"].as_table()) {
            if (const auto* chosen = (*profiles_table)[*profile].as_table(); chosen && !codex_allows(*chosen))
                return false;
        }
    }
    return true;
}

bool codex_tree_allows(const std::filesystem::path& folder) {
    // For /a/b this checks the settings under /a/b, /a and /, stopping at the first veto.
    for (auto current = folder;; current = current.parent_path()) {
        if (!codex_file_allows(current / ".codex" / "config.toml")) return false;
        // The root is its own parent, which ends an absolute walk; a relative folder ends at the
        // empty path, which stands for the current directory. Testing after the check means that
        // this last folder is looked at too.
        if (current == current.parent_path() || current.empty()) return true;
    }
}

}  // namespace corvane::agents::engines
