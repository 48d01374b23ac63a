// Long-lived tokens: the keychain store against a real Secret Service on a
// private bus, the file store in a temporary folder, what a child and a
// readiness row get, and reading a token off the setup run's screen.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "support/bus.h"
#include "support/core.h"
#include "support/keyring.h"
#include "sys/keychain.h"

namespace corvane::agents::claude_token {
namespace {

using engines::EngineId;
using engines::spec;

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

const std::string token = "sk-ant-oat01-" + std::string(40, 'A') + "-_z9";

profiles::Profile token_account(std::string id, std::optional<std::uint64_t> created = 1'000,
                                std::optional<std::uint64_t> expires = std::nullopt) {
    return profiles::Profile{.id = std::move(id),
                             .label = "Work",
                             .config_dir = "/nonexistent",
                             .sign_in = profiles::SignIn{.kind = profiles::SignInKind::token, .created = created, .expires_at = expires, .witnessed_at = {}}};
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(TokenRules, ShapesAndIds) {
    const std::string prefix = "sk-ant-oat01-";
    struct Case {
        std::string text;
        bool valid;
    };
    const Case tokens[] = {{prefix + std::string(20, 'a'), true},  {prefix + std::string(19, 'a'), false},
                           {prefix + std::string(499, 'a'), true}, {prefix + std::string(500, 'a'), false},
                           {"sk-ant-oat02-" + std::string(30, 'a'), false}, {prefix + "abc def" + std::string(20, 'a'), false},
                           {prefix + std::string(20, 'a') + "\n", false}};
    for (const auto& c : tokens) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(valid_token(c.text), c.valid);
    }
    for (const std::string& id : std::vector<std::string>{"default", ".x", std::string(65, 'a'), "a/b", "", "a.b"})
        EXPECT_FALSE(valid_account_id(id)) << id;
    EXPECT_TRUE(valid_account_id("0b6f4a0e-2c1d-4f3e-9a8b-7c6d5e4f3a2b"));
    EXPECT_TRUE(valid_account_id(std::string(64, '_')));
}

TEST(TokenStores, BadIdsAreRefusedByEveryOperation) {
    KeyringStore keyring;
    support::TempDir folder{"corvane-tokens"};
    FileStore files{folder / "claude-tokens"};
    for (Store* store : std::initializer_list<Store*>{&keyring, &files}) {
        for (const char* id : {".x", "default"}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(store->put(id, token).error(), "not an account id");
            EXPECT_EQ(store->get(id).error(), "not an account id");
            EXPECT_EQ(store->remove(id).error(), "not an account id");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "claude-tokens"));
}

TEST(TokenStores, TheKeychainKeepsItemsUnderTheProgramsServiceAndTakesTheirTextAsItIs) {
    KeyringStore store;
    ASSERT_TRUE(store.usable());
    ASSERT_TRUE(store.put("acct-1", token));
    auto read = store.get("acct-1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), token);
    auto item = sys::keychain::load({.service = "com.harbrook.redezidid", .user = "claude-token:acct-1"});
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, token);
    ASSERT_TRUE(store.remove("acct-1"));
    ASSERT_TRUE(store.remove("acct-1"));
    EXPECT_FALSE(*store.get("acct-1"));

    // A trailing line feed in the keychain makes it no token at all.
    ASSERT_TRUE(store.put("acct-2", token + "\n"));
    const auto account = token_account("acct-2");
    auto found = token_of(&account, store);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_EQ(ready(spec(EngineId::claude), &account, store).error(),
              (TokenError{engines::TokenProblem::missing,
                          "This account's long-lived token is missing on this computer — renew it."}));
    ASSERT_TRUE(store.remove("acct-2"));
}

TEST(TokenStores, TheFileStoreKeepsOnePrivateFilePerAccount) {
    support::TempDir home{"corvane-tokens"};
    const auto folder = home / "my-corvane" / "claude-tokens";
    FileStore store{folder};
    std::filesystem::create_directories(folder);
    support::write_file(folder / "acct-1.tmp", "left over");
    ASSERT_TRUE(store.put("acct-1", token));
    EXPECT_EQ(mode_of(folder), 0700U);
    EXPECT_EQ(mode_of(folder / "acct-1"), 0600U);
    EXPECT_FALSE(std::filesystem::exists(folder / "acct-1.tmp"));
    EXPECT_EQ(support::read_file(folder / "acct-1"), token);

    support::write_file(folder / "acct-1", token + "\n");
    auto read = store.get("acct-1");
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->view(), token);
    for (const auto& contents : {token.substr(0, 32), token + " x", "sk-ant-oat02-" + std::string(30, 'a')}) {
        support::write_file(folder / "acct-1", contents);
        EXPECT_FALSE(*store.get("acct-1")) << contents;
    }
    support::write_file(folder / "acct-1", "sk-ant-oat01-\xff\xfe" + std::string(30, 'a'));
    EXPECT_EQ(store.get("acct-1").error(), "not a token");
    EXPECT_FALSE(*store.get("missing"));
    EXPECT_TRUE(store.remove("acct-1"));
    EXPECT_TRUE(store.remove("acct-1"));

