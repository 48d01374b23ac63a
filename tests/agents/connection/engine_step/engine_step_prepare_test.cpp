// Launch preparation of an engine step: the refusal words in their order,
// and the launch's environment with and without a long-lived token.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/connection/engine_step/prepare.h"
#include "agents/engines/descriptors/descriptors.h"
#include "support/core.h"

namespace corvane::agents::engine_step {
namespace {

namespace fs = std::filesystem;

// Checks how a step's order becomes a launch or a one-word refusal. The fixture describes a
// machine where the shared account can launch: a matching adapter, Node.js and three account rows.
// Each test copies those facts, changes what it needs and passes them to prepare_from with a shell
// environment and this token store. The store hands out a token for whatever account is asked, so
// a launch without one shows that preparation chose not to use it.
class Tokens final : public claude_token::Store {
public:
    std::expected<void, std::string> put(std::string_view, std::string_view) override { return {}; }
    std::expected<std::optional<claude_token::Token>, std::string> get(std::string_view) override {
        return claude_token::Token{std::string_view{"tok-123"}};
    }
    std::expected<void, std::string> remove(std::string_view) override { return {}; }
    std::expected<void, std::string> usable() override { return {}; }
};

// Looks for the variable by name alone, so even an empty value would count as a token.
bool has_token(const Launch& launch) {
    return std::ranges::any_of(launch.env, [](const auto& pair) { return pair.first == "CLAUDE_CODE_OAUTH_TOKEN"; });
}

class Prepare : public ::testing::Test {
protected:
    // The version is taken from the engine's descriptor and used both in the installed state and
    // in the adapter's path, so the starting facts pass the version check whatever is pinned.
    Prepare() {
        engines::EngineReadiness row;
        row.id = engines::EngineId::claude;
        const auto version = std::string{*engines::spec(engines::EngineId::claude).install_version};
        row.adapter.state = engines::AdapterState::Installed{version, root_ / "adapters/claude" / version / "index.js"};
        row.node = engines::NodeInfo{"/usr/bin/node", "v22.1.0", 22};
        for (const auto* id : {"default", "work", "signed-out"}) {
            engines::ProfileReadiness account;
            account.id = id;
            // "default" and "work" have an unknown sign-in state, not a confirmed one. Both can
            // still launch, so only a definite "no" is a reason to refuse.
            account.signed_in.state =
                std::string_view{id} == "signed-out" ? engines::SignedIn::State::no : engines::SignedIn::State::unknown;
            row.profiles.push_back(account);
        }
        facts_.row = row;
        facts_.adapters = root_ / "adapters";
        env_.home = (root_ / "home").string();
        env_.path = {"/usr/bin", "/bin"};
    }

    Order order(std::string profile) {
        return Order{.step = std::string(32, 'a'), .engine = "claude-agent", .profile = std::move(profile),
                     .model = "default", .system = "s", .prompt = "p"};
    }
    // The folder is the same whatever the id, and is not created here, so a test can see whether
    // preparation makes it.
    profiles::Profile account(std::string id, bool by_token) {
        profiles::Profile made{.id = std::move(id), .label = "Work", .config_dir = root_ / "accounts" / "work"};
        if (by_token) {
            made.sign_in.emplace();
            made.sign_in->kind = profiles::SignInKind::token;
        }
        return made;
    }

    // Folds both outcomes into one string: the error word for a refusal, or "launch", which lets
    // the table hold them in one column.
    std::string word(const Order& asked, Facts facts) {
        auto launch = prepare_from(asked, facts, env_, tokens_);
        return launch ? "launch" : launch.error();
    }

    support::TempDir root_;
    Facts facts_;
    shellenv::ShellEnv env_;
    Tokens tokens_;
};

TEST_F(Prepare, RefusesInOrder) {
    struct Case {
        const char* what;
        std::string profile;
        std::function<void(Facts&)> change;
        std::string word;
    };
    // The returned function keeps its own copy of the version. It needs facts with a row whose
    // adapter is installed, because std::get throws on another state.
    const auto version = [](std::string v) {
        return [v](Facts& facts) { std::get<engines::AdapterState::Installed>(facts.row->adapter.state).version = v; };
    };
    // The shared account launches without a registry entry, but "work" needs one: without it the
    // answer is signed_out, and with it the same order launches. The reverse also refuses, as
    // "other" is in the registry but has no readiness row. Problems with the adapter or Node.js
    // give unsupported instead.
    const Case cases[] = {
        {"the shared account", "default", [](Facts&) {}, "launch"},
        {"no engine row yet", "default", [](Facts& f) { f.row.reset(); }, "unsupported"},
        {"another adapter version", "default", version("0.76.0"), "unsupported"},
        {"adapter missing", "default", [](Facts& f) { f.row->adapter.state = engines::AdapterState::Missing{}; },
         "unsupported"},
        {"an account the registry does not know", "work", [](Facts&) {}, "signed_out"},
        {"signed out", "signed-out", [&](Facts& f) { f.account = account("signed-out", false); }, "signed_out"},
        {"no account row", "other", [&](Facts& f) { f.account = account("other", false); }, "signed_out"},
        {"no Node.js", "default", [](Facts& f) { f.row->node.reset(); }, "unsupported"},
        {"an isolated account", "work", [&](Facts& f) { f.account = account("work", false); }, "launch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each row keeps one row's change, such as a removed adapter, from
        // reaching the next.
        Facts facts = facts_;
        c.change(facts);
        EXPECT_EQ(word(order(c.profile), facts), c.word);
    }
}

// Which accounts sign in by token is the accounts registry's stand-in (none
// yet); the launch carries no token of its own for the others.
TEST_F(Prepare, AnIsolatedAccountsLaunch) {
    // The registry entry has to be added by hand, since the fixture's facts hold just the
    // readiness rows.
    Facts facts = facts_;
    facts.account = account("work", false);
    auto launch = prepare_from(order("work"), facts, env_, tokens_);
    ASSERT_TRUE(launch);
    EXPECT_FALSE(has_token(*launch));
    // Nothing in the fixture created this folder, so it must come from prepare_from.
    EXPECT_TRUE(fs::is_directory(root_ / "accounts" / "work")) << "the isolated account's folder is made";
    EXPECT_EQ(launch->claude_dir, root_ / "accounts" / "work");
    // The program is the Node.js found in the readiness row, not the adapter's script.
    EXPECT_EQ(launch->program, "/usr/bin/node");
}

}  // namespace
}  // namespace corvane::agents::engine_step
