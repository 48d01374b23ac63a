// The engine catalogue's pure parts: descriptors, option readers, vetting,
// launch commands and quoting, fix texts, identity checks and the sign-in
// status readers.

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/engines/fix.h"
#include "agents/engines/launch.h"
#include "agents/engines/option_readers.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/engines/status/status.h"
#include "agents/engines/vetting.h"
#include "agents/engines/identity/identity.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "json/reader.h"
#include "support/core.h"
#include "support/scoped_env.h"

namespace corvane::agents::engines {
namespace {

using ::testing::ElementsAre;

// Runs the engine catalogue's functions on literal inputs and compares the results, from parsing
// an engine word, through launch and sign-in commands and fix texts, to the identity behind an
// account. Several tests walk a table of cases, and most expectations are complete sentences or
// commands, so a changed wording fails here. The three adapter states below are shared by the
// launch, sign-in and fix tests. Two things reach beyond a single test: the process environment,
// changed through ScopedEnv, and the identity revision counter, which is read before it is
// compared. json_of dereferences unchecked and needs valid JSON.
Json json_of(std::string_view text) { return *json::parse(text); }

// The values reappear in expected texts: the home in the path of Claude's settings file, the two
// folders in the joined PATH "/usr/bin:/bin".
shellenv::ShellEnv plain_env(std::string home = "/home/ada") {
    shellenv::ShellEnv env;
    env.home = std::move(home);
    env.path = {"/usr/bin", "/bin"};
    return env;
}

// Also used for Codex, whose pinned version is 1.11.0. Launching accepts it all the same, so there
// the kind of state decides and not the version it holds.
const AdapterState installed{AdapterState::Installed{"0.99.1", "/a/entry.js"}};
const AdapterState missing{AdapterState::Missing{}};
// An older adapter is on disk than the pinned one. Launch and fix texts treat this like an adapter
// that is not installed.
const AdapterState stale{AdapterState::Stale{"0.70.0", "0.76.0"}};

TEST(EngineSpecs, ParseLookUpAndTheirFacts) {
    // Matching is exact. Other letter case, a leading space and the short name "claude" are all
    // refused; only "claude-agent" names that engine.
    const std::pair<std::string_view, std::optional<EngineId>> words[] = {
        {"claude-agent", EngineId::claude}, {"codex", EngineId::codex}, {"gemini", EngineId::gemini},
        {"grok", EngineId::grok},           {"claude", std::nullopt},  {"Codex", std::nullopt},
        {" grok", std::nullopt},            {"", std::nullopt},
    };
    for (const auto& [word, id] : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(parse_engine(word), id);
    }
    // Each id must find its own descriptor, so an entry in the wrong place shows up here.
    for (auto id : all_engines) EXPECT_EQ(spec(id).id, id);
    // Codex sets no install_version of its own, as checked below, and its pinned install version
    // equals its adapter's version.
    EXPECT_EQ(spec(EngineId::codex).pinned_install_version(), "1.11.0");
    EXPECT_EQ(spec(EngineId::codex).adapter()->version, "1.11.0");
    EXPECT_EQ(spec(EngineId::claude).pinned_install_version(), "0.99.1");
    for (auto id : {EngineId::codex, EngineId::gemini, EngineId::grok}) EXPECT_FALSE(spec(id).install_version);
    EXPECT_TRUE(spec(EngineId::gemini).login_args.empty());
    EXPECT_TRUE(spec(EngineId::gemini).home_sign_in_files.empty());
    EXPECT_TRUE(spec(EngineId::gemini).account_files.empty());
    EXPECT_TRUE(spec(EngineId::claude).install_hint.starts_with("Install Claude Code (https://"));
    EXPECT_TRUE(spec(EngineId::claude).install_hint.ends_with(") and sign in from Terminal"));
    // Native installers are shell lines that users run, so both ends are fixed: the download goes
    // over https, and curl's -f keeps a server's error page from being piped into bash.
    for (const auto& engine : all_specs())
        for (const auto& installer : engine.installers)
            if (installer.kind == CliInstaller::native) {
                EXPECT_TRUE(installer.text.starts_with("curl -fsSL https://")) << installer.text;
                EXPECT_TRUE(installer.text.ends_with(" | bash")) << installer.text;
            }
}

TEST(EngineSpecs, InheritedAccountFoldersAreForgottenInsideAnAgentsWork) {
    {
        // With REDEZIDID_WORK unset the account folders are the user's own choice and must
        // survive. The inner block keeps these two overrides from reaching the second half, which
        // needs the opposite setting.
        support::ScopedEnv work{"REDEZIDID_WORK", std::nullopt};
        support::ScopedEnv claude{"CLAUDE_CONFIG_DIR", "/agent/claude"};
        EXPECT_TRUE(shellenv::forget_inherited_accounts().empty());
        EXPECT_STREQ(std::getenv("CLAUDE_CONFIG_DIR"), "/agent/claude");
    }
    support::ScopedEnv work{"REDEZIDID_WORK", "w-1"};
    support::ScopedEnv claude{"CLAUDE_CONFIG_DIR", "/agent/claude"};
    support::ScopedEnv codex{"CODEX_HOME", "/agent/codex"};
    // The result names the variables that were removed, and the removal acts on the process
    // environment itself, as the getenv calls confirm.
    EXPECT_THAT(shellenv::forget_inherited_accounts(), ElementsAre("CLAUDE_CONFIG_DIR", "CODEX_HOME"));
    EXPECT_EQ(std::getenv("CLAUDE_CONFIG_DIR"), nullptr);
    EXPECT_EQ(std::getenv("CODEX_HOME"), nullptr);
}

TEST(OptionReaders, EffortOptionsLevelsAndValues) {
    // The entries are deliberately uneven: a numeric id next to a usable configId, a group within
    // a group, numbers where text values belong, and a last entry with a category but no id.
    const auto options = json_of(R"([
      {"id":"effort","options":[{"value":"x"}]},
      {"id":"model","currentValue":"m1","options":[{"value":"m1"},{"value":"m2"}]},
      {"id":7,"configId":"thinking","category":"thought_level",
       "options":[{"value":"low"},{"group":"more","options":[{"value":"high"},{"value":5,"options":[{"value":"max"}]}]},{"value":3}]},
      {"category":"thought_level"}
    ])");
    // The thought_level category beats the id "effort", although the latter comes first in the
    // list. The id 7 is not text, so configId supplies the name.
    EXPECT_EQ(effort_option_of(options), "thinking");
    // A thought_level entry without any id cannot be chosen, so the search goes on to the known
    // name "reasoning_effort".
    EXPECT_EQ(effort_option_of(json_of(R"([{"category":"thought_level"},{"configId":"reasoning_effort"}])")),
              "reasoning_effort");
    EXPECT_EQ(effort_option_of(json_of(R"({"id":"effort"})")), std::nullopt);
    EXPECT_EQ(effort_option_of(json_of(R"([{"id":"speed"}])")), std::nullopt);

