// Engine sign-in on a desktop, end to end through the entry: refusals,
// Claude's and Grok's terminal sign-in in a real pseudo-terminal, Codex's
// app-server, Gemini over the protocol (the scripted adapter), and the
// long-lived token setup into a real keyring on a private bus. After every
// ending the child's process group is gone.

#include <functional>

#include <gtest/gtest.h>

#include "agents/accounts/profiles/state.h"
#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/state.h"
#include "agents/runtime/readiness/refresh.h"
#include <boost/asio/awaitable.hpp>
#include "agents/signin/login/claude_token/claude_token_setup.h"
#include "agents/signin/login/login_fixture.h"
#include "agents/signin/login/login_remote/remote.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "framework/app.h"
#include "support/acp_peer.h"
#include "support/bus.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/keyring.h"
#include "support/tasks.h"
#include "sys/keychain.h"

namespace corvane::agents::testing {
namespace {

using commands::LoginRequest;

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[maybe_unused]] support::KeyringEnvironment& keyring_environment = support::add_keyring_environment(bus_environment);

Json failed(std::string_view reason) { return Json{{"state", "failed"}, {"reason", reason}}; }

class DesktopSignInTest : public SignInTest {};

TEST_F(DesktopSignInTest, RefusalsStartNothing) {
    const auto account = add_account("claude-agent", "work-1");
    struct Case {
        LoginRequest request;
        std::string refusal;
    };
    const Case cases[] = {
        {{.engine = "claude-agent", .mode = "Terminal"}, "unknown sign-in mode Terminal"},
        {{.engine = "claude-agent", .mode = " in-app "}, "unknown sign-in mode in-app"},
        {{.engine = "claude"}, "unknown engine claude"},
        {{.engine = "claude-agent"}, "signing in from the app is only supported on macOS and Windows"},
        {{.engine = "claude-agent", .mode = "  terminal "}, "signing in from the app is only supported on macOS and Windows"},
        {{.engine = "grok", .mode = "device_code"}, "device-code sign-in isn't available for Grok"},
        {{.engine = "codex", .mode = "token"}, "A long-lived token is only for Claude accounts."},
        {{.engine = "claude-agent", .mode = "token"},
         "Add a Claude account in My Corvane first, then connect it with a long-lived token."},
        {{.engine = "claude-agent", .profile = "nobody", .mode = "in_app"}, "unknown profile"},
        {{.engine = "claude-agent", .mode = "in_app", .email = "a@@b.c"},
         "Enter a valid Claude email, or leave it blank to choose in your browser."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        EXPECT_EQ(login(c.request).error(), c.refusal);
    }
    EXPECT_TRUE(login({.engine = "gemini", .mode = "cancel"}));
    for (auto engine : engines::all_engines) {
        EXPECT_FALSE(logins().login_is_live(engine));
        EXPECT_EQ(shown(engine), Json{});
    }
    EXPECT_TRUE(child_pids().empty());
    static_cast<void>(account);
}

TEST_F(DesktopSignInTest, ClaudesTerminalSignInGetsTheTrimmedEmailAndChecksTheAccountAfterwards) {
    // The tool exits well but the account still reads signed out.
    login_does("exit 0\n");
    ASSERT_TRUE(login({.engine = "claude-agent", .mode = "in_app", .email = " a@b.c "}));
    EXPECT_TRUE(shows(EngineId::claude, failed("sign-in didn't complete")));
    EXPECT_TRUE(ended(EngineId::claude));
    const auto ran = runs();
    EXPECT_NE(std::ranges::find(ran, "claude auth login --claudeai --email a@b.c"), ran.end());

    // This time it signs the account in.
    login_does(sign_claude_in() + "exit 0\n");
    ASSERT_TRUE(login({.engine = "claude-agent", .mode = "in_app"}));
    EXPECT_TRUE(support::wait_until([&] { return logged("agents: claude-agent signed in from the app"); }, 20s));
    EXPECT_TRUE(shows(EngineId::claude, Json{}));
    EXPECT_TRUE(ended(EngineId::claude));
    EXPECT_EQ(login({.engine = "claude-agent", .mode = "in_app"}).error(), "Claude Agent is already signed in");

    login_does("exit 3\n");
    ASSERT_TRUE(login({.engine = "claude-agent", .mode = "in_app", .reauthenticate = true}));
    EXPECT_TRUE(shows(EngineId::claude, failed("sign-in did not complete; try again")));
    EXPECT_TRUE(ended(EngineId::claude));
}

TEST_F(DesktopSignInTest, ACancelOrAReaderThatCannotBeHadLeavesNothingBehind) {
    login_does("exec sleep 300\n");
    ASSERT_TRUE(login({.engine = "grok", .mode = "in_app"}));
    EXPECT_EQ(shown(EngineId::grok), (Json{{"state", "waiting_browser"}}));
    EXPECT_EQ(login({.engine = "grok", .mode = "in_app"}).error(),
              "a sign-in for Grok is already in progress — finish it or cancel it");
    // Cancelled once the program has noted its group, so the test can see it gone.
    ASSERT_TRUE(support::wait_until([&] { return child_pids().size() == 1; }));
    ASSERT_TRUE(login({.engine = "grok", .mode = "cancel"}));
    EXPECT_EQ(shown(EngineId::grok), Json{});
    EXPECT_TRUE(ended(EngineId::grok));

    // The reader fails once the child has started and noted its group.
    app_->state<login::Seams>().terminal_reader = [this](int) -> std::expected<process::UniqueFd, std::string> {
        static_cast<void>(support::wait_until([&] { return child_pids().size() == 2; }));
        return std::unexpected(std::string{"no reader"});
    };
    EXPECT_EQ(login({.engine = "grok", .mode = "in_app"}).error(), "sign-in terminal read: no reader");
    EXPECT_EQ(shown(EngineId::grok), Json{});
    EXPECT_TRUE(ended(EngineId::grok));
    // Nothing reports later either.
    EXPECT_FALSE(support::wait_until([&] { return !shown(EngineId::grok).is_null(); }, 300ms));
}

TEST_F(DesktopSignInTest, CodexShowsItsDeviceCodeUntilTheAccountReadsSignedIn) {
    app_server_does({{"answer", {{"id", 2}, {"result", {{"verificationUrl", " https://auth.example/device "},
                                                        {"userCode", "ABCD-1234"}}}}},
                     {"complete", {{"success", true}}}});
    ASSERT_TRUE(login({.engine = "codex", .mode = "device_code"}));
    ASSERT_TRUE(shows(EngineId::codex, Json{{"state", "device_code"},
                                            {"verification_url", "https://auth.example/device"},
                                            {"user_code", "ABCD-1234"}}));
    EXPECT_EQ(login({.engine = "codex", .mode = "device_code"}).error(),
              "a sign-in for Codex is already in progress — finish it or cancel it");
    EXPECT_TRUE(opened().empty());

    // The app-server reports success; the attempt ends once the account reads so.
    std::filesystem::create_directories(home / ".codex");
    support::write_file(home / ".codex" / "auth.json", "{}");
    support::write_file(ctl / "complete", "");
    EXPECT_TRUE(support::wait_until([&] { return logged("agents: codex signed in from the app"); }, 20s));
    EXPECT_TRUE(shows(EngineId::codex, Json{}));
    EXPECT_TRUE(ended(EngineId::codex));
}

TEST_F(DesktopSignInTest, CodexInTheBrowserOpensItsLinkAndReportsTheServersRefusal) {
    app_server_does({{"answer", {{"id", 2}, {"error", nullptr}}}});
    ASSERT_TRUE(login({.engine = "codex", .mode = "in_app"}));
    EXPECT_TRUE(shows(EngineId::codex, failed("could not start sign-in")));
    EXPECT_TRUE(ended(EngineId::codex));

    app_server_does({{"answer", {{"id", 2}, {"result", {{"authUrl", " https://auth.example/start?x=1 "}}}}},
                     {"complete", {{"success", false}}}});
    ASSERT_TRUE(login({.engine = "codex", .mode = "in_app"}));
    ASSERT_TRUE(shows(EngineId::codex, Json{{"state", "waiting_browser"}}));
    EXPECT_EQ(opened(), std::vector<std::string>{"https://auth.example/start?x=1"});
    support::write_file(ctl / "complete", "");
    EXPECT_TRUE(shows(EngineId::codex, failed("sign-in didn't complete")));
    EXPECT_TRUE(ended(EngineId::codex));
}

TEST_F(DesktopSignInTest, EveryWatcherEndedAtItsDeadlineReadsAbandoned) {
    const auto account = add_account("claude-agent", "work-4");
    auto& limits = app_->state<login::Seams>().limits;
    limits.terminal_deadline = limits.token_deadline = limits.app_deadline = limits.remote_deadline = 500ms;
    const auto hangs = std::string{"exec sleep 300\n"};
    struct Case {
        std::string_view watcher;
        std::function<void()> arrange;
        LoginRequest request;
        bool remote;
    };
    const Case cases[] = {
        {"terminal", [&] { login_does(hangs); }, {.engine = "claude-agent", .mode = "in_app"}, false},
        {"token setup", [&] { setup_does(hangs); }, {.engine = "claude-agent", .profile = account.id, .mode = "token"},
         false},
        {"app-server",
         [&] {
             app_server_does({{"answer", {{"id", 2}, {"result", {{"verificationUrl", "https://auth.example/device"},
                                                                 {"userCode", "ABCD-1234"}}}}}});
         },
         {.engine = "codex", .mode = "device_code"}, false},
        {"remote", [&] { login_does(hangs); }, {.engine = "claude-agent", .mode = "in_app"}, true},
        {"remote token setup", [&] { setup_does(hangs); },
         {.engine = "claude-agent", .profile = account.id, .mode = "token"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.watcher);
        const auto engine = *engines::parse_engine(c.request.engine);
        c.arrange();
        ASSERT_TRUE(c.remote ? remote_login(c.request) : login(c.request));
        EXPECT_TRUE(shows(engine, failed("sign-in not finished in time")));
        EXPECT_EQ(login_remote::login_value(logins().login_state_of(engine), false).dump(),
                  R"({"state":"abandoned","verification_url":null,"user_code":null})");
        EXPECT_TRUE(ended(engine));
    }
}

TEST_F(DesktopSignInTest, ALongLivedTokenReachesTheKeyringAndNothingElse) {
    const auto account = add_account("claude-agent", "work-2");
    const std::string token = "sk-ant-oat01-" + std::string(50, 'K') + "_tail-9";
    const std::string first = token.substr(0, 40);
    const std::string second = token.substr(40);
    // The message split over reads, spaced by cursor-forward; the token
    // wrapped over two lines; the tool goes on running after it.
    setup_does("printf '\\033[32mLong-lived\\033[1Cauthenti'\nsleep 0.1\n"
               "printf 'cation token created\\r\\n\\r\\n  " + first + "\\r\\n" + second + "\\r\\n\\r\\nStore it.\\r\\n'\n"
               "exec sleep 300\n");
    ASSERT_TRUE(login({.engine = "claude-agent", .profile = account.id, .mode = "token"}));
    EXPECT_TRUE(support::wait_until(
        [&] { return logged("agents: claude-agent (work-2) connected with a long-lived token"); }, 20s));
    EXPECT_TRUE(shows(EngineId::claude, Json{}));
    EXPECT_TRUE(ended(EngineId::claude));

    auto item = sys::keychain::load({.service = "com.harbrook.redezidid", .user = "claude-token:work-2"});
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(**item, token);
    const auto saved = Json::parse(support::read_file(data() / "agents" / "profiles.json"));
    const auto& record = saved.at("by_engine").at("claude-agent").at(0).at("sign_in");
    EXPECT_EQ(record.at("kind"), "token");
    EXPECT_EQ(record.at("expires_at").get<std::uint64_t>(), record.at("created").get<std::uint64_t>() + 31'536'000);
    for (const auto& entry : std::filesystem::recursive_directory_iterator{data()}) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(support::read_file(entry.path()).find(token.substr(13)), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(data() / "agents" / "token-setup") &&
                 !std::filesystem::is_empty(data() / "agents" / "token-setup"));
    EXPECT_FALSE(logged(token.substr(13)));
    EXPECT_EQ(local_secrets::scrub(token), "[secret hidden]");

    // A setup that shows a token and then fails keeps nothing.
    setup_does("printf 'Your OAuth token\\r\\n\\r\\nsk-ant-oat01-" + std::string(40, 'X') + "\\r\\n\\r\\n'\nexit 1\n");
    ASSERT_TRUE(login({.engine = "claude-agent", .profile = account.id, .mode = "token"}));
    EXPECT_TRUE(shows(EngineId::claude, failed("Claude's token setup did not finish. Try again.")));
    EXPECT_TRUE(ended(EngineId::claude));
    item = sys::keychain::load({.service = "com.harbrook.redezidid", .user = "claude-token:work-2"});
    EXPECT_EQ(**item, token);
}

TEST_F(DesktopSignInTest, ARefusedTokenShowsInItsRowOnce) {
    const auto account = add_account("claude-agent", "work-3");
    app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& accounts) {
        static_cast<void>(accounts.set_sign_in("claude-agent", account.id,
                                               profiles::SignIn{.kind = profiles::SignInKind::token, .created = 1, .expires_at = {}, .witnessed_at = {}}));
    });
    claude_token::on_auth_required(*app_, EngineId::claude, account.id);
    claude_token::on_auth_required(*app_, EngineId::claude, account.id);
    EXPECT_TRUE(support::wait_until(
        [&] {
            for (const auto& row : app_->state<engines::EnginesState>().engines.copy())
                if (const auto* found = row.profile(account.id))
                    return found->fix == "Claude refused this account's long-lived token — renew it.";
            return false;
        },
        20s));
    EXPECT_EQ(logged_count("agents: claude-agent (work-3) long-lived token refused"), 1U);
    claude_token::delete_token(account.id);
}

TEST_F(DesktopSignInTest, TheDesktopSignsNoAccountOutOnOrder) {
    EXPECT_EQ(support::run_task(runtime(), login_remote::sign_out(*app_, "nonsense", "default")).error(),
              "sign-out from Corvane is only for a headless computer");
}

// ---- Gemini over the protocol

class GeminiSignInTest : public DesktopSignInTest {
protected:
    void agy(const support::AdapterScenario& scenario) {
        std::string exec = "exec";
        for (const auto& word : scenario.argv()) exec += " '" + word + "'";
        program("agy", "[ \"$1\" = --version ] && { echo '1.0.0'; exit 0; }\n"
                       "[ \"$1\" = acp ] && { " + note_pid() + exec + "; }\nexit 1\n");
    }
    // The sign-in's last step, its forced refresh, has ended: the probe it
    // started (the engine's second run after `runs_before`) is noted and
    // gone, and the refresh lock the probe ran under is free again.
    [[nodiscard]] bool refreshed_after(std::size_t runs_before) {
        if (!support::wait_until([&] { return child_pids().size() >= runs_before + 2; }, 20s) || !child_gone())
            return false;
        support::run_task(
            runtime(),
            [](engines::EnginesState& engine_state) -> boost::asio::awaitable<void> {
                auto held = co_await engine_state.engines_refresh.lock();
            }(app_->state<engines::EnginesState>()),
            20s);
        return true;
    }
    static Json scenario(Json authenticate) {
        return Json{{"initialize", {{"authMethods", Json::array({{{"id", "oauth-personal"}, {"name", "Google"}}})}}},
                    {"requests", {{"authenticate", std::move(authenticate)}}}};
    }
};

TEST_F(GeminiSignInTest, TheGoogleLinkOnStandardErrorIsOpenedOnce) {
    const std::string link = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=y";
    support::AdapterScenario adapter{scenario(
        {{"steps", Json::array({{{"stderr", "Open this in your browser: " + link}}, {{"wait", {{"ms", 800}}}}})},
         {"result", Json::object()}})};
    agy(adapter);
    // Rows read before, so the sign-in's entry starts no refresh of its own.
    static_cast<void>(support::run_task(runtime(), refresh_engines(*app_, gate::Pass{}), 30s));
    const auto runs = child_pids().size();
    ASSERT_TRUE(login({.engine = "gemini", .mode = "in_app"}));
    EXPECT_TRUE(support::wait_until([&] { return logins().login_state_of(EngineId::gemini) == std::nullopt &&
                                                 !logins().login_is_live(EngineId::gemini); }, 20s));
    EXPECT_EQ(opened(), std::vector<std::string>{link});
    EXPECT_TRUE(refreshed_after(runs));
}

TEST_F(GeminiSignInTest, AnAccountGoogleDidNotEnableGetsItsOwnSentence) {
    support::AdapterScenario adapter{scenario({{"error", {{"code", -32603}, {"message", "user is not eligible"}}}})};
    agy(adapter);
    ASSERT_TRUE(login({.engine = "gemini", .mode = "in_app"}));
    EXPECT_TRUE(shows(EngineId::gemini, failed("Google did not enable Antigravity for this account. Check your "
                                               "account's Antigravity access, then try again.")));
    EXPECT_TRUE(child_gone());
}

}  // namespace
}  // namespace corvane::agents::testing
