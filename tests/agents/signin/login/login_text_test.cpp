// The sign-ins' readers and words: mode words, e-mails, the engine's
// terminal output (escapes, wrapped addresses, refusals), Google's link,
// the remote state and the sign-out's reason and environment.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/signin/login/login.h"
#include "agents/signin/login/login_acp/acp.h"
#include "agents/signin/login/login_app/app.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/login_remote/remote.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "support/core.h"

namespace corvane::agents {
namespace {

using engines::EngineId;
using login::LoginMode;
using login::LoginState;

TEST(SignInWords, ModesEmailsAndQuotes) {
    EXPECT_EQ(login::parse_mode(std::nullopt), LoginMode::terminal);
    EXPECT_EQ(login::parse_mode(""), LoginMode::terminal);
    EXPECT_EQ(login::parse_mode(" terminal\t"), LoginMode::terminal);
    EXPECT_EQ(login::parse_mode(" in_app "), LoginMode::in_app);
    EXPECT_EQ(login::parse_mode("token"), LoginMode::token);
    EXPECT_EQ(login::parse_mode("In_App").error(), "unknown sign-in mode In_App");

    const auto refused = std::string{"Enter a valid Claude email, or leave it blank to choose in your browser."};
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string_view> known;
        std::expected<std::optional<std::string>, std::string> settled;
    };
    const Case cases[] = {
        {" a@b.c ", std::nullopt, std::optional<std::string>{"a@b.c"}},
        {"   ", "k@n.o", std::optional<std::string>{}},
        {std::nullopt, "k@n.o", std::optional<std::string>{"k@n.o"}},
        {"@b.c", std::nullopt, std::unexpected(refused)},
        {"a@", std::nullopt, std::unexpected(refused)},
        {"a@b@c", std::nullopt, std::unexpected(refused)},
        {"a b@c", std::nullopt, std::unexpected(refused)},
        {"a\tb@c", std::nullopt, std::unexpected(refused)},
        {"a\xC2\xA0"
         "b@c",
         std::nullopt, std::unexpected(refused)},
        {std::string(250, 'a') + "@b.cd", std::nullopt, std::unexpected(refused)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given.value_or("(none)"));
        EXPECT_EQ(login::claude_login_email(c.given, c.known), c.settled);
    }
    EXPECT_EQ(login::claude_pty_argv({"/c", {"--x"}}, "  a@b.c ").args,
              (std::vector<std::string>{"--x", "auth", "login", "--claudeai", "--email", "a@b.c"}));
    EXPECT_EQ(login::claude_pty_argv({"/c", {}}, " ").args, (std::vector<std::string>{"auth", "login", "--claudeai"}));
    EXPECT_EQ(login::powershell_quote("it's"), "'it''s'");
    EXPECT_EQ(login::powershell_quote(""), "''");
    EXPECT_EQ(login::powershell_quote("a\xE2\x80\x99z"), "'a\xE2\x80\x99\xE2\x80\x99z'");
}

TEST(SignInTerminal, EscapesAddressesAndRefusals) {
    EXPECT_EQ(login_remote::strip_ansi("a\x1b[1;32mb\x1b]0;title\x07" "c\x1b]8;;x\x1b\\d\x1b(Be\x1bZf\x1b"), "abcdef");
    EXPECT_EQ(login_remote::strip_ansi("keep\r\n\x1b[12;3"), "keep\r\n");

    struct Case {
        std::string text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        // A terminal hyperlink off the vendor's domains is skipped for a plain one on them.
        {"\x1b]8;;https://evil.example/a\x07link\x1b]8;;\x07 or https://claude.ai/oauth?x=1 ok",
         "https://claude.ai/oauth?x=1"},
        {"\x1b]8;;https://console.anthropic.com/o?c=1\x1b\\here\x1b]8;;\x1b\\", "https://console.anthropic.com/o?c=1"},
        {"https://claude.com/a\r\nbc\r\nd Paste code here", "https://claude.com/abcd"},
        {"https://evil.example/?next=claude.ai/x", std::nullopt},
        {"https://notclaude.ai/x", std::nullopt},
        {"https://", std::nullopt},
        {"http://claude.ai/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(login_remote::capture_link(c.text), c.link);
    }
    EXPECT_FALSE(login_remote::link_ok("https://evil.example/?next=https://claude.ai/x"));
    EXPECT_TRUE(login_remote::link_ok("https://sub.claude.ai/x"));
    EXPECT_FALSE(login_remote::link_ok("https://claude.ai:443/x"));
    EXPECT_FALSE(login_remote::link_ok("https://Claude.ai/x"));
    EXPECT_TRUE(login_remote::code_refused("\x1b[31mInvalid code\x1b[0m"));
    EXPECT_TRUE(login_remote::code_refused("OAuth error: bad"));
    EXPECT_FALSE(login_remote::code_refused("Invalid\x1b[1Ccode"));
}

TEST(SignInTerminal, GooglesLink) {
    const std::string auth = "https://accounts.google.com/o/oauth2/v2/auth?client_id=1&scope=a%20b";
    EXPECT_EQ(login_acp::google_auth_url("Go to " + auth + " now"), auth);
    EXPECT_EQ(login_acp::google_auth_url("https://accounts.google.com/o/oauth2/auth?x"),
              "https://accounts.google.com/o/oauth2/auth?x");
    // The first such word decides, even when a later one would do.
    EXPECT_FALSE(login_acp::google_auth_url("https://accounts.google.com/other " + auth));
    EXPECT_FALSE(login_acp::google_auth_url("https://accounts.google.com:8443/o/oauth2/auth"));
    EXPECT_FALSE(login_acp::google_auth_url("https://user@accounts.google.com/o/oauth2/auth"));
    EXPECT_FALSE(login_acp::google_auth_url("no link here"));
}

TEST(SignInRemote, TheRemoteValueAndTheSignOut) {
    struct Case {
        std::optional<LoginState> state;
        bool signed_in;
        std::string value;
    };
    const Case cases[] = {
        {std::nullopt, true, R"({"state":"signed_in","verification_url":null,"user_code":null})"},
        {std::nullopt, false, R"({"state":"idle","verification_url":null,"user_code":null})"},
        {LoginState::waiting_browser(), false, R"({"state":"starting","verification_url":null,"user_code":null})"},
        {LoginState::device_code("https://v", "C-1"), false, R"({"state":"device_code","verification_url":"https://v","user_code":"C-1"})"},
        {LoginState::needs_code("https://n"), true, R"({"state":"needs_code","verification_url":"https://n","user_code":null})"},
        {LoginState::code_sent(), false, R"({"state":"code_sent","verification_url":null,"user_code":null})"},
        {LoginState::not_finished_in_time(), false, R"({"state":"abandoned","verification_url":null,"user_code":null})"},
        // Only the deadline's end is abandoned; other words are a failure.
        {LoginState::failed("sign-in not finished in time "), false, R"({"state":"failed","verification_url":null,"user_code":null})"},
        {LoginState::failed("Enable device code authorization in your security settings"), false,
         R"({"state":"failed","verification_url":null,"user_code":null,"error":"device_code_disabled"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(login_remote::login_value(c.state, c.signed_in).dump(), c.value);
    }
    EXPECT_TRUE(login_app::device_code_disabled("DEVICE CODE login is NOT ENABLED"));
    EXPECT_FALSE(login_app::device_code_disabled("device code expired"));
    EXPECT_EQ(login::to_json(LoginState::failed("x")).dump(), R"({"state":"failed","reason":"x"})");
    EXPECT_EQ(login::to_json(LoginState::not_finished_in_time()).dump(),
              R"({"state":"failed","reason":"sign-in not finished in time"})");

    EXPECT_EQ(login_remote::engine_reason("WARNING: a\nthe message\n\n", "out"), "the message");
    EXPECT_EQ(login_remote::engine_reason("", ""), "sign-out did not complete");
    EXPECT_EQ(login_remote::engine_reason(std::string(300, 'm'), ""), std::string(200, 'm'));
    // The reason is scrubbed before it is cut: a cut through a token keeps
    // none of it.
    const std::string token = "sk-ant-oat01-" + std::string(95, 'R');
    local_secrets::hide(token);
    EXPECT_EQ(login_remote::engine_reason(std::string(163, 'm') + " " + token, ""), std::string(163, 'm') + " [secret hidden]");
    EXPECT_EQ(login_remote::engine_reason("WARNING: only\r\n", "\x1b[1mfrom stdout\x1b[0m\r\n"), "from stdout");
    EXPECT_EQ(login_remote::sign_out_argv(EngineId::claude, {"/c", {"-x"}})->args,
              (std::vector<std::string>{"-x", "auth", "logout"}));
    EXPECT_EQ(login_remote::sign_out_argv(EngineId::codex, {"/c", {}})->args, (std::vector<std::string>{"logout"}));
    EXPECT_FALSE(login_remote::sign_out_argv(EngineId::gemini, {"/c", {}}));
    EXPECT_EQ(login_remote::sign_out_result(std::nullopt, engines::SignedIn::State::no),
              (std::expected<void, std::string>{}));
    EXPECT_EQ(login_remote::sign_out_result(std::nullopt, engines::SignedIn::State::yes).error(),
              "the account still reads signed in");
    EXPECT_EQ(login_remote::sign_out_result(std::nullopt, std::nullopt).error(),
              "could not confirm the account is signed out");
    EXPECT_EQ(login_remote::sign_out_result("boom", engines::SignedIn::State::no).error(), "boom");

    const shellenv::ShellEnv env{
        .path = {"/bin"}, .home = "/h", .accounts = {{"CLAUDE_CONFIG_DIR", "/y"}, {"CODEX_HOME", "/x"}}};
    const profiles::Profile account{.id = "a", .label = "A", .config_dir = "/acct", .sign_in = std::nullopt};
    const auto codex = login_remote::sign_out_env(env, EngineId::codex, &account);
    const auto has = [](const auto& pairs, std::string_view name) {
        return std::ranges::any_of(pairs, [&](const auto& pair) { return pair.first == name; });
    };
    EXPECT_TRUE(has(codex, "CODEX_HOME"));
    EXPECT_FALSE(has(codex, "CLAUDE_CONFIG_DIR"));
    const auto grok = login_remote::sign_out_env(env, EngineId::grok, nullptr);
    EXPECT_FALSE(has(grok, "CODEX_HOME") || has(grok, "CLAUDE_CONFIG_DIR"));
}

TEST(SignInWatchTest, ChangesOfTheCredentialFiles) {
    support::TempDir folder{"corvane-watch"};
    auto watch = login::SignInWatch::of({folder / "auth.json", folder / "other"});
    watch.look();
    EXPECT_FALSE(watch.changed);
    support::write_file(folder / "auth.json", "{}");
    watch.look();
    EXPECT_TRUE(watch.changed);
    watch.changed = false;
    watch.look();
    EXPECT_FALSE(watch.changed);
    support::write_file(folder / "auth.json", "{\"a\":1}");
    watch.look();
    EXPECT_TRUE(watch.changed);
    std::filesystem::remove(folder / "auth.json");
    watch.rebase();
    EXPECT_FALSE(watch.changed);
    watch.look();
    EXPECT_FALSE(watch.changed);
}

}  // namespace
}  // namespace corvane::agents