    // Pairs the model's current value with the levels of the chosen effort option. Groups are
    // flattened in order: "low", then "high" from the group, then "max" from the entry whose own
    // value 5 is skipped because it is not text. The trailing 3 is skipped too.
    const auto levels = effort_levels_of(options);
    ASSERT_TRUE(levels.has_value());
    EXPECT_EQ(levels->first, "m1");
    EXPECT_THAT(levels->second, ElementsAre("low", "high", "max"));
    // All three parts are needed. The cases lack, in turn, a current model value, an effort
    // option, and any level within that option.
    EXPECT_EQ(effort_levels_of(json_of(R"([{"id":"model"},{"id":"effort","options":[{"value":"a"}]}])")), std::nullopt);
    EXPECT_EQ(effort_levels_of(json_of(R"([{"category":"model","id":"m","currentValue":"x"}])")), std::nullopt);
    EXPECT_EQ(effort_levels_of(json_of(R"([{"id":"model","currentValue":"x"},{"id":"effort","options":[]}])")),
              std::nullopt);

    EXPECT_THAT(select_values_of(options, "model"), ElementsAre("m1", "m2"));
    // An unknown option and a document that is not a list both give an empty list here, where the
    // effort readers give no value.
    EXPECT_TRUE(select_values_of(options, "nothing").empty());
    EXPECT_TRUE(select_values_of(json_of("{}"), "model").empty());
}

TEST(Vetting, NothingIsHeldBackHere) {
    for (const auto& engine : all_specs()) {
        EXPECT_TRUE(waiting_for_prompt(engine, "/usr/bin/x").empty());
        EXPECT_EQ(blocked_sentence(engine, "/usr/bin/x", 0), std::nullopt);
        // Returns nothing to compare; the call only has to come back without failing.
        note_blocked(engine, false);
    }
}

TEST(Launch, ResolvesOrRefusesInOrder) {
    const CliInfo cli{"/usr/bin/tool", "1.0"};
    const NodeInfo node{"/usr/bin/node", "v22.1.0", 22};
    struct Case {
        EngineId engine;
        std::optional<CliInfo> cli;
        std::optional<NodeInfo> node;
        AdapterState adapter;
        std::string refusal;
    };
    // Each engine is refused for what it needs. Gemini lacks its CLI, and its missing adapter is
    // not mentioned. Claude has a CLI and Node.js but only a stale adapter. Codex has its adapter
    // and stops at Node.js, without complaint about the missing CLI.
    const Case refusals[] = {
        {EngineId::gemini, std::nullopt, std::nullopt, missing, "Gemini (Antigravity) is not on this computer — install its CLI first"},
        {EngineId::claude, cli, node, stale, "the Claude Agent adapter is not installed"},
        {EngineId::codex, std::nullopt, std::nullopt, installed, "Node 22+ is required"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.refusal);
        auto resolved = resolve_launch(spec(c.engine), c.cli, c.node, c.adapter);
        ASSERT_FALSE(resolved.has_value());
        EXPECT_EQ(resolved.error(), c.refusal);
    }
    const CliInfo grok{"/opt/grok/bin/grok", "1"};
    // Grok runs through its own CLI, so neither the missing Node.js nor the missing adapter stops
    // it.
    auto cli_launch = resolve_launch(spec(EngineId::grok), grok, std::nullopt, missing);
    ASSERT_TRUE(cli_launch);
    EXPECT_EQ(launch_command(spec(EngineId::grok), *cli_launch), (Command{"/opt/grok/bin/grok", {"agent", "stdio"}}));
    EXPECT_EQ(launch_command(spec(EngineId::gemini), *resolve_launch(spec(EngineId::gemini), cli, std::nullopt, missing)),
              (Command{"/usr/bin/tool", {"acp"}}));
    // An adapter engine is started the other way round: Node.js is the program and the adapter's
    // entry script its first argument. The Codex CLI is absent and not needed.
    auto adapter_launch = resolve_launch(spec(EngineId::codex), std::nullopt, node, installed);
    ASSERT_TRUE(adapter_launch);
    EXPECT_EQ(launch_command(spec(EngineId::codex), *adapter_launch), (Command{"/usr/bin/node", {"/a/entry.js"}}));
}

TEST(Launch, TerminalSignInCommands) {
    const CliInfo agy{"/usr/bin/agy", "1"};
    // Gemini signs in with its bare CLI.
    EXPECT_EQ(login_command(spec(EngineId::gemini), agy, std::nullopt, missing, std::nullopt), (Command{"/usr/bin/agy", {}}));
    // Codex signs in through its own CLI even when an adapter folder is given.
    EXPECT_EQ(login_command(spec(EngineId::codex), CliInfo{"/usr/bin/codex", "1"}, std::nullopt, missing,
                            std::filesystem::path{"/a/codex/1.11.0"}),
              (Command{"/usr/bin/codex", {"login"}}));
    // Claude gets no command while its adapter is missing, although both a CLI and a folder are
    // passed in. The CLI on PATH is not used as a substitute.
    EXPECT_EQ(login_command(spec(EngineId::claude), CliInfo{"/usr/bin/claude", "1"}, std::nullopt, missing,
                            std::filesystem::path{"/a/claude-agent/0.99.1"}),
              std::nullopt);
    // The reverse case: no CLI on PATH, but an installed adapter and its folder are enough. Only
    // the arguments are compared here; the full program path inside the folder appears in the fix
    // texts.
    const auto claude = login_command(spec(EngineId::claude), std::nullopt, std::nullopt, installed,
                                      std::filesystem::path{"/a/claude-agent/0.99.1"});
    ASSERT_TRUE(claude.has_value());
    EXPECT_EQ(claude->args, (std::vector<std::string>{"auth", "login"}));
}

TEST(Launch, EngineVariables) {
    const profiles::Profile work{"p1", "Work", "/acc/codex", 0, 0, false, {}};
    // The lists are compared with their order. Claude gets the given executable but no account
    // folder, because the account is null; Codex below gets the folder of its account as
    // CODEX_HOME and no executable.
    EXPECT_EQ(engine_extra_env(spec(EngineId::claude), std::filesystem::path{"/w/claude"}, nullptr),
              (EnvList{{"CLAUDE_CODE_EXECUTABLE", "/w/claude"},
                       {"DISABLE_AUTOUPDATER", "1"},
                       {"CLAUDE_CODE_TERMINAL_MCP_TOOLS", "mcp__corvane__post_in_room"}}));
    EXPECT_EQ(engine_extra_env(spec(EngineId::codex), std::nullopt, &work),
              (EnvList{{"CODEX_HOME", "/acc/codex"}, {"NO_BROWSER", "1"}, {"DISABLE_MCP_CONFIG_FILTERING", "true"}}));
    // Two ways to end up without an account variable: an engine that has none to set, although an
    // account is given, and an engine whose account is null.
    EXPECT_TRUE(profile_config_env(spec(EngineId::grok), &work).empty());
    EXPECT_TRUE(profile_config_env(spec(EngineId::claude), nullptr).empty());

    auto env = plain_env();
    env.home = "/home/ada";
    // The version probe runs with Grok's updater switched off, so asking for a version does not
    // set off an update.
    const auto probe = version_probe_env(env, spec(EngineId::grok));
    EXPECT_THAT(probe, ::testing::Contains(std::pair<std::string, std::string>{"GROK_DISABLE_AUTOUPDATER", "1"}));
    EXPECT_THAT(probe, ::testing::Contains(std::pair<std::string, std::string>{"PATH", "/usr/bin:/bin"}));
    // Only the engines' own variables pass through the allow-list.
    const auto child = env.child_env({{"LD_PRELOAD", "/x.so"}, {"CODEX_HOME", "/c"}});
    // Checks the key alone, so the variable may not get through with any value. LD_PRELOAD would
    // make the dynamic loader put a library into the child process.
    EXPECT_THAT(child, ::testing::Not(::testing::Contains(::testing::Key("LD_PRELOAD"))));
    EXPECT_THAT(child, ::testing::Contains(std::pair<std::string, std::string>{"CODEX_HOME", "/c"}));

    support::TempDir bin;
    auto empty = plain_env();
    // The search path holds only this empty folder, so an npm installed on the machine running the
    // test cannot be found by accident.
    empty.path = {bin.path().string()};
    // The sentence names the floor of the adapter npm is wanted for.
    EXPECT_EQ(npm_command(empty, 22).error(), "npm not found on the login-shell PATH (Node 22+ is required)");
    EXPECT_EQ(npm_command(empty, 24).error(), "npm not found on the login-shell PATH (Node 24+ is required)");
    support::write_file(bin / "npm", "#!/bin/sh\n");
    // A file found on PATH must be executable to count as a program, so the permission is set
    // before the lookup.
    std::filesystem::permissions(bin / "npm", std::filesystem::perms::owner_all);
    EXPECT_EQ(npm_command(empty, 22)->program, bin / "npm");
}

TEST(Launch, ShellQuoting) {
    // Letters, digits and the marks / = , : + @ stay as they are. A space, a dollar sign, a quote
    // and non-ASCII letters bring on single quotes, inside which $HOME is not expanded. An empty
    // word needs quotes to exist at all.
    const std::pair<std::string_view, std::string_view> words[] = {
        {"", "''"},
        {"it's", R"('it'\''s')"},
        {"/usr/local/bin/codex", "/usr/local/bin/codex"},
        {"a b", "'a b'"},
        {"café", "'café'"},
        {"k=v,a:b+c@d", "k=v,a:b+c@d"},
        {"$HOME", "'$HOME'"},
    };
    for (const auto& [word, quoted] : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(shell_word(word), quoted);
    }
    const Command claude{"/home/u/.local/bin/claude", {"auth", "login"}};
    EXPECT_EQ(render_command_for(claude, Bare::yes), "claude auth login");
    EXPECT_EQ(render_command_for(claude, Bare::no), "/home/u/.local/bin/claude auth login");
    EXPECT_EQ(render_command_with_env_for(claude, Bare::yes, {{"CLAUDE_CONFIG_DIR", "/acc/my work"}}),
              "CLAUDE_CONFIG_DIR='/acc/my work' claude auth login");
    // A path that is not UTF-8 is shown with replacement characters.
    EXPECT_EQ(render_command_for(Command{"/tmp/b\xff", {}}, Bare::no), "'/tmp/b\xEF\xBF\xBD'");
}

TEST(FixTexts, FirstRuleThatApplies) {
    const auto env = plain_env();
    const CliInfo grok_cli{"/usr/bin/grok", "1"};
    const CliInfo codex_cli{"/usr/bin/codex", "1"};
    const CliInfo agy{"/usr/bin/agy", "1"};
    const NodeInfo node{"/usr/bin/node", "v22", 22};
    // The space in the folder is intended: the sign-in command shown to the user must quote it to
    // stay one value.
    const profiles::Profile isolated{"p1", "Work", "/acc/codex work", 0, 0, false, {}};
    const std::optional<std::filesystem::path> no_dir;
    const std::optional<std::filesystem::path> adapter_dir{"/data/adapters/codex/1.11.0"};
    const std::optional<Provider> no_provider;
    const std::optional<Provider> keyless{Provider{ProviderKind::third_party, "gw.example", std::nullopt, "account_settings", false}};
    // The account is a borrowed pointer, and null stands for an engine without an isolated account
    // folder. An empty fix means that no text is expected.
    struct Case {
        std::string_view name;
        EngineId engine;
        std::optional<CliInfo> cli;
        std::string state;
        AdapterState adapter;
        std::optional<NodeInfo> node;
        std::optional<std::filesystem::path> dir;
        const profiles::Profile* account;
        std::optional<CliInstaller> installer;
        std::optional<Provider> provider;
        std::optional<std::string> fix;
    };
    const std::string node_page{"https://nodejs.org/en/download"};
    // The rules go from what blocks a start to the sign-in. Missing Node.js is reported even for a
    // signed-in Claude, and a missing or stale adapter comes before "no". A known installer turns
    // the CLI advice from installing by hand to updating in the app. A stalled Codex check must
    // not ask for a new sign-in, while a stalled Gemini gets its install hint. Provider advice
    // waits for a definite "no"; "unknown" gives none.
    const Case cases[] = {
        {"claude without node", EngineId::claude, std::nullopt, "yes", installed, std::nullopt, no_dir, nullptr,
         std::nullopt, no_provider,
         "Node 22+ is required to run the Claude Agent adapter — install it (" + node_page + ") and reopen My Corvane"},
        {"grok without node", EngineId::grok, grok_cli, "unknown", missing, std::nullopt, no_dir, nullptr, std::nullopt,
         no_provider, std::nullopt},
        {"claude adapter", EngineId::claude, std::nullopt, "no", missing, node, no_dir, nullptr, std::nullopt,
         no_provider, "Install the Claude Agent adapter from the app (pinned @agentclientprotocol/claude-agent-acp 0.99.1)"},
        {"codex adapter", EngineId::codex, std::nullopt, "no", stale, node, no_dir, nullptr, std::nullopt, no_provider,
         "Install the Codex adapter from the app (pinned @agentclientprotocol/codex-acp 1.11.0)"},
        {"grok cli", EngineId::grok, std::nullopt, "no", missing, std::nullopt, no_dir, nullptr, std::nullopt,
         no_provider, "Install the Grok CLI and reopen My Corvane"},
        {"grok cli installer", EngineId::grok, std::nullopt, "no", missing, std::nullopt, no_dir, nullptr,
         CliInstaller::npm, no_provider, "Install the Grok CLI from the app (Update on the Grok row)"},
        {"gemini stalled", EngineId::gemini, agy, "stalled", missing, std::nullopt, no_dir, nullptr, std::nullopt,
         no_provider, std::string{spec(EngineId::gemini).install_hint}},
        {"gemini yes", EngineId::gemini, agy, "yes", missing, std::nullopt, no_dir, nullptr, std::nullopt, no_provider,
         std::nullopt},
        {"grok signed out", EngineId::grok, grok_cli, "no", missing, std::nullopt, no_dir, nullptr, std::nullopt,
         no_provider, "Open Terminal and run `grok login`"},
        {"codex isolated", EngineId::codex, codex_cli, "no", installed, node, adapter_dir, &isolated, std::nullopt,
         no_provider, "Open Terminal and run `CODEX_HOME='/acc/codex work' codex login`"},
        {"codex stalled", EngineId::codex, codex_cli, "stalled", installed, node, adapter_dir, nullptr, std::nullopt,
         no_provider, "Codex's sign-in check didn't answer in time. It will be checked again; no new sign-in is needed."},
        {"keyless but unknown", EngineId::claude, std::nullopt, "unknown", installed, node, no_dir, nullptr,
         std::nullopt, keyless, std::nullopt},
        {"keyless without command", EngineId::claude, std::nullopt, "no", installed, node, no_dir, nullptr,
         std::nullopt, keyless,
         "Add your provider's key to /home/ada/.claude/settings.json — see the provider recipe in the docs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SignedIn signed_in{signed_in_state_words.from_word(c.state).value(), std::nullopt};
        // C++20 requires these names in the order in which FixInputs declares them, so moving a
        // member there means moving it here.
        EXPECT_EQ(fix_for(FixInputs{.engine = spec(c.engine),
                                    .env = env,
                                    .cli = c.cli,
                                    .signed_in = signed_in,
                                    .adapter = c.adapter,
                                    .node = c.node,
                                    .adapter_dir = c.dir,
                                    .account = c.account,
                                    .installer = c.installer,
                                    .provider = c.provider}),
                  c.fix);
    }
    // Without a label and with a command, for Claude's wrapper.
    const std::optional<std::filesystem::path> claude_dir{"/data/adapters/claude-agent/0.99.1"};
    const std::optional<Provider> unnamed{Provider{ProviderKind::third_party, std::nullopt, std::nullopt, "account_settings", false}};
    const SignedIn no{SignedIn::State::no, std::nullopt};
    // Here an adapter folder is given, so a sign-in command can be built and the text offers it as
    // a second way. The earlier provider case has no folder and ends after the settings file.
    EXPECT_EQ(fix_for(FixInputs{.engine = spec(EngineId::claude), .env = env, .cli = std::nullopt, .signed_in = no,
                                .adapter = installed, .node = node, .adapter_dir = claude_dir, .account = nullptr,
                                .installer = std::nullopt, .provider = unnamed}),
              "Add your provider's key to /home/ada/.claude/settings.json (see the provider recipe in the docs), or run "
              "`/data/adapters/claude-agent/0.99.1/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude auth "
              "login` in Terminal if this endpoint relays your Claude sign-in");
}

Account chatgpt(std::string id, std::string email) {
    Account a;
    a.method = "chatgpt";
    a.account_id = std::move(id);
    a.email = std::move(email);
    return a;
}

// The label differs from the id, so a text that shows one in place of the other fails. ready
// starts as true so that the publication test can see it being cleared.
ProfileReadiness account_row(std::string id, std::string state, std::optional<Account> facts,
                             std::optional<std::string> method = "chatgpt") {
    ProfileReadiness row;
    row.id = id;
    row.label = "L-" + id;
    row.signed_in = SignedIn{signed_in_state_words.from_word(state).value(), std::move(method)};
    row.account = std::move(facts);
    row.ready = true;
    return row;
}

TEST(Identity, KeysIgnoreCaseAndPaddingAndRefuseOddText) {
    const auto base = identity::key(chatgpt("acct-1", "ada@example.com"));
    ASSERT_TRUE(base.has_value());
    EXPECT_TRUE(base->starts_with("codex:"));
    // The prefix "codex:" has 6 characters and is followed by a part of fixed length, 64
    // characters.
    EXPECT_EQ(base->size(), 6u + 64u);
    // Padding around the id and letter case in the email do not make a new identity. Text that is
    // too long, like the id of 257 characters, or that has a tab inside gives no key instead of a
    // trimmed one.
    EXPECT_EQ(identity::key(chatgpt("  acct-1 ", "ADA@Example.com")), base);
    EXPECT_EQ(identity::key(chatgpt(std::string(257, 'a'), "ada@example.com")), std::nullopt);
    EXPECT_EQ(identity::key(chatgpt("acct-1", "ada\t@example.com")), std::nullopt);

    Account partial;
    partial.method = "chatgpt";
    partial.account_id = "acct-1";
    // Without an email there is no full key, so the account cannot be matched against others. The
    // observation key still gives it a weaker name, marked as partial.
    EXPECT_EQ(identity::key(partial), std::nullopt);
    EXPECT_TRUE(identity::observation_key(partial)->starts_with("codex:partial:"));
    Account relayed = partial;
    relayed.provider_host = "gw.example";
    // A provider host takes over the observation key, and the account id no longer appears in it.
    // That is why adding the host counts as a change below.
    EXPECT_EQ(identity::observation_key(relayed), "third_party/gw.example");
    EXPECT_TRUE(identity::accepts_session(std::nullopt, std::nullopt));
    // Two absent accounts fit together; an absent one next to a known one does not.
    EXPECT_FALSE(identity::accepts_session(std::nullopt, partial));
    EXPECT_TRUE(identity::changed(partial, relayed));
    EXPECT_EQ(identity::text(json_of(R"({"o":"  x  "})"), "o"), "x");
    // U+0085 is a control character outside ASCII, stored as two bytes in UTF-8, so a check for
    // low byte values alone would let it through.
    EXPECT_EQ(identity::text(json_of(R"({"o":"a\u0085b"})"), "o"), std::nullopt);
}

TEST(Identity, DuplicatesWaitingAndPublication) {
    EngineReadiness row;
    row.id = EngineId::codex;
    // The default account has reported no facts yet, while p1 and p2 are the same sign-in apart
    // from letter case in the email.
    row.profiles = {account_row("default", "yes", std::nullopt),
                    account_row("p1", "yes", chatgpt("a", "ada@example.com")),
                    account_row("p2", "yes", chatgpt("a", "ADA@example.com"))};
    // p1 has facts of its own but is held back, because the unread default account might turn out
    // to be the same sign-in. The reason shows the label, waiting_on holds the id.
    EXPECT_EQ(identity::check(row, row.profiles[1]),
              (identity::Check{.state = identity::Check::State::unverified, .blocked = true,
                               .reason = "Waiting for L-default to be read, to rule out the same sign-in.",
                               .duplicate_of = std::nullopt, .action = "check_now", .waiting_on = "default"}));
    // Of two equal accounts the later one is the duplicate and points to the earlier one. The
    // known match also outranks waiting for the default account, which p2 would otherwise have to
    // do.
    EXPECT_EQ(identity::check(row, row.profiles[2]).state, identity::Check::State::duplicate);
    EXPECT_EQ(identity::check(row, row.profiles[2]).duplicate_of, "p1");
    EXPECT_EQ(identity::check(row, row.profiles[0]).state, identity::Check::State::unavailable);

    // Once the default account reports a different identity, nothing is left to wait for and p1
    // becomes "reported".
    row.profiles[0].account = chatgpt("b", "bob@example.com");
    EXPECT_EQ(identity::check(row, row.profiles[1]).state, identity::Check::State::reported);
    auto unread = account_row("p3", "yes", std::nullopt);
    row.profiles.push_back(unread);
    EXPECT_EQ(identity::check(row, row.profiles[3]).reason, "L-p3 hasn't been read yet. Check now.");
    // A finished probe changes the advice. The account has now been read and still shows no email,
    // so checking again would not help and the text asks for a new sign-in.
    row.profiles[3].limits_probe = LimitsProbe{LimitsProbe::State::ok, 5, std::nullopt};
    row.profiles[3].account = Account{};
    EXPECT_EQ(identity::check(row, row.profiles[3]).reason, "L-p3 didn't report its email. Sign it in again.");

    // Duplicates count for Claude too.
    EngineReadiness claude;
    claude.id = EngineId::claude;
    Account org;
    org.method = "claude.ai";
    org.organization_id = "org-1";
    org.email = "ada@example.com";
    claude.profiles = {account_row("default", "yes", org, "claude.ai"), account_row("p1", "yes", org, "claude.ai")};
    // The counter is shared by the whole process, so the test starts from its present value and
    // does not assume zero.
    const auto first = identity::revision().load();
    // Stamps the row with the counter's value and then raises it by one: the first publication
    // gets first, the second first + 1, although the accounts did not change in between.
    identity::publish(claude);
    EXPECT_EQ(claude.identity_revision, first);
    EXPECT_EQ(claude.profiles[1].identity_check->state, identity::Check::State::duplicate);
    // Publishing clears ready on the duplicate only; the account it repeats stays usable.
    EXPECT_FALSE(claude.profiles[1].ready);
    EXPECT_TRUE(claude.profiles[0].ready);
    EXPECT_EQ(identity::to_json(*claude.profiles[0].identity_check).dump(),
              R"({"state":"reported","blocked":false,"reason":null,"duplicate_of":null,"action":null,"waiting_on":null})");
    identity::publish(claude);
    EXPECT_EQ(claude.identity_revision, first + 1);
    // The result is a refusal text, and no value means that the account may be used. An id that is
    // not in the row is refused too.
    EXPECT_EQ(identity::require(claude, "gone"), "this account is no longer registered");
    EXPECT_TRUE(identity::require(claude, "p1")->starts_with("Same signed-in account as L-default."));
    EXPECT_EQ(identity::require(claude, "default"), std::nullopt);
}

TEST(SignInStatus, ClaudeAndCodexReaders) {
    struct Case {
        std::string_view output;
        bool success;
        std::string state;
        std::optional<std::string> method;
        Billing billing;
        bool parseable;
    };
    // Readable JSON decides by itself: loggedIn false means "no" even after a successful exit. If
    // loggedIn is not a boolean, or the output is no JSON at all, the exit result decides, and
    // only the second case counts as not parseable. Billing stays unknown for a method that is not
    // recognised, such as "x".
    const Case claude[] = {
        {R"({"loggedIn":true,"authMethod":"api_key"})", true, "yes", "api_key", Billing::api_key, true},
        {R"({"loggedIn":true,"authMethod":"oauth_token","orgId":"  org-9 "})", true, "yes", "oauth_token",
         Billing::subscription, true},
        {R"({"loggedIn":true,"authMethod":"claude.ai","email":"a@b"})", true, "yes", "claude.ai", Billing::subscription, true},
        {R"({"loggedIn":false})", true, "no", std::nullopt, Billing::unknown, true},
        {R"({"loggedIn":"yes","authMethod":"x"})", true, "yes", "x", Billing::unknown, true},
        {"Logged in", true, "yes", std::nullopt, Billing::unknown, false},
    };
    for (const auto& c : claude) {
        SCOPED_TRACE(c.output);
        const auto verdict =
            claude_status_verdict(ProbeOutput{ProbeOutput::Ran{std::string{c.output}, "", c.success}});
        EXPECT_EQ(verdict.signed_in, (SignedIn{signed_in_state_words.from_word(c.state).value(), c.method}));
        EXPECT_EQ(verdict.billing, c.billing);
        EXPECT_EQ(verdict.parseable, c.parseable);
    }
    const auto api = parse_claude_auth_status(R"({"loggedIn":true,"authMethod":"api_key"})", true);
    Account only_method;
    only_method.method = "api_key";
    EXPECT_EQ(api.account, only_method);
    EXPECT_EQ(parse_claude_auth_status(R"({"loggedIn":true,"authMethod":"oauth_token","orgId":"  org-9 "})", true)
                  .account->organization_id,
              "org-9");

    // A failed check is not always a "no". A plain text stands for a probe that did not run to its
    // end: a timeout is "stalled", anything else "unknown". A line from the Claude wrapper is
    // found after other lines and despite leading spaces, and it too leads to one of these two.
    // Only a failure without such a line means signed out.
    const std::pair<ProbeOutput, std::string> errors[] = {
        {ProbeOutput{std::string{"claude timed out after 10s"}}, "stalled"},
        {ProbeOutput{std::string{"could not start"}}, "unknown"},
        {ProbeOutput{ProbeOutput::Ran{"", "noise\r\nMy Corvane's Claude wrapper: auth status ran past its deadline\n", false}}, "stalled"},
        {ProbeOutput{ProbeOutput::Ran{"", "  My Corvane's Claude wrapper: gave up\n", false}}, "unknown"},
        {ProbeOutput{ProbeOutput::Ran{"  ", "other\n", false}}, "no"},
    };
    for (const auto& [probe, state] : errors) {
        const auto verdict = claude_status_verdict(probe);
        EXPECT_EQ(signed_in_state_words.to_word(verdict.signed_in.state), state);
        EXPECT_FALSE(verdict.parseable);
    }

    // Letter case does not matter, and "api key" wins when both methods are named, as in "chatgpt
    // and api key". A failed exit outweighs a text that claims a sign-in.
    EXPECT_EQ(parse_codex_login_status("Logged in using an API KEY - sk-***", true).signed_in,
              (SignedIn{SignedIn::State::yes, "api_key"}));
    EXPECT_EQ(parse_codex_login_status("Logged in using ChatGPT", true).billing, Billing::subscription);
    EXPECT_EQ(parse_codex_login_status("chatgpt and api key", true).signed_in.method, "api_key");
    EXPECT_EQ(parse_codex_login_status("Logged in using ChatGPT", false).signed_in.state, SignedIn::State::no);
    // Being signed out is a proper answer even with a failed exit, so it counts as parseable; a
    // bare "error" says nothing about the account.
    EXPECT_TRUE(auth_status_parseable(SignInCheck::codex_login_status, "Not LOGGED IN", false));
    EXPECT_FALSE(auth_status_parseable(SignInCheck::codex_login_status, "error", false));
}

}  // namespace
}  // namespace corvane::agents::engines
