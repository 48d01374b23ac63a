// Engine readiness rows and their JSON, adapter folders, account folders,
// providers and tool registration, over fixture folders and real TOML.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/engines/accounts.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/readiness.h"
#include "agents/engines/status/status.h"
#include "agents/engines/toml_ascii.h"
#include "json/reader.h"
#include "support/core.h"

namespace corvane::agents::engines {
namespace {

profiles::AgentBinding bound(std::string engine, std::string profile,
                             std::vector<std::pair<std::string, std::string>> backups) {
    profiles::AgentBinding binding;
    binding.engine = std::move(engine);
    binding.profile = std::move(profile);
    for (auto& [backup_engine, backup_profile] : backups)
        binding.fallbacks.push_back({{}, std::move(backup_engine), std::move(backup_profile), {}, {}});
    return binding;
}

using ::testing::ElementsAre;

Json parsed(std::string_view text) { return *json::parse(text); }

void write(const std::filesystem::path& path, std::string_view bytes = "") {
    std::filesystem::create_directories(path.parent_path());
    support::write_file(path, bytes);
}

ProfileReadiness full_account() {
    ProfileReadiness p;
    p.identity_check = identity::Check{.state = identity::Check::State::reported};
    p.id = "p1";
    p.label = "Work";
    p.folder = std::filesystem::path{"/acc/w\xff"};
    p.signed_in = SignedIn{SignedIn::State::yes, "claude.ai"};
    p.billing = Billing::subscription;
    Account facts;
    facts.email = "ada@example.com";
    facts.observed_at = 12;
    p.account = facts;
    p.corvane_tools = CorvaneTools{CorvaneTools::State::configured, "user"};
    p.limits = parsed(R"({"five_hour":{"utilization":10}})");
    p.limits_probe = LimitsProbe{LimitsProbe::State::ok, 99, std::nullopt};
    p.capacity = parsed(R"({"revision":1})");
    p.fix = "do it";
    p.can_login = true;
    p.ready = true;
    p.model_catalog = parsed(R"({"version":1})");
    p.provider = Provider{ProviderKind::anthropic, "api.anthropic.com", "Anthropic", "account_settings", true};
    p.sign_in_term = parsed(R"({"kind":"oauth"})");
    return p;
}

TEST(ReadinessRows, GoldenJsonOfEveryField) {
    const auto account = to_json(full_account());
    EXPECT_EQ(account.size(), 17u);
    EXPECT_EQ(account.dump(),
              R"({"identity_check":{"state":"reported","blocked":false,"reason":null,"duplicate_of":null,"action":null,)"
              R"("waiting_on":null},"id":"p1","label":"Work","folder":"/acc/w)" "\xEF\xBF\xBD" R"(",)"
              R"("signed_in":{"state":"yes","method":"claude.ai"},"billing":"subscription",)"
              R"("account":{"email":"ada@example.com","plan":null,"method":null,"account_id":null,"organization_id":null,)"
              R"("organization_name":null,"observed_at":12,"provider_host":null},)"
              R"("corvane_tools":{"state":"configured","scope":"user"},"limits":{"five_hour":{"utilization":10}},)"
              R"("limits_probe":{"state":"ok","at":99},"capacity":{"revision":1},"fix":"do it","can_login":true,)"
              R"("ready":true,"model_catalog":{"version":1},)"
              R"("provider":{"kind":"anthropic","host":"api.anthropic.com","label":"Anthropic","source":"account_settings"},)"
              R"("sign_in_term":{"kind":"oauth"}})");

    shellenv::ShellEnv degraded = shellenv::ShellEnv::degraded("/home/ada", "ada", "/bin/zsh");
    degraded.path = {"/usr/bin", "/odd\xfe"};
    const Tools tools{.adapter = AdapterState{AdapterState::Stale{"0.70.0", "0.76.0"}},
                      .cli = CliInfo{"/usr/bin/claude", "2.0.1"},
                      .cli_blocked = std::nullopt,
                      .bundled_cli = BundledCli{"2.1.0"},
                      .node = NodeInfo{"/usr/bin/node", "v22.11.0", 22},
                      .cli_installer = CliInstaller::native};
    auto row = engine_row(spec(EngineId::claude), degraded, tools, {full_account()});
    row.shared_default = profiles::AccountLabel{"default", "Default"};
    row.login_state = parsed(R"({"state":"waiting_browser"})");
    row.set_advertised(parsed(R"([{"id":"effort"}])"), parsed(R"({"m":["low"]})"));
    const auto json = to_json(row);
    EXPECT_EQ(json.size(), 38u);
    const std::string expected =
        R"({"shared_default":{"id":"default","label":"Default"},"identity_revision":0,"id":"claude-agent",)"
        R"("label":"Claude Agent","cli":{"path":"/usr/bin/claude","version":"2.0.1"},"cli_installer":"native",)"
        R"("cli_blocked":null,"bundled_cli":{"version":"2.1.0"},"profiles":[)" +
        account.dump() +
        R"(],"signed_in":{"state":"yes","method":"claude.ai"},)"
        R"("adapter":{"state":"stale","installed":"0.70.0","pinned":"0.76.0"},)"
        R"("node":{"path":"/usr/bin/node","version":"v22.11.0","major":22},)"
        R"("corvane_tools":{"state":"configured","scope":"user"},"billing":"subscription",)"
        R"("account":{"email":"ada@example.com","plan":null,"method":null,"account_id":null,"organization_id":null,)"
        R"("organization_name":null,"observed_at":12,"provider_host":null},)"
        R"("limits":{"five_hour":{"utilization":10}},)"
        R"("capabilities":{"config_options":[{"id":"effort"}],"effort_by_model":{"m":["low"]}},"fix":"do it",)"
        R"("can_login":true,"profile_login":true,"profile_rename_default":true,"profile_labels_revision":0,)"
        R"("profile_continue":true,"profile_fallback":true,"profile_adopt":true,"profile_provider":true,)"
        R"("effort_option":"effort","login_in_app":true,"profile_token":true,"model_catalog_revision":0,)"
        R"("login_state":{"state":"waiting_browser"},"capacity_supported":true,"multi_account":true,)"
        R"("node_required":true,"cli_built_in":true,"degraded_path":true,"searched":["/usr/bin","/odd)" "\xEF\xBF\xBD"
        R"("],"workflow_commands":true})";
    EXPECT_EQ(json.dump(), expected);
}

