// Worker links, followers and the read-only views of bindings.

#include <gtest/gtest.h>

#include "agents/engines/readiness.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/accounts/profiles/views.h"

namespace corvane::agents::profiles {
namespace {

// Builds one backup entry for the tests. The follow text comes first in FallbackAccount but third
// here, so that most calls can name just engine and profile; the last field, effort, stays empty.
FallbackAccount fallback(std::string engine, std::string profile, std::optional<std::string> follow = {},
                       std::optional<std::string> model = {}) {
    return FallbackAccount{std::move(follow), std::move(engine), std::move(profile), std::move(model), {}};
}

// The origin and owner that the tests ask for. A row or binding under another origin must not
// count as this person's.
const Person person{"o", 1};

TEST(WorkerLinks, BuiltFromOneReplysRows) {
    // Agent 10 comes twice, with epochs 5 and 6. Of the rows that name a parent, 11 is a plain
    // worker of 10, 12 sits in another group than its parent, 13 has a parent that is itself a
    // worker, and 14 names itself.
    const std::vector<PolicyFacts> rows = {
        {.agent = 10, .group = 2, .ownership_epoch = 5, .uses_workspace_accounts = false, .parent = 0, .worker_index = 0},
        {.agent = 10, .group = 2, .ownership_epoch = 6, .uses_workspace_accounts = false, .parent = 0, .worker_index = 0},
        {.agent = 11, .group = 2, .ownership_epoch = 1, .uses_workspace_accounts = false, .parent = 10, .worker_index = 3},
        {.agent = 12, .group = 3, .ownership_epoch = 0, .uses_workspace_accounts = false, .parent = 10, .worker_index = 1},
        {.agent = 13, .group = 2, .ownership_epoch = 0, .uses_workspace_accounts = false, .parent = 11, .worker_index = 1},
        {.agent = 14, .group = 2, .ownership_epoch = 0, .uses_workspace_accounts = true, .parent = 14, .worker_index = 1},
        {.agent = 15, .group = 2, .ownership_epoch = 0, .uses_workspace_accounts = true, .parent = 0, .worker_index = 0},
        {.agent = 16, .group = 9, .ownership_epoch = 0, .uses_workspace_accounts = true, .parent = 0, .worker_index = 0},
    };
    const auto links = links_from_rows(rows, person);
    ASSERT_EQ(links.size(), 1u);
    // Only the row of agent 11 becomes a link: worker key first, then the parent key, then the
    // worker index 3. The parent key carries epoch 5, so the first of the two rows for agent 10
    // wins over the later 6.
    EXPECT_EQ(links[0], (WorkerLink{{1, "o", 1, 2, 11}, {5, "o", 1, 2, 10}, 3}));
    // Without an owner no binding key can be formed, so the same rows give no links.
    EXPECT_TRUE(links_from_rows(rows, Person{"o", std::nullopt}).empty());

    Profiles registry;
    // Group 2 has workspace accounts and group 9 has none, so agent 16 has nothing to follow
    // although its row asks for it.
    registry.workspace_accounts.push_back(WorkspaceAccounts{"o", 1, 2, {fallback("codex", "default")}});
    // Agent 15 has a binding at its row's epoch 0 and so uses its own choice. Agent 14 is bound at
    // epoch 7 while its row says 0, so it still counts as a follower.
    registry.agent_bindings.push_back(AgentBinding{0, "o", 1, 2, 15, "codex", "default", {}, {}});
    registry.agent_bindings.push_back(AgentBinding{7, "o", 1, 2, 14, "codex", "default", {}, {}});
    const auto followers = followers_from_rows(registry, rows, person);
    EXPECT_EQ(followers, (std::vector<BindingKey>{{0, "o", 1, 2, 14}}));  // another epoch's binding is another key

    registry.changed = false;
    // The result tells whether the published set differs from the one before: the first call does,
    // the repeat does not, and clearing it does again. None of this marks the registry as unsaved.
    EXPECT_TRUE(publish_links(registry, links, followers));
    EXPECT_FALSE(publish_links(registry, links, followers));
    EXPECT_TRUE(publish_links(registry, {}, {}));
    EXPECT_FALSE(registry.changed);
}

TEST(BindingViews, ReportAndDeclareWhatThePersonOwns) {
    Profiles registry;
    registry.by_engine["claude-agent"].push_back(Profile{"p1", "Relay", "/r", 0, 0, false, {}});
    // The follow field holds JSON text, so the quotes belong to the value. The five backups vary
    // in follow, in letter case, in model and in whether the registry knows the profile.
    AgentBinding mine{0, "o", 1, 2, 3, "claude-agent", "default",
                      {fallback("claude-agent", "p1", "\"type\"", "m"), fallback("codex", "default", "\"Type\""),
                       fallback("gemini", "default", "\"type\""), fallback("grok", "default"), fallback("codex", "x")},
                      {}};
    // The other two bindings differ from the first in one respect each that matters here: another
    // origin, and the same agent number in another group.
    registry.agent_bindings = {mine, AgentBinding{0, "other", 1, 2, 4, "codex", "default", {}, {}},
                               AgentBinding{0, "o", 1, 5, 3, "codex", "default", {}, {}}};
    registry.workspace_accounts = {WorkspaceAccounts{"o", 1, 2, {fallback("codex", "default"),
                                                                 fallback("gemini", "default", "\"type\"")}}};

    std::vector<engines::EngineReadiness> rows(1);
    rows[0].id = engines::EngineId::claude;
    rows[0].profiles.resize(1);
    rows[0].profiles[0].id = "p1";
    rows[0].profiles[0].provider = engines::Provider{engines::ProviderKind::third_party, "h", "Gateway", "s", false};
    // The account "x" is left out because the registry has no such codex profile. Follow is
    // declared for gemini; "Type" with a capital does not count, and the claude-agent entry, which
    // has a model of its own, is listed without it. The provider name comes from the readiness
    // row.
    EXPECT_EQ(declared_backups(mine, registry, rows),
              R"([{"engine":"claude-agent","profile":"p1","label":"Relay","provider":"Gateway"},)"
              R"({"engine":"codex","profile":"default","label":"Default"},)"
              R"({"engine":"gemini","profile":"default","label":"Default","follow":"type"},)"
              R"({"engine":"grok","profile":"default","label":"Default"}])");
    // The callback supplies the permission preference for each agent. Unlike the declared backups,
    // this report keeps the follow of the entry with a model and writes null where the text is not
    // exactly "type". Just the start of the report is compared.
    const auto report = setup_bindings(registry, Person{"o", 1}, [](std::uint64_t, std::uint64_t agent) {
        return agent == 3 ? std::optional<std::string>{"ask"} : std::nullopt;
    });
    EXPECT_TRUE(report.starts_with(
        R"([{"group":2,"agent":3,"engine":"claude-agent","profile":"default","permission_preference":"ask",)"
        R"("fallbacks":[{"engine":"claude-agent","profile":"p1","follow":"type"},)"
        R"({"engine":"codex","profile":"default","follow":null},)"))
        << report;
    // Here a missing follow is left out instead of being written as null.
    EXPECT_EQ(setup_workspace_accounts(registry, person),
              R"([{"group":2,"accounts":[{"engine":"codex","profile":"default"},)"
              R"({"engine":"gemini","profile":"default","follow":"type"}]}])");
    // The binding's own account and its five backups make six, so the roster keeps "x" even though
    // the registry does not know it.
    EXPECT_EQ(account_roster(mine).size(), 6u);

    const BindingKey follower{0, "o", 1, 2, 8};
    // Two stored bindings belong to this person, in groups 2 and 5. The follower key adds a third
    // after them, while the key of agent 3 matches a stored binding and adds nothing.
    const auto own = own_bindings(registry, person, {follower, BindingKey{0, "o", 1, 2, 3}});
    ASSERT_EQ(own.size(), 3u);
    EXPECT_EQ(own[2].key(), follower);
    // Only followers in the group asked for are returned, as bare agent numbers: 8 is in group 2,
    // 9 is in group 5.
    EXPECT_EQ(workspace_followers({follower, BindingKey{0, "o", 1, 5, 9}}, {"o", 1, 2}), std::vector<std::uint64_t>{8});

    // A removal marks the registry unsaved until a save succeeds; nothing
    // removed leaves it as it was.
    registry.changed = false;
    // No binding of agent 3 has epoch 9, so this call finds nothing to remove.
    remove_stopped(registry, person, 3, 9);
    EXPECT_FALSE(registry.changed);
    // Epoch 0 matches in both groups, so one call takes both of this person's bindings for agent 3
    // and leaves the other origin's.
    remove_stopped(registry, person, 3, 0);
    ASSERT_EQ(registry.agent_bindings.size(), 1u);
    EXPECT_EQ(registry.agent_bindings[0].origin, "other");
    EXPECT_TRUE(registry.changed);
}

TEST(BindingViews, SamePayerAndRefreshReady) {
    std::vector<engines::EngineReadiness> rows(1);
    rows[0].id = engines::EngineId::claude;
    // Adds one account to the single Claude row, so the accounts below differ just in provider
    // kind and host.
    const auto add = [&](std::string id, std::optional<engines::Provider> provider) {
        engines::ProfileReadiness entry;
        entry.id = std::move(id);
        entry.provider = std::move(provider);
        rows[0].profiles.push_back(std::move(entry));
    };
    add("main", engines::Provider{engines::ProviderKind::third_party, "H", {}, "s", false});
    add("same", engines::Provider{engines::ProviderKind::third_party, "H", {}, "s", false});
    add("other", engines::Provider{engines::ProviderKind::third_party, "G", {}, "s", false});
    add("hostless", engines::Provider{engines::ProviderKind::third_party, {}, {}, "s", false});
    add("vendor", engines::Provider{engines::ProviderKind::anthropic, {}, {}, "s", false});
    const std::vector all{fallback("claude-agent", "same"), fallback("claude-agent", "other"),
                          fallback("claude-agent", "hostless"), fallback("claude-agent", "vendor"),
                          fallback("claude-agent", "none")};
    // "main" is paid through host H, and only "same" shares that host. A third-party account
    // without a host matches nothing, not even as an unknown.
    EXPECT_EQ(one_payer(rows, "claude-agent", "main", all), std::vector{fallback("claude-agent", "same")});
    // "none" has no readiness entry, which for this engine counts as the vendor paying. It
    // therefore goes with "vendor" and with itself, in the order of the input.
    EXPECT_EQ(one_payer(rows, "claude-agent", "none", all),
              (std::vector{fallback("claude-agent", "vendor"), fallback("claude-agent", "none")}));

    Profiles registry;
    const BindingKey key{0, "o", 1, 2, 3};
    // With no binding for the key there is no choice to check against, so the answer is an error.
    EXPECT_EQ(refresh_ready(registry, key, "codex", "default").error(),
              "choose an AI Engine account for this agent in Agents on this computer");
    registry.agent_bindings.push_back(
        AgentBinding{0, "o", 1, 2, 3, "codex", "default", {fallback("gemini", "a"), fallback("gemini", "b")}, {}});
    // Success has two forms: an empty value when the pair is the binding's own account, and the
    // matching entry when it is one of the backups. A pair found in neither place, such as gemini
    // "c", is an error.
    EXPECT_EQ(refresh_ready(registry, key, "codex", "default").value(), std::optional<FallbackAccount>{});
    EXPECT_EQ(refresh_ready(registry, key, "gemini", "b").value(), std::optional{fallback("gemini", "b")});
    EXPECT_EQ(refresh_ready(registry, key, "gemini", "c").error(),
              "this agent’s account choice changed — reconcile it in Agents and start afresh");
    // Agent 9 has no binding, so its key is skipped and one of the two keys yields a result.
    EXPECT_EQ(owned_bindings(registry, {BindingKey{0, "o", 1, 2, 9}, key}).size(), 1u);
}

}  // namespace
}  // namespace corvane::agents::profiles