    EXPECT_EQ(headless_dir("/x/config", "/home/u"), std::filesystem::path{"/x/config/my-corvane/claude-tokens"});
    EXPECT_EQ(headless_dir("relative", "/home/u"), std::filesystem::path{"/home/u/.config/my-corvane/claude-tokens"});
    EXPECT_EQ(headless_dir(std::nullopt, "/home/u"), std::filesystem::path{"/home/u/.config/my-corvane/claude-tokens"});
    EXPECT_FALSE(headless_dir("", "rel"));
    EXPECT_FALSE(headless_dir(std::nullopt, std::nullopt));
}

TEST(TokenUse, AChildGetsOneTokenVariableLastAndNothingElseKnowsTheToken) {
    support::TempDir home{"corvane-tokens"};
    FileStore store{home / "tokens"};
    const auto account = token_account("acct-3");
    EnvList env{{"PATH", "/bin"}, {"Claude_Code_OAuth_Token", "inherited"}, {"HOME", "/h"}};
    EXPECT_EQ(attach_with(env, spec(EngineId::claude), &account, store).error(),
              (TokenError{engines::TokenProblem::missing,
                          "This account's long-lived token is missing on this computer — renew it."}));
    EXPECT_EQ(env, (EnvList{{"PATH", "/bin"}, {"HOME", "/h"}}));

    ASSERT_TRUE(store.put("acct-3", token));
    env.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", "older");
    EXPECT_EQ(attach_with(env, spec(EngineId::claude), &account, store), true);
    EXPECT_EQ(env, (EnvList{{"PATH", "/bin"}, {"HOME", "/h"}, {"CLAUDE_CODE_OAUTH_TOKEN", token}}));
    // The token read is hidden from every session's output from now on.
    EXPECT_EQ(local_secrets::scrub("got " + token), "got [secret hidden]");
    // Cached: the store is not read again.
    std::filesystem::remove_all(home / "tokens");
    EXPECT_TRUE(ready(spec(EngineId::claude), &account, store));
    delete_token("acct-3", store);
    EXPECT_FALSE(ready(spec(EngineId::claude), &account, store));

    // Another engine or a browser account only loses an inherited token.
    profiles::Profile browser = account;
    browser.sign_in->kind = profiles::SignInKind::browser;
    EnvList other{{"CLAUDE_CODE_OAUTH_TOKEN", "x"}};
    EXPECT_EQ(attach_with(other, spec(EngineId::claude), &browser, store), false);
    EXPECT_EQ(attach_with(other, spec(EngineId::codex), &account, store), false);
    EXPECT_TRUE(other.empty());
}

TEST(TokenUse, RefreshExpiryOfTheCredentialsFile) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> expiry;
    };
    const Case cases[] = {
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":1700000000000}})", 1'700'000'000},
        {R"( {"claudeAiOauth":{"refreshTokenExpiresAt":100000000000,"x":1},"y":2} )", 100'000'000'000},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":100000000001}})", 100'000'000},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":1700000000.9}})", 1'700'000'000},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":0}})", 0},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":-5}})", std::nullopt},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":0.0}})", std::nullopt},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":null}})", std::nullopt},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":"5"}})", std::nullopt},
        {R"({"other":{}})", std::nullopt},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":1,"refreshTokenExpiresAt":2}})", std::nullopt},
        {R"({"claudeAiOauth":{"refreshTokenExpiresAt":1}} x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_refresh_expiry(c.text), c.expiry);
    }
}