TEST(ReadinessRows, SettlingAndMirroring) {
    const auto env = shellenv::ShellEnv{};
    const Tools grok_tools{.adapter = AdapterState{AdapterState::NotRequired{}}};
    const auto empty = engine_row(spec(EngineId::grok), env, grok_tools, {});
    EXPECT_EQ(to_json(empty.signed_in).dump(), R"({"state":"no","method":null})");
    EXPECT_EQ(empty.billing, Billing::unknown);
    EXPECT_EQ(empty.fix, "Add an account in AI capacity to get started.");
    EXPECT_FALSE(empty.can_login);
    EXPECT_FALSE(empty.profile_token);
    EXPECT_FALSE(empty.profile_provider);
    EXPECT_TRUE(empty.searched.empty());
    EXPECT_EQ(to_json(empty).at("adapter").dump(), R"({"state":"not_required"})");

    ProfileReadiness first;
    first.id = "default";
    first.signed_in = SignedIn{SignedIn::State::no, std::nullopt};
    first.fix = "first fix";
    ProfileReadiness second = full_account();
    auto blocked_tools = grok_tools;
    blocked_tools.cli_blocked = "held back";
    const auto held = engine_row(spec(EngineId::grok), env, blocked_tools, {first, second});
    EXPECT_EQ(held.fix, "held back");
    EXPECT_FALSE(held.profiles[1].ready);
    EXPECT_EQ(held.profiles[1].fix, "held back");

    blocked_tools.cli = CliInfo{"/usr/bin/grok", "1"};
    const auto launchable = engine_row(spec(EngineId::grok), env, blocked_tools, {first, second});
    EXPECT_EQ(launchable.fix, "first fix");
    EXPECT_EQ(launchable.signed_in.state, SignedIn::State::no);
    EXPECT_TRUE(launchable.profiles[1].ready);
    EXPECT_TRUE(launchable.engine_ready());
    EXPECT_EQ(Tools::of(launchable), blocked_tools);
    EXPECT_EQ(launchable.profile("p1")->label, "Work");
    EXPECT_EQ(launchable.profile("nope"), nullptr);

    EngineReadiness advertised;
    advertised.capabilities = parsed(R"({"modes":[1]})");
    advertised.set_advertised(parsed(R"([{"category":"thought_level","id":"t"}])"), parsed("{}"));
    EXPECT_EQ(advertised.capabilities->dump(),
              R"({"modes":[1],"config_options":[{"category":"thought_level","id":"t"}],"effort_by_model":{}})");
    EXPECT_EQ(advertised.effort_option, "t");

    const profiles::Profile gone{"p9", "Old", "/gone", 0, 0, true, {}};
    const auto missing = missing_folder_row(gone, missing_folder_sentence(gone.label));
    EXPECT_EQ(to_json(missing).dump(),
              R"({"identity_check":null,"id":"p9","label":"Old","folder":"/gone","signed_in":{"state":"no","method":null},)"
              R"("billing":"unknown","account":null,"corvane_tools":{"state":"unknown"},"limits":null,"limits_probe":null,)"
              R"("capacity":null,"fix":"Old's folder is not on this computer — reconnect it, or forget this account",)"
              R"("can_login":false,"ready":false,"model_catalog":null,"provider":null,"sign_in_term":null})");
    EXPECT_EQ(to_json(LimitsProbe{LimitsProbe::State::failed, 3, "no answer"}),
              parsed(R"({"state":"failed","at":3,"reason":"no answer"})"));
}

