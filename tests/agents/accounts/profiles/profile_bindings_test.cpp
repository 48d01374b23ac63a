// Agent bindings, workspace account lists, their resolution, and the
// start-up conversion that rewrites them.

#include <gtest/gtest.h>

#include "agents/accounts/profiles/profiles.h"
#include "agents/engines/descriptors/descriptors.h"
#include "support/core.h"

namespace corvane::agents::profiles {
namespace {

namespace fs = std::filesystem;

// The order differs from FallbackAccount, which starts with follow. The three options come last
// here, so a call that sets a model has to pass {} for follow first.
FallbackAccount backup(std::string engine, std::string profile, std::optional<std::string> follow = {},
                       std::optional<std::string> model = {}, std::optional<std::string> effort = {}) {
    return FallbackAccount{std::move(follow), std::move(engine), std::move(profile), std::move(model),
                           std::move(effort)};
}

// Every test starts with one codex and one gemini account besides the defaults. Their ids are made
// at run time, so tests refer to codex_ and gemini_.
class Bindings : public ::testing::Test {
protected:
    void SetUp() override {
        codex_ = registry_.add(data_, "codex", "Work")->id;
        gemini_ = registry_.add(data_, "gemini", "G")->id;
    }
    // A binding that passes validation: origin "o", owner 1, group 2, agent 3, on the codex
    // account. Cases change one field of it at a time.
    AgentBinding binding(std::vector<FallbackAccount> fallbacks = {}) const {
        AgentBinding out{0, "o", 1, 2, 3, "codex", codex_, std::move(fallbacks), {}};
        return out;
    }
    support::TempDir temp_{"bindings"};
    fs::path data_ = temp_.path();
    Profiles registry_;
    std::string codex_;
    std::string gemini_;
};

TEST_F(Bindings, ResolvesAccountReferences) {
    // Nothing, an empty text, spaces and a padded "default" all mean the shared default, which is
    // answered as an empty ResolvedAccount and not as an error.
    for (const auto text : {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
                            std::optional<std::string_view>{"  "}, std::optional<std::string_view>{" default "}}) {
        EXPECT_EQ(registry_.resolve_account("codex", text), ResolvedAccount{});
    }
    EXPECT_EQ(registry_.resolve_account("codex", "Default").error(), "unknown profile");
    // The reference is trimmed before the search, but the case of its letters counts, as "Default"
    // above shows.
    EXPECT_EQ(registry_.resolve_account("codex", " " + codex_ + " ")->isolated->id, codex_);
    EXPECT_EQ(registry_.resolve_account("grok", "x").error(), "unknown profile");
    // A converted default is refused and not quietly replaced by its successor, so an old
    // reference has to be changed by choice.
    registry_.default_conversions["codex"] = codex_;
    EXPECT_EQ(registry_.resolve_account("codex", "default").error(),
              "This Default account was made isolated. Choose its isolated account in AI capacity.");
}

// Sends one binding per case through validate_binding and checks both the sentence and the kind of
// refusal. Several cases break more than one rule, which fixes the order of the checks.
TEST_F(Bindings, ValidationGivesTheFirstRefusal) {
    // One character over the limit; the first case passes with a model of exactly 64.
    const std::string long_model(65, 'm');
    struct Case {
        std::string_view name;
        AgentBinding binding;
        std::string refusal;  // empty: passes
    };
    auto with_models = [&](std::vector<std::string> models) {
        auto out = binding();
        out.capacity_models = std::move(models);
        return out;
    };
    auto keyless = binding();
    keyless.origin = "";
    auto other_engine = binding();
    other_engine.engine = "Codex";
    // resolve_account would trim this and find the account. Validation does not, so a binding must
    // hold the exact id before it is stored.
    auto untrimmed = binding();
    untrimmed.profile = " " + codex_;
    // Five equal entries also break the rule on duplicates. The expected sentence is about the
    // count, so the count is checked first.
    const std::vector<FallbackAccount> five(5, backup("gemini", "default"));
    // Follow is JSON text, hence the quotes inside "\"type\"". A backup is the same account if
    // engine and profile match; another model does not make it different. The model limit counts
    // bytes with outer spaces: 1 + 198 + 1 = 200 passes and 201 fails, while spaces alone are
    // refused at any length. A default and an isolated account of one engine count as two
    // accounts.
    const Case cases[] = {
        {"four models", with_models({std::string(64, 'a'), "b", "c", "d"}), ""},
        {"empty models", with_models({}), ""},
        {"five models", with_models({"a", "b", "c", "d", "e"}), "choose up to four distinct exact fallback model IDs"},
        {"long model", with_models({long_model}), "choose up to four distinct exact fallback model IDs"},
        {"tab", with_models({"a\tb"}), "choose up to four distinct exact fallback model IDs"},
        {"repeat", with_models({"a", "a"}), "choose up to four distinct exact fallback model IDs"},
        {"identity", keyless, "invalid agent account identity"},
        {"engine", other_engine, "unknown engine"},
        {"untrimmed main", untrimmed, "unknown profile"},
        {"five backups", binding(five), "choose at most four fallback accounts"},
        {"follow and model", binding({backup("gemini", "default", "\"type\"", "m")}),
         "a Follow model type backup cannot also specify a model or effort"},
        {"Type", binding({backup("gemini", "default", "\"Type\"")}),
         "this backup has an unsupported Follow policy — edit its account settings"},
        {"true", binding({backup("gemini", "default", "true")}),
         "this backup has an unsupported Follow policy — edit its account settings"},
        {"fallback engine", binding({backup("nope", "default")}), "unknown fallback engine"},
        {"fallback account", binding({backup("gemini", " " + gemini_)}), "unknown fallback account"},
        {"main again", binding({backup("codex", codex_, {}, "other")}),
         "fallback accounts must be unique and differ from the primary"},
        {"twice", binding({backup("gemini", gemini_), backup("gemini", gemini_)}),
         "fallback accounts must be unique and differ from the primary"},
        {"200 bytes", binding({backup("gemini", "default", {}, " " + std::string(198, 'm') + " ")}), ""},
        {"201 bytes", binding({backup("gemini", "default", {}, std::string(201, 'm'))}),
         "invalid fallback model or effort"},
        {"spaces only", binding({backup("gemini", "default", {}, "  ")}), "invalid fallback model or effort"},
        {"line feed effort", binding({backup("gemini", "default", {}, {}, "hi\n")}),
         "invalid fallback model or effort"},
        {"four backups", binding({backup("gemini", "default", "\"type\""), backup("gemini", gemini_),
                                  backup("codex", "default"), backup("grok", "default")}),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto valid = registry_.validate_binding(c.binding);
        EXPECT_EQ(valid ? std::string{} : valid.error().sentence, c.refusal);
        // Only a main engine or account this computer does not know is answered bare.
        if (!valid) {
            // The comparison runs both ways: the two sentences about the main account must have
            // the kind unknown, and no other refusal may have it. An unknown backup is thus of
            // another kind, although its sentence sounds alike.
            EXPECT_EQ(valid.error().kind == BindingRefusal::Kind::unknown,
                      c.refusal == "unknown engine" || c.refusal == "unknown profile");
        }
    }
}

// Takes one agent through the usual order: prepare_binding builds a candidate from references and
// from what is stored, set_binding puts it in place, and clear_binding removes it.
TEST_F(Bindings, PrepareSetAndClear) {
    const BindingKey key{0, "o", 1, 2, 3};
    auto first = registry_.prepare_binding(key, "codex", codex_, std::vector{backup("gemini", gemini_)});
    ASSERT_TRUE(first);
    // Model choices are not an argument of prepare_binding, so they are set on the candidate
    // before it is stored.
    first->capacity_models = std::vector<std::string>{"m"};
    ASSERT_TRUE(registry_.set_binding(*first));
    // A second agent in the list makes it visible whether a later set replaces in place or removes
    // and appends.
    ASSERT_TRUE(registry_.set_binding(AgentBinding{0, "o", 1, 2, 4, "codex", "default", {}, {}}));

    // No list of fallbacks means keep the stored ones, and the capacity models stay as well
    // although the main account changes. An empty list, tried below, means clear them.
    auto kept = registry_.prepare_binding(key, "codex", "default", std::nullopt);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->fallbacks, first->fallbacks);
    EXPECT_EQ(kept->capacity_models, first->capacity_models);
    EXPECT_TRUE(registry_.prepare_binding(key, "codex", "default", std::vector<FallbackAccount>{})->fallbacks.empty());
    // References are resolved while the binding is prepared, so an unknown backup is answered here
    // as "unknown profile" with the kind unknown. validate_binding has another sentence for it.
    const auto unknown_backup = registry_.prepare_binding(key, "codex", "default", std::vector{backup("gemini", "nobody")});
    EXPECT_EQ(unknown_backup.error().sentence, "unknown profile");
    EXPECT_EQ(unknown_backup.error().kind, BindingRefusal::Kind::unknown);

    ASSERT_TRUE(registry_.set_binding(*kept));
    EXPECT_EQ(registry_.agent_bindings[0], *kept);  // replaced where it stood
    EXPECT_EQ(registry_.agent_bindings.size(), 2u);

    registry_.changed = false;
    // The epoch is part of the key: 9 in place of 0 names another binding. Clearing what is not
    // there returns false and leaves the flag down, so nothing needs saving.
    EXPECT_FALSE(registry_.clear_binding(BindingKey{9, "o", 1, 2, 3}));
    EXPECT_FALSE(registry_.changed);
    EXPECT_TRUE(registry_.clear_binding(key));
    EXPECT_TRUE(registry_.changed);
    EXPECT_EQ(registry_.agent_bindings.size(), 1u);
}

TEST_F(Bindings, WorkspaceListsAndPins) {
    const WorkspaceKey workspace{"o", 1, 2};
    struct Case {
        std::vector<FallbackAccount> entries;
        std::string refusal;
    };
    // A list holds one to five accounts: none and six are both refused. The first entry has no
    // account before it to follow, so it may carry neither follow nor model. The text "null"
    // counts as a follow value, since only a missing option means none.
    const Case cases[] = {
        {{}, "choose a first account and at most four backups"},
        {std::vector(6, backup("codex", "default")), "choose a first account and at most four backups"},
        {{backup("codex", "default", {}, "m")}, "the first account cannot follow a model type or pin a model"},
        {{backup("codex", "default", "null")}, "the first account cannot follow a model type or pin a model"},
        {{backup("codex", codex_), backup("codex", codex_)}, "fallback accounts must be unique and differ from the primary"},
        {{backup("codex", "nobody")}, "unknown profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(registry_.set_workspace_accounts(workspace, c.entries).error(), c.refusal);
    }
    EXPECT_EQ(registry_.set_workspace_accounts(WorkspaceKey{"o", 0, 2}, {backup("codex", codex_)}).error(),
              "invalid workspace identity");
    // Each refused list has left the registry untouched, so a caller need not undo anything.
    EXPECT_TRUE(registry_.workspace_accounts.empty());
    ASSERT_TRUE(registry_.set_workspace_accounts(workspace, {backup("codex", codex_), backup("gemini", gemini_)}));
    // A second set for the same workspace replaces the whole list. Nothing is merged: two accounts
    // become one, in a single entry.
    ASSERT_TRUE(registry_.set_workspace_accounts(workspace, {backup("gemini", gemini_)}));
    ASSERT_EQ(registry_.workspace_accounts.size(), 1u);
    EXPECT_EQ(registry_.workspace_accounts[0].accounts.size(), 1u);

    // keep_pins takes the order and accounts from the new list, but model and effort from the
    // previous one. Account a goes back from "new" and "hi" to "old" and no effort, and b loses
    // "x" because it had no pin. An entry that follows a type, and c, which is new, stay as given.
    const std::vector previous{backup("codex", "a", {}, "old", {}), backup("codex", "b", {}, {}, {})};
    const auto pinned = keep_pins({backup("codex", "a", {}, "new", "hi"), backup("codex", "b", {}, "x"),
                                   backup("codex", "a", "\"type\""), backup("codex", "c", {}, "keep")},
                                  previous);
    EXPECT_EQ(pinned, (std::vector{backup("codex", "a", {}, "old"), backup("codex", "b"),
                                   backup("codex", "a", "\"type\""), backup("codex", "c", {}, "keep")}));
}

// An agent's own binding comes first, then the workspace list if it is a follower, then whatever
// its parent resolves to if it is a worker. With none of these there is no binding.
TEST_F(Bindings, EffectiveBindingPrecedence) {
    const BindingKey bound{0, "o", 1, 2, 3};
    const BindingKey follower{0, "o", 1, 2, 4};
    const BindingKey worker{0, "o", 1, 2, 5};
    const BindingKey orphan_worker{0, "o", 1, 2, 6};
    const BindingKey nobody{0, "o", 1, 2, 7};
    ASSERT_TRUE(registry_.set_binding(binding()));
    ASSERT_TRUE(registry_.set_workspace_accounts({"o", 1, 2}, {backup("gemini", gemini_), backup("codex", codex_)}));
    // The bound agent is made a follower as well, so the check below shows that its own binding
    // wins over the workspace list.
    registry_.followers = {bound, follower};
    // Each link names the worker, then its parent. The second parent has neither a binding nor a
    // place among the followers, so its worker gets nothing.
    registry_.worker_links = {WorkerLink{worker, follower, 1}, WorkerLink{orphan_worker, nobody, 2}};

    EXPECT_EQ(registry_.effective_binding(bound), binding());
    auto derived = registry_.effective_binding(follower);
    ASSERT_TRUE(derived);
    // The derived binding bears the key of the agent that asked. The first account of the list
    // becomes the main one and the rest become fallbacks in order.
    EXPECT_EQ(derived->key(), follower);
    EXPECT_EQ(derived->engine, "gemini");
    EXPECT_EQ(derived->fallbacks, std::vector{backup("codex", codex_)});
    EXPECT_FALSE(derived->capacity_models);
    auto through_parent = registry_.effective_binding(worker);
    ASSERT_TRUE(through_parent);
    // The accounts come from the parent but the key is the worker's own, so what is derived can be
    // told apart from the parent's binding.
    EXPECT_EQ(through_parent->key(), worker);
    EXPECT_EQ(through_parent->engine, "gemini");
    EXPECT_EQ(registry_.effective_binding(orphan_worker), std::nullopt);
    EXPECT_EQ(registry_.effective_binding(nobody), std::nullopt);
    // Folders go by the parent, so a worker shares its parent's; an agent without a link owns its
    // folder itself.
    EXPECT_EQ(registry_.folder_owner(worker), follower);
    EXPECT_EQ(registry_.folder_owner(bound), bound);

    EXPECT_TRUE(registry_.binds("codex", codex_));
    // gemini_ stands in the workspace list and in no agent's own binding, so binds has to look in
    // both places.
    EXPECT_TRUE(registry_.binds("gemini", gemini_));
    EXPECT_FALSE(registry_.binds("codex", "default"));
}

// Starts from a saved registry that still uses defaults, converts it through commit, and checks
// memory and disk. An existing account becomes the successor here; the next test has none to
// choose.
TEST(Conversion, StartUpRewritesBindingsAndWorkspaceLists) {
    support::TempDir temp{"convert"};
    const auto data = temp.path();
    const auto file = data / "agents/profiles.json";
    Profiles registry;
    auto older = registry.add(data, "codex", "Default");
    auto newer = registry.add(data, "codex", "Newer");
    registry.by_engine["codex"][0].last_used = 10;
    registry.by_engine["codex"][1].last_used = 10;  // equal: the later one wins
    const auto successor = newer->id;
    auto gemini = registry.add(data, "gemini", "Default");
    // Once the default becomes the successor, both fallbacks name the main account. Since a
    // fallback must differ from the main account, they are dropped and the list ends empty.
    registry.agent_bindings.push_back(AgentBinding{0, "o", 1, 2, 3, "codex", "default",
                                                   {backup("codex", successor), backup("codex", "default")}, {}});
    // The first and third entries become the same account after conversion. The first place is
    // kept and the repeat removed, so three entries become two in the same order.
    registry.workspace_accounts.push_back(WorkspaceAccounts{
        "o", 1, 2, {backup("codex", "default"), backup("gemini", gemini->id), backup("codex", successor)}});
    ASSERT_TRUE(registry.save(file));

    auto loaded = Profiles::load(file);
    // The change is made on a copy that commit hands over, and it shows in loaded once the commit
    // succeeds. The inner bool tells whether there was anything to convert.
    auto retired = loaded.commit(file, [&](Profiles& copy) { return copy.retire_defaults(data); });
    ASSERT_TRUE(retired);
    EXPECT_TRUE(*retired);
    // Isolated accounts labelled "Default" are given the engine's name, so they cannot be taken
    // for the shared default. Both labels change in one step of the revision.
    EXPECT_EQ(loaded.by_engine["codex"][0].label, "Codex");
    EXPECT_EQ(loaded.by_engine["gemini"][0].label, "Gemini (Antigravity)");
    EXPECT_EQ(loaded.label_revision, 1u);
    // Every engine with a config-folder variable is converted: an unbound
    // default to nothing, Codex's bound one to its successor.
    std::map<std::string, std::string> converted;
    for (const auto& engine : engines::all_specs())
        if (engine.config_dir_env) converted[std::string{engine.wire}] = "";
    converted["codex"] = successor;
    EXPECT_EQ(loaded.default_conversions, converted);
    EXPECT_EQ(loaded.agent_bindings[0].profile, successor);
    EXPECT_TRUE(loaded.agent_bindings[0].fallbacks.empty());
    EXPECT_EQ(loaded.workspace_accounts[0].accounts,
              (std::vector{backup("codex", successor), backup("gemini", gemini->id)}));
    // No folder is made for an engine whose default nobody uses.
    EXPECT_EQ(fs::exists(data / "agents/profiles/claude-agent"), false);

    // A follower of that workspace still has its accounts.
    const BindingKey follower{0, "o", 1, 2, 9};
    loaded.followers = {follower};
    auto derived = loaded.effective_binding(follower);
    ASSERT_TRUE(derived);
    EXPECT_TRUE(loaded.validate_roster(*derived));
    EXPECT_TRUE(loaded.resolve_account(derived->engine, derived->profile));
    // The follower was added in memory after the commit. It has to go again, or the comparison
    // with the file would fail on it.
    loaded.followers.clear();
    EXPECT_EQ(Profiles::load(file), loaded);

    // Nothing left to do.
    EXPECT_EQ(loaded.commit(file, [&](Profiles& copy) { return copy.retire_defaults(data); }), false);
}

// The workspace list is the one user of the default and no isolated account exists, so the
// conversion has to make the successor itself and point the list at it.
TEST(Conversion, StartUpCreatesASuccessorWhenTheDefaultIsUsedAlone) {
    support::TempDir temp{"convert"};
    Profiles registry;
    registry.workspace_accounts.push_back(WorkspaceAccounts{"o", 1, 2, {backup("claude-agent", "default")}});
    auto retired = registry.retire_defaults(temp.path());
    ASSERT_TRUE(retired);
    const auto& made = registry.by_engine["claude-agent"];
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].label, "Claude Agent");
    EXPECT_EQ(registry.default_labels["claude-agent"], "Claude Agent");
    EXPECT_EQ(registry.workspace_accounts[0].accounts[0].profile, made[0].id);
    EXPECT_EQ(registry.default_conversions["codex"], "");

    // Codex was converted to nothing because it was unused. Asking for its successor afterwards is
    // refused, not answered with a new account.
    EXPECT_EQ(registry.isolate_default(temp.path(), "codex").error(),
              "The converted account was forgotten. Add or adopt an isolated account in AI capacity.");
    EXPECT_EQ(registry.isolate_default(temp.path(), "nope").error(), "unknown profile");
    // A label given to the default passes to its successor in place of the engine's name.
    registry.default_labels["grok"] = "Work";
    EXPECT_EQ(registry.isolate_default(temp.path(), "grok")->label, "Work");
}

}  // namespace
}  // namespace corvane::agents::profiles