TEST(TokenUse, TheRowShowsTheTermAndAnEndedOrRefusedToken) {
    const auto signed_in = [] {
        engines::ProfileReadiness row;
        row.signed_in = engines::SignedIn{.state = engines::SignedIn::State::yes, .method = "claude.ai"};
        row.ready = true;
        return row;
    };
    const shellenv::ShellEnv env{.path = {}, .home = "/nonexistent"};
    const std::uint64_t created = 1'000'000;
    const auto account = token_account("acct-4", created);

    auto row = signed_in();
    apply(row, spec(EngineId::claude), env, &account, static_cast<std::int64_t>(created + 28'943'999));
    EXPECT_EQ(row.sign_in_term->dump(), R"({"kind":"token","expires_at":32536000,"estimated":false,"warn":false})");
    EXPECT_TRUE(row.ready);
    row = signed_in();
    apply(row, spec(EngineId::claude), env, &account, static_cast<std::int64_t>(created + 28'944'000));
    EXPECT_EQ(row.sign_in_term->at("warn"), true);
    row = signed_in();
    apply(row, spec(EngineId::claude), env, &account, static_cast<std::int64_t>(created + token_term));
    EXPECT_EQ(row.signed_in, (engines::SignedIn{.state = engines::SignedIn::State::no, .method = std::nullopt}));
    EXPECT_FALSE(row.ready);
    EXPECT_EQ(row.fix, "This account's long-lived token has ended — renew it.");

    const auto undated = token_account("acct-5", std::nullopt);
    ASSERT_TRUE(mark_refused("acct-5"));
    EXPECT_FALSE(mark_refused("acct-5"));
    row = signed_in();
    apply(row, spec(EngineId::claude), env, &undated, 5);
    EXPECT_FALSE(row.sign_in_term);
    EXPECT_EQ(row.fix, "Claude refused this account's long-lived token — renew it.");
    clear_refused("acct-5");

    // A browser account's term comes from its credentials file.
    support::TempDir folder{"corvane-claude"};
    const profiles::Profile browser{.id = "acct-6", .label = "B", .config_dir = folder.path(), .sign_in = std::nullopt};
    support::write_file(folder / ".credentials.json", R"({"claudeAiOauth":{"refreshTokenExpiresAt":1700000000000}})");
    row = signed_in();
    apply(row, spec(EngineId::claude), env, &browser, 1'699'600'000);
    EXPECT_EQ(row.sign_in_term->dump(), R"({"kind":"browser","expires_at":1700000000,"estimated":false,"warn":true})");
    row.signed_in.state = engines::SignedIn::State::no;
    apply(row, spec(EngineId::claude), env, &browser, 1'699'600'000);
    EXPECT_FALSE(row.sign_in_term);
    row = signed_in();
    apply(row, spec(EngineId::codex), env, &browser, 1'699'600'000);
    EXPECT_FALSE(row.sign_in_term);
}

// ---- keeping a new token

class KeepTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(home / "agents");
        ASSERT_TRUE(registry.add_at_limit(home.path(), "claude-agent", "Work", "acct-7", 5, profiles::Profiles::Limit::skip));
    }
    std::string record() {
        const auto saved = nlohmann::ordered_json::parse(support::read_file(file));
        return saved.at("by_engine").at("claude-agent").at(0).at("sign_in").dump();
    }

    support::TempDir home{"corvane-keep"};
    std::filesystem::path file = home / "agents" / "profiles.json";
    FileStore store{home / "tokens"};
    profiles::Profiles registry;
};

TEST_F(KeepTest, ANewTokenIsStoredAndRecordedForAYear) {
    ASSERT_TRUE(keep_new_in(store, registry, file, "acct-7", Token{std::string_view{token}}, 1'700'000'000));
    EXPECT_EQ(support::read_file(home / "tokens" / "acct-7"), token);
    EXPECT_EQ(record(), R"({"kind":"token","created":1700000000,"expires_at":1731536000})");
    EXPECT_EQ(support::read_file(file).find(token), std::string::npos);

    // Back to the browser: the token goes, the record says so.
    EXPECT_EQ(to_browser_in(registry, store, file, "acct-7", 1'700'000'100), true);
    EXPECT_FALSE(std::filesystem::exists(home / "tokens" / "acct-7"));
    EXPECT_EQ(record(), R"({"kind":"browser","witnessed_at":1700000100})");
    EXPECT_EQ(to_browser_in(registry, store, file, "acct-7", 1'700'000'200), false);
}

TEST_F(KeepTest, AFailedRecordLeavesTheStoreAsItWas) {
    const std::string older = "sk-ant-oat01-" + std::string(30, 'o');
    ASSERT_TRUE(store.put("acct-7", older));
    // The registry's file cannot be replaced: a folder holds its name.
    std::filesystem::create_directories(home / "blocked" / "profiles.json" / "x");
    EXPECT_EQ(keep_new_in(store, registry, home / "blocked" / "profiles.json", "acct-7", Token{std::string_view{token}},
                          1'700'000'000)
                  .error(),
              "My Corvane could not save the token. Try again.");
    EXPECT_EQ(support::read_file(home / "tokens" / "acct-7"), older);
    EXPECT_FALSE(registry.get("claude-agent", "acct-7")->sign_in);

    EXPECT_EQ(keep_new_in(store, registry, file, "gone", Token{std::string_view{token}}, 1'700'000'000).error(),
              "This account was forgotten before its token was saved.");
    EXPECT_FALSE(std::filesystem::exists(home / "tokens" / "gone"));
}

// ---- the setup run's screen

TEST(TokenCapture, TheTokenIsFoundHoweverTheTerminalCutsIt) {
    const std::string head = "sk-ant-oat01-" + std::string(30, 'Q');
    const std::string rest = std::string(25, 'r') + "_9";
    Capture capture;
    // The marker split across reads, its words spaced by cursor-forward.
    for (const auto& chunk : {std::string{"\x1b[2J\x1b[1;1H\x1b[32m\xe2\x9c\x93 Long-li"},
                                    std::string{"ved\x1b[1Cauthentication\x1b[1Ctoken\x1b[1Ccrea"},
                                    std::string{"ted successfully!\r\n\r\nYour OAuth token (valid for 1 year):\r\n\r\n  "},
                                    "\x1b[1m" + head, "\x1b[0m\r\n" + rest + "\r\n\r\nStore this token securely."}) {
        auto got = capture.feed(chunk);
        if (chunk.starts_with("\x1b[0m")) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->view(), head + rest);
        } else {
            EXPECT_FALSE(got);
        }
    }
    EXPECT_TRUE(capture.done());

    struct Case {
        std::string text;
        bool final;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {" " + head + rest + " and more", false, head + rest},
        {" " + head + "\r\n\r\n" + rest, false, head},
        {" " + head + "\nStore it securely\n", false, head},
        {" " + head + "\nStore it securely", false, std::nullopt},
        {" " + head, false, std::nullopt},
        {" " + head, true, head},
        {" " + head + "\n  " + rest, false, std::nullopt},
        {" " + head + "\n  " + rest, true, head + rest},
        {" sk-ant-oat01-short\n", false, std::nullopt},
        {" " + head + std::string(480, 'x') + " ", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto found = find_token(c.text, c.final);
        ASSERT_EQ(found.has_value(), c.token.has_value());
        if (found) {
            EXPECT_EQ(found->view(), *c.token);
        }
    }
    EXPECT_EQ(screen_text("a\x1b[3Cb\x1b[10Gc\x1b[1md\x1b]8;;https://x\x07" "e"), "a b cde");

    Capture quiet;
    EXPECT_FALSE(quiet.feed("Your OAuth token:\n" + std::string(4100, '-')));
    EXPECT_TRUE(quiet.done());
    EXPECT_FALSE(quiet.feed(head + rest + "\n\n"));
}

}  // namespace
}  // namespace corvane::agents::claude_token