class AdapterFolders : public ::testing::Test {
protected:
    void version(EngineId engine, std::string_view name, bool with_entry = true) {
        const auto folder = adapters() / std::string{wire_name(engine)} / std::string{name};
        std::filesystem::create_directories(folder);
        if (with_entry) write(*adapter_entry(folder, spec(engine)));
    }
    std::filesystem::path adapters() const { return dir_ / "adapters"; }
    support::TempDir dir_;
};

TEST_F(AdapterFolders, InstalledStaleAndMissing) {
    const auto& claude = spec(EngineId::claude);
    EXPECT_EQ(adapter_state(adapters(), claude), AdapterState{AdapterState::Missing{}});
    version(EngineId::claude, "0.76.0", false);
    EXPECT_EQ(adapter_state(adapters(), claude), AdapterState{AdapterState::Missing{}});
    version(EngineId::claude, "0.70.0");
    EXPECT_EQ(adapter_state(adapters(), claude), (AdapterState{AdapterState::Stale{"0.70.0", "0.76.0"}}));
    version(EngineId::claude, "0.80.1");
    version(EngineId::claude, " 0.80.0");
    version(EngineId::claude, "0.76.0");
    write(adapters() / "claude-agent" / "1.0.0");  // a file, not a folder
    const auto state = adapter_state(adapters(), claude);
    ASSERT_NE(state.installed(), nullptr);
    EXPECT_EQ(state.installed()->version, "0.80.1");
    EXPECT_EQ(state.installed()->entry,
              adapters() / "claude-agent/0.80.1/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js");
    EXPECT_EQ(adapter_dir_for(adapters(), claude, state), adapters() / "claude-agent/0.80.1");
    EXPECT_EQ(adapter_dir_for(adapters(), claude, AdapterState{}), adapters() / "claude-agent/0.99.1");
    EXPECT_EQ(adapter_dir_for(adapters(), spec(EngineId::codex), AdapterState{}), adapters() / "codex/1.11.0");
    EXPECT_EQ(adapter_dir_for(adapters(), spec(EngineId::grok), AdapterState{AdapterState::NotRequired{}}), std::nullopt);

    version(EngineId::codex, "0.9.0", false);
    version(EngineId::codex, "0.10.0", false);
    EXPECT_EQ(adapter_state(adapters(), spec(EngineId::codex)), (AdapterState{AdapterState::Stale{"0.9.0", "1.11.0"}}));
    EXPECT_EQ(adapter_state(adapters(), spec(EngineId::gemini)), AdapterState{AdapterState::NotRequired{}});

    // A name with a space qualifies by its trimmed version and keeps the space.
    support::TempDir other;
    const auto spaced = other / "codex" / " 1.12.0";
    std::filesystem::create_directories(spaced);
    write(*adapter_entry(spaced, spec(EngineId::codex)));
    EXPECT_EQ(adapter_state(other.path(), spec(EngineId::codex)).installed()->version, " 1.12.0");
}

TEST_F(AdapterFolders, CarriedClisVersionsAndInstallers) {
    const auto folder = adapters() / "claude-agent" / "0.99.1";
    EXPECT_EQ(bundled_claude(folder), folder / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude");
    EXPECT_FALSE(bundled_cli_present(spec(EngineId::claude), folder));
    EXPECT_TRUE(bundled_cli_present(spec(EngineId::codex), folder));
    write(folder / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64-musl/claude");
    EXPECT_EQ(bundled_claude(folder), folder / "node_modules/@anthropic-ai/claude-agent-sdk-linux-x64-musl/claude");
    EXPECT_TRUE(bundled_cli_present(spec(EngineId::claude), folder));
    EXPECT_EQ(bundled_cli_version(spec(EngineId::claude), folder), std::nullopt);
    write(folder / "node_modules/@anthropic-ai/claude-agent-sdk/package.json", R"({"claudeCodeVersion":"2.1.3"})");
    EXPECT_EQ(bundled_cli_version(spec(EngineId::claude), folder), "2.1.3");
    std::filesystem::create_directories(adapters() / "codex/1.11.0/node_modules/@openai/codex/package.json");
    EXPECT_EQ(bundled_cli_version(spec(EngineId::codex), adapters() / "codex/1.11.0"), std::nullopt);  // a folder
    write(adapters() / "codex/1.12.0/node_modules/@openai/codex/package.json", R"({"version":"0.154.0"})");
    EXPECT_EQ(bundled_cli_version(spec(EngineId::codex), adapters() / "codex/1.12.0"), "0.154.0");
    EXPECT_EQ(bundled_cli_version(spec(EngineId::gemini), folder), std::nullopt);

    EngineReadiness claude_row;
    claude_row.id = EngineId::claude;
    claude_row.cli = CliInfo{"/usr/bin/claude", "9.9"};
    claude_row.adapter = AdapterState{AdapterState::Installed{"0.99.1", "/x"}};
    EXPECT_EQ(session_cli_version(EngineId::claude, claude_row, dir_.path()), "2.1.3");
    EngineReadiness grok_row;
    grok_row.id = EngineId::grok;
    EXPECT_EQ(session_cli_version(EngineId::grok, grok_row, dir_.path()), "");
    grok_row.cli = CliInfo{"/usr/bin/grok", "0.4"};
    EXPECT_EQ(session_cli_version(EngineId::grok, grok_row, dir_.path()), "0.4");

    support::TempDir bin;
    shellenv::ShellEnv env;
    env.path = {bin.path().string()};
    const auto tool = [&](const char* name) {
        write(bin / name, "#!/bin/sh\n");
        std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
    };
    EXPECT_EQ(cli_installer(spec(EngineId::grok), env), std::nullopt);
    tool("curl");
    tool("npm");
    EXPECT_EQ(cli_installer(spec(EngineId::grok), env), CliInstaller::npm);
    tool("bash");
    EXPECT_EQ(cli_installer(spec(EngineId::grok), env), CliInstaller::native);
    EXPECT_EQ(cli_installer(spec(EngineId::codex), env), CliInstaller::npm);
    tool("brew");
    EXPECT_EQ(cli_installer(spec(EngineId::codex), env), CliInstaller::brew);
    EXPECT_EQ(cli_installer(spec(EngineId::claude), env), std::nullopt);
}

TEST(AdapterVersions, TargetsRootsAndProbeOutput) {
    EXPECT_EQ(update_target("1.12.0", "1.11.0"), "1.12.0");
    EXPECT_EQ(update_target("1.10.0", "1.11.0"), "1.11.0");
    EXPECT_EQ(update_target("latest", "1.11.0"), "1.11.0");
    EXPECT_EQ(update_target("1.12.0", "floor"), "1.12.0");

    const auto& codex = spec(EngineId::codex);
    EXPECT_EQ(engine_root(codex, "/opt/homebrew/Caskroom/codex/1.2.3/codex"),
              std::filesystem::path{"/opt/homebrew/Caskroom/codex/1.2.3"});
    EXPECT_EQ(engine_root(codex, "/usr/local/Caskroom/codex/1.2.3/bin/codex"),
              std::filesystem::path{"/usr/local/Caskroom/codex/1.2.3"});
    EXPECT_EQ(engine_root(codex, "/opt/homebrew/Caskroom/codex/1.2.3.upgrading/codex"), std::nullopt);
    EXPECT_EQ(engine_root(codex, "/opt/homebrew/Caskroom/codex/1.2.3"), std::nullopt);
    EXPECT_EQ(engine_root(codex, "/opt/homebrew/Caskroom/codex/../x/codex"), std::nullopt);
    EXPECT_EQ(engine_root(spec(EngineId::grok), "/opt/homebrew/Caskroom/grok/1/grok"), std::nullopt);

    EXPECT_EQ(parse_node_version("v18"), (std::pair<std::uint32_t, std::string>{18, "v18"}));
    EXPECT_EQ(parse_node_version("vv20.1.0\n")->first, 20u);
    EXPECT_EQ(parse_node_version(" v22.11.0 "), (std::pair<std::uint32_t, std::string>{22, "v22.11.0"}));
    EXPECT_EQ(parse_node_version("node 22"), std::nullopt);
    EXPECT_EQ(parse_node_version(""), std::nullopt);
    EXPECT_EQ(parse_node_version("v99999999999.0"), std::nullopt);
    EXPECT_EQ(parse_cli_version(" codex-cli 1.2.3 \r\nmore\n"), "codex-cli 1.2.3");
    EXPECT_EQ(parse_cli_version(""), "");
    EXPECT_EQ(join_rel("/a", "/b//c/"), std::filesystem::path{"/a/b/c"});
}

class AccountFolders : public ::testing::Test {
protected:
    shellenv::ShellEnv env() const {
        shellenv::ShellEnv e;
        e.home = home_.path().string();
        return e;
    }
    support::TempDir home_;
};

TEST_F(AccountFolders, WhereConfigurationLives) {
    const auto& claude = spec(EngineId::claude);
    const auto& codex = spec(EngineId::codex);
    const profiles::Profile isolated{"p1", "Work", home_ / "accounts/p1", 0, 0, true, {}};
    auto shell = env();
    EXPECT_EQ(account_config_dir(claude, shell, nullptr), home_ / ".claude");
    EXPECT_EQ(account_config_dir(claude, shell, &isolated), isolated.config_dir);
    EXPECT_EQ(account_config_dir(spec(EngineId::gemini), shell, nullptr), home_ / ".gemini/antigravity-cli");
    EXPECT_EQ(account_config_file(codex, shell, nullptr, ".codex/config.toml"), home_ / ".codex/config.toml");
    EXPECT_EQ(account_config_file(codex, shell, &isolated, ".codex/config.toml"), isolated.config_dir / "config.toml");
    // The default Claude account keeps its settings in ~/.claude.
    EXPECT_EQ(account_settings_file(claude, shell, nullptr), home_ / ".claude/settings.json");
    EXPECT_EQ(account_settings_file(claude, shell, &isolated), isolated.config_dir / "settings.json");
    EXPECT_EQ(account_settings_file(codex, shell, nullptr), std::nullopt);

    shell.accounts["CLAUDE_CONFIG_DIR"] = "   ";
    EXPECT_EQ(account_config_dir(claude, shell, nullptr), home_ / ".claude");
    shell.accounts["CODEX_HOME"] = " /srv/codex ";
    EXPECT_EQ(account_config_file(codex, shell, nullptr, ".codex/config.toml"),
              std::filesystem::path{"/srv/codex/config.toml"});
    std::filesystem::create_directories(home_ / ".claude");
    std::filesystem::create_directory_symlink(home_ / ".claude", home_ / "link");
    shell.accounts["CLAUDE_CONFIG_DIR"] = (home_ / "link").string();
    EXPECT_THAT(default_config_dirs(claude, shell), ElementsAre(home_ / ".claude"));
    EXPECT_EQ(account_settings_file(claude, shell, nullptr), home_ / "link/settings.json");

    std::filesystem::create_directories(isolated.config_dir);
    EXPECT_FALSE(file_presence(spec(EngineId::grok), env(), nullptr, {"auth.json"}));
    std::filesystem::create_directories(home_ / ".grok");
    std::filesystem::create_symlink(home_ / "nowhere", home_ / ".grok/auth.json");
    EXPECT_TRUE(file_presence(spec(EngineId::grok), env(), nullptr, {"auth.json"}));
}

TEST_F(AccountFolders, ProvidersFromTheSettingsFile) {
    struct Case {
        std::string_view settings;
        std::optional<Provider> provider;
    };
    const auto third = [](std::optional<std::string> host, std::optional<std::string> label, bool credential) {
        return Provider{ProviderKind::third_party, std::move(host), std::move(label), "account_settings", credential};
    };
    const Case cases[] = {
        {R"({"env":{"ANTHROPIC_BASE_URL":"https://user@GATEWAY:8443/v1"}})", third("gateway", "gateway", false)},
        {R"({"env":{"ANTHROPIC_BASE_URL":"http://[fd00::1]:8080/x","ANTHROPIC_API_KEY":"k"}})",
         third("fd00::1", "fd00::1", true)},
        {R"({"env":{"ANTHROPIC_BASE_URL":"https://bad host/"}})", third(std::nullopt, std::nullopt, false)},
        {R"({"env":{"ANTHROPIC_BASE_URL":"https://api.anthropic.com"},"apiKeyHelper":"x"})",
         Provider{ProviderKind::anthropic, "api.anthropic.com", "Anthropic", "account_settings", true}},
        {R"({"env":{"ANTHROPIC_BASE_URL":"https://openrouter.ai/api"}})", third("openrouter.ai", "OpenRouter", false)},
        {R"({"env":{"ANTHROPIC_BASE_URL":"  "}})", std::nullopt},
        {R"({"apiKeyHelper":"x"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(parse_account_provider(c.settings), c.provider);
    }
    write(home_ / ".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.example","ANTHROPIC_AUTH_TOKEN":"t"}})");
    EXPECT_EQ(account_provider(spec(EngineId::claude), env(), nullptr)->host, "gw.example");
    EXPECT_EQ(account_provider(spec(EngineId::codex), env(), nullptr), std::nullopt);

    const auto configured = provider_verdict(
        third("gw.example", "gw", true), SignedIn{SignedIn::State::no, std::nullopt}, Billing::unknown, std::nullopt);
    EXPECT_EQ(configured.signed_in, (SignedIn{SignedIn::State::yes, "configured"}));
    EXPECT_EQ(configured.billing, Billing::third_party);
    EXPECT_EQ(configured.account->provider_host, "gw.example");
    const auto keyless = provider_verdict(third("gw.example", "gw", false), SignedIn{SignedIn::State::no, std::nullopt},
                                          Billing::api_key, std::nullopt);
    EXPECT_EQ(keyless.signed_in.state, SignedIn::State::no);
    EXPECT_EQ(keyless.billing, Billing::api_key);
}

TEST_F(AccountFolders, MixedProvidersAreRefused) {
    EngineReadiness claude;
    claude.id = EngineId::claude;
    claude.label = "Claude Agent";
    ProfileReadiness main;
    main.id = "default";
    main.label = "Mine";
    main.provider = Provider{ProviderKind::anthropic, "api.anthropic.com", "Anthropic", "account_settings", false};
    ProfileReadiness backup;
    backup.id = "p1";
    backup.label = "Relay";
    backup.provider = Provider{ProviderKind::third_party, "gw.example", "Gateway", "account_settings", true};
    ProfileReadiness hostless_a = backup;
    hostless_a.id = "p2";
    hostless_a.provider->host.reset();
    ProfileReadiness hostless_b = hostless_a;
    hostless_b.id = "p3";
    claude.profiles = {main, backup, hostless_a, hostless_b};
    const std::vector<EngineReadiness> rows{claude};
    EXPECT_EQ(mixed_provider_refusal(rows, bound("claude-agent", "default", {{"claude-agent", "p1"}})),
              "Relay runs on Gateway and Mine runs on Claude Agent's own provider — every backup account must use the "
              "same provider as the main account");
    EXPECT_EQ(mixed_provider_refusal(rows, bound("claude-agent", "p2", {{"claude-agent", "p3"}})), std::nullopt);
    EXPECT_EQ(mixed_provider_refusal(rows, bound("claude-agent", "p2", {{"claude-agent", "default"}})),
              "Mine runs on Claude Agent's own provider and Relay runs on another provider — every backup account must "
              "use the same provider as the main account");
    EXPECT_EQ(mixed_provider_refusal(rows, bound("claude-agent", "default", {})), std::nullopt);
    EXPECT_EQ(mixed_provider_refusal(rows, bound("codex", "x", {{"claude-agent", "p1"}})),
              "Relay runs on Gateway and x runs on the engine's own provider — every backup account must use the same "
              "provider as the main account");
}

TEST_F(AccountFolders, ToolRegistrationInRealFiles) {
    const auto& claude = spec(EngineId::claude);
    const auto& codex = spec(EngineId::codex);
    const auto configured = CorvaneTools{CorvaneTools::State::configured, "user"};
    const auto not_configured = CorvaneTools{CorvaneTools::State::not_configured, {}};
    EXPECT_EQ(account_corvane_tools(claude, env(), nullptr), not_configured);
    write(home_ / ".claude.json", R"({"mcpServers":{"corvane":null}})");
    EXPECT_EQ(account_corvane_tools(claude, env(), nullptr), configured);
    write(home_ / ".claude.json", "{broken");
    EXPECT_EQ(account_corvane_tools(claude, env(), nullptr).state, CorvaneTools::State::unknown);
    EXPECT_EQ(account_corvane_tools(spec(EngineId::grok), env(), nullptr).state, CorvaneTools::State::unknown);

    const profiles::Profile isolated{"p1", "Work", home_ / "acc", 0, 0, false, {}};
    write(home_ / "acc/config.toml", "model = \"o3\"\n[mcp_servers.corvane]\ncommand = \"corvane\"\n");
    EXPECT_EQ(account_corvane_tools(codex, env(), &isolated), configured);
    EXPECT_EQ(account_corvane_tools(codex, env(), nullptr), not_configured);
    EXPECT_EQ(read_codex_config_corvane(home_ / "acc/config.toml"), true);
    EXPECT_EQ(read_codex_config_corvane(home_ / "absent.toml"), false);
    // Non-ASCII where TOML allows none made toml++ 3.3.0 reach
    // __builtin_unreachable: a soft hyphen after a bare key, a table
    // header, a line of one letter.
    for (const char* broken : {"[mcp_servers\n", "[[[not toml\n", "a\xC2\xAD", "[caf\xC3\xA9]\n", "\xC3\xA9\n"}) {
        SCOPED_TRACE(broken);
        write(home_ / "acc/config.toml", broken);
        EXPECT_EQ(account_corvane_tools(codex, env(), &isolated), not_configured);
        EXPECT_EQ(read_codex_config_corvane(home_ / "acc/config.toml").error(),
                  "the selected Codex account configuration is not valid TOML");
    }
    // A folder in place of the file stands for one that cannot be read.
    std::filesystem::create_directories(home_ / "dir.toml");
    EXPECT_EQ(read_codex_config_corvane(home_ / "dir.toml").error(),
              "the selected Codex account configuration could not be read");
}

TEST_F(AccountFolders, CodexSettingsUpTheTree) {
    const auto work = home_ / "repo/sub";
    std::filesystem::create_directories(work);
    EXPECT_TRUE(codex_tree_allows(work));
    write(home_ / "repo/.codex/config.toml", "[features]\nmulti_agent = true\n");
    EXPECT_TRUE(codex_tree_allows(work));
    write(home_ / "repo/.codex/config.toml", "profile = \"strict\"\n[profiles.strict.agents]\nmax_depth = 0\n");
    EXPECT_FALSE(codex_tree_allows(work));
    write(home_ / "repo/.codex/config.toml", "[agents]\nenabled = false\n");
    EXPECT_FALSE(codex_tree_allows(work));
    write(home_ / "repo/.codex/config.toml", "not toml [");
    EXPECT_FALSE(codex_tree_allows(work));
    // Non-ASCII text in strings still reads as written, also where the
    // parser used to test it for white space (after a line-ending
    // backslash); anywhere else the file is refused.
    write(home_ / "repo/.codex/config.toml",
          "profile = 'caf\xC3\xA9' # \xE2\x80\xA6\n"
          "note = \"\"\"\\\n\xC3\xA9\"\"\"\n"
          "[profiles.\"caf\xC3\xA9\".agents]\nmax_depth = 0\n");
    EXPECT_FALSE(codex_tree_allows(work));
    write(home_ / "repo/.codex/config.toml", "note = \"\"\"\\\n\xC3\xA9\"\"\"\n");
    EXPECT_TRUE(codex_tree_allows(work));
    write(home_ / "repo/.codex/config.toml", "[features]\nmulti_agent = true\xC3\xA9\n");
    EXPECT_FALSE(codex_tree_allows(work));
    std::filesystem::remove(home_ / "repo/.codex/config.toml");
    std::filesystem::create_directories(home_ / "repo/sub/.codex/config.toml");
    EXPECT_FALSE(codex_tree_allows(work));
}

TEST(TomlInAscii, EscapesNonAsciiInStringsAndRefusesItElsewhere) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> ascii;
    };
    const Case cases[] = {
        {"a = 1 # plain\n", "a = 1 # plain\n"},
        {"\xEF\xBB\xBF\"k\xC3\xA9\" = \"\xF0\x9F\x98\x80\" # \xE2\x80\xA6\n", R"("k\u00E9" = "\U0001F600" # )" "\n"},
        // Literal strings become basic ones; quotes past a closing three stay in the string.
        {"a = 'x\\y\"\xC3\xA9'", R"(a = "x\\y\"\u00E9")"},
        {"a = '''\n\"\"\"\\''''' b", R"(a = """)" "\n" R"(\"\"\"\\''""" b)"},
        {"a = \"\"\"\\\n \xC3\xA9\"\"\"\"", "a = \"\"\"\\\n \\u00E9\"\"\"\""},
        {"a = \"x\\\"\xC3\xA9\"", R"(a = "x\"\u00E9")"},
        {"a = \"x\\\xC3\xA9\"", std::nullopt},  // an escaped non-ASCII character
        {"a = \"x\"\xC3\xA9", std::nullopt},    // after the string
        {"a = \"x\n\xC3\xA9\"", std::nullopt},  // a basic string ends with its line
        {"a = \"\xED\xA0\x80\"", std::nullopt}, // a surrogate
        {"a = \"\xC0\xAF\"", std::nullopt},     // an overlong form
        {"# \xC3", std::nullopt},               // cut short
        // A quote after a string where either string is literal: written as
        // basic strings, their quotes would join.
        {"a = '''x'''''\n", "a = \"\"\"x''\"\"\"\n"},
        {"a = '''x''''''\n", std::nullopt},
        {"a = '''x'''\"\n", std::nullopt},
        {"a = 'x'\"\"\n", std::nullopt},
        {"a = ''\"x\"\"\"\n", std::nullopt},
        {"a = \"\"'x'''\n", std::nullopt},
        {"a = \"\"\"x\"\"\"'\n", std::nullopt},
        {"a = \"\"\"x\"\"\"\"\"\"\n", "a = \"\"\"x\"\"\"\"\"\"\n"},  // the parser refuses it as written
        {"a = ['x','y']\n", "a = [\"x\",\"y\"]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(toml_in_ascii(c.text), c.ascii);
    }
}

TEST_F(AccountFolders, AccountProgramsSubjectsAndKeptRows) {
    const auto& claude = spec(EngineId::claude);
    const auto& codex = spec(EngineId::codex);
    const CliInfo codex_cli{"/usr/bin/codex", "1"};
    const NodeInfo node{"/usr/bin/node", "v22", 22};
    const std::filesystem::path codex_dir = home_ / "adapters/codex/1.11.0";
    EXPECT_EQ(account_binary_for(codex, codex_cli, node, false, codex_dir), (AccountBinary{"/usr/bin/codex", {}}));
    EXPECT_EQ(account_binary_for(codex, std::nullopt, node, false, codex_dir),
              (AccountBinary{"/usr/bin/node", {(codex_dir / "node_modules/@openai/codex/bin/codex.js").string()}}));
    EXPECT_EQ(account_binary_for(codex, std::nullopt, node, true, codex_dir), std::nullopt);
    const std::filesystem::path claude_dir = home_ / "adapters/claude-agent/0.99.1";
    const CliInfo path_claude{"/usr/bin/claude", "1"};
    EXPECT_EQ(account_binary_for(claude, path_claude, node, true, claude_dir), std::nullopt);
    EXPECT_EQ(account_binary_for(claude, path_claude, node, false, claude_dir)->program, bundled_claude(claude_dir));
    write(claude_dir / "claude-wrapper/claude");
    EXPECT_EQ(account_binary_for(claude, path_claude, node, false, claude_dir)->program,
              claude_dir / "claude-wrapper/claude");
    EXPECT_EQ(account_binary_for(spec(EngineId::grok), CliInfo{"/usr/bin/grok", "1"}, std::nullopt, true, std::nullopt),
              (AccountBinary{"/usr/bin/grok", {}}));

    const Tools claude_tools{.adapter = AdapterState{AdapterState::Installed{"0.99.1", "/e"}}, .node = node};
    EXPECT_EQ(sign_in_subject(claude, claude_tools, claude_dir), bundled_claude(claude_dir).string());
    EXPECT_EQ(sign_in_subject(spec(EngineId::grok), Tools{}, std::nullopt), "files");
    const Tools codex_tools{.adapter = AdapterState{AdapterState::Installed{"1.11.0", "/e"}}, .cli = codex_cli, .node = node};
    EXPECT_EQ(sign_in_subject(codex, codex_tools, codex_dir), "/usr/bin/codex");
    auto node_only = codex_tools;
    node_only.cli.reset();
    EXPECT_EQ(sign_in_subject(codex, node_only, codex_dir),
              "/usr/bin/node " + (codex_dir / "node_modules/@openai/codex/bin/codex.js").string());

    ProfileReadiness previous;
    previous.id = "p1";
    previous.signed_in = SignedIn{SignedIn::State::yes, "configured"};
    previous.provider = Provider{ProviderKind::third_party, "gw", "gw", "account_settings", true};
    previous.can_login = true;
    previous.limits = parsed("{}");
    previous.identity_check = identity::Check{.state = identity::Check::State::reported};
    const profiles::Profile adopted{"p1", "Relay", home_ / "acc", 0, 0, true, {}};
    const auto kept = kept_account(claude, env(), claude_tools, claude_dir, &adopted, previous);
    EXPECT_EQ(kept.label, "Relay");
    EXPECT_EQ(kept.folder, adopted.config_dir);
    EXPECT_FALSE(kept.can_login);
    EXPECT_TRUE(kept.ready);
    EXPECT_EQ(kept.fix, std::nullopt);
    EXPECT_FALSE(kept.limits || kept.identity_check);

    // The token's fix is kept by the problem the row notes, not by its words.
    previous.fix = std::string{missing_token_fix};
    previous.signed_in = SignedIn{SignedIn::State::no, std::nullopt};
    EXPECT_NE(kept_account(claude, env(), claude_tools, claude_dir, nullptr, previous).fix, missing_token_fix);
    previous.token_problem = TokenProblem::missing;
    const auto token = kept_account(claude, env(), claude_tools, claude_dir, nullptr, previous);
    EXPECT_EQ(token.fix, missing_token_fix);
    EXPECT_EQ(token.token_problem, TokenProblem::missing);
    EXPECT_EQ(token.label, "Default");
    EXPECT_EQ(token.folder, std::nullopt);
    EXPECT_FALSE(token.ready);
}

}  // namespace
}  // namespace corvane::agents::engines
