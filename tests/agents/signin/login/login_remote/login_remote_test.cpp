// The sign-in a headless computer runs for the platform: the engine's
// sign-in address read off a real terminal, the pasted code typed into it,
// the time limits, the token kept in a private file, the remote state and
// the sign-out on order.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/orders/frame/frame.h"
#include "agents/provisioning/shellenv/shellenv.h"
#include "agents/runtime/readiness/engine_rows.h"
#include "agents/signin/login/login_fixture.h"
#include "agents/signin/login/login_remote/remote.h"
#include "agents/signin/local_secrets/local_secrets.h"
#include "auth/state.h"
#include "framework/app.h"
#include "headless/managed/managed.h"
#include "machine/reply.h"
#include "machine/state.h"
#include "support/display.h"
#include "support/display_environment.h"
#include "support/scoped_env.h"
#include "support/tasks.h"

namespace corvane::agents::testing {
namespace {

using commands::LoginRequest;

// The address the engine prints, wrapped by the terminal, and its prompt,
// as printf text inside single quotes.
constexpr std::string_view printed =
    "Browser did not open? Use the url below to sign in:\\r\\n\\r\\n"
    "https://claude.ai/oauth/authorize?code=true&client_id=9d1c&resp\\r\\n"
    "onse_type=code&redirect_uri=https%%3A%%2F%%2Fconsole.anthropic.com%%2Foa\\r\\n"
    "uth%%2Fcode%%2Fcallback&state=xyz\\r\\n\\r\\nPaste code here if prompted > ";
constexpr std::string_view address =
    "https://claude.ai/oauth/authorize?code=true&client_id=9d1c&response_type=code&redirect_uri=https%3A%2F%2F"
    "console.anthropic.com%2Foauth%2Fcode%2Fcallback&state=xyz";

class RemoteSignInTest : public SignInTest {
protected:
    explicit RemoteSignInTest(bool headless) : SignInTest(headless) {}

    std::expected<void, std::string_view> send(std::string_view code, std::string_view account = "default") {
        return login_remote::send_code(*app_, "claude-agent", account, code);
    }
    // As the order runner starts it: the account noted first.
    std::expected<void, std::string> order(LoginRequest request) {
        static_cast<void>(login_remote::note_account(*engines::parse_engine(request.engine),
                                                     request.profile.value_or("default")));
        return remote_login(std::move(request));
    }
    Json remote_value(EngineId engine) { return login_remote::login_value(logins().login_state_of(engine), false); }
};

class HeadlessSignInTest : public RemoteSignInTest {
protected:
    HeadlessSignInTest() : RemoteSignInTest(true) {}
};

// A desktop, which the platform drives only while a workspace manages it.
class ManagedDesktopSignInTest : public RemoteSignInTest {
protected:
    ManagedDesktopSignInTest() : RemoteSignInTest(false) {}

    void SetUp() override {
        RemoteSignInTest::SetUp();
        app_->manage<headless::managed::ManagedGroups>();
    }
    // A good heartbeat reply with `data`, handed out as the loop does.
    void beat(const Json& data) {
        auto& machine = app_->state<machine::MachineState>();
        std::string last_error;
        support::run_task(runtime(), machine::dispatch(*app_, machine.generation.load(), last_error,
                                                       machine::parse_beat(data, machine.owners()), auth::AuthContext{}));
    }
};

TEST_F(HeadlessSignInTest, TheAddressIsShownAndTheCodeTypedOnceIntoTheTerminal) {
    login_does("printf '" + std::string{printed} + "'\nread code\n"
               "[ \"$code\" = 'good-code' ] || exit 4\n" + sign_claude_in() + "exit 0\n");
    ASSERT_TRUE(order({.engine = "claude-agent", .mode = "in_app"}));
    ASSERT_TRUE(shows(EngineId::claude, Json{{"state", "needs_code"}, {"verification_url", address}}));
    EXPECT_EQ(remote_value(EngineId::claude).dump(),
              R"({"state":"needs_code","verification_url":")" + std::string{address} + R"(","user_code":null})");
    EXPECT_EQ(send(std::string(129, 'c')).error(), "bad_args");
    EXPECT_EQ(send("a\tb").error(), "bad_args");
    EXPECT_EQ(send("good-code", "another").error(), "no_sign_in_waiting");
    ASSERT_TRUE(send("  good-code "));
    EXPECT_EQ(send("good-code").error(), "no_sign_in_waiting");
    EXPECT_TRUE(support::wait_until([&] { return logged("agents: claude-agent signed in from Corvane"); }, 20s));
    EXPECT_TRUE(shows(EngineId::claude, Json{}));
    EXPECT_TRUE(ended(EngineId::claude));
    EXPECT_FALSE(logged("good-code"));
    // The note stays: the platform reads the account signed in.
    EXPECT_EQ(login_remote::login_for(*app_, "claude-agent", "default", true)->dump(),
              R"({"state":"signed_in","verification_url":null,"user_code":null})");
    EXPECT_FALSE(login_remote::login_for(*app_, "claude-agent", "other", true));
}

TEST_F(HeadlessSignInTest, ARefusedCodeAndALateOneFailTheSignIn) {
    login_does("printf '" + std::string{printed} + "'\nread code\nprintf 'Invalid code\\r\\n'\nexec sleep 300\n");
    ASSERT_TRUE(order({.engine = "claude-agent", .mode = "in_app"}));
    ASSERT_TRUE(shows(EngineId::claude, Json{{"state", "needs_code"}, {"verification_url", address}}));
    ASSERT_TRUE(send("wrong"));
    EXPECT_TRUE(shows(EngineId::claude, Json{{"state", "failed"}, {"reason", "the sign-in code was not accepted"}}));
    EXPECT_TRUE(ended(EngineId::claude));

    // A code nobody answers.
    app_->state<login::Seams>().limits.code_answer = 300ms;
    login_does("printf '" + std::string{printed} + "'\nread code\nexec sleep 300\n");
    ASSERT_TRUE(order({.engine = "claude-agent", .mode = "in_app"}));
    ASSERT_TRUE(shows(EngineId::claude, Json{{"state", "needs_code"}, {"verification_url", address}}));
    ASSERT_TRUE(send("late"));
    EXPECT_TRUE(shows(EngineId::claude, Json{{"state", "failed"}, {"reason", "the sign-in code was not accepted"}}));
    EXPECT_TRUE(ended(EngineId::claude));
}

TEST_F(HeadlessSignInTest, ASignInNobodyFinishesReadsAbandoned) {
    auto& limits = app_->state<login::Seams>().limits;
    limits.remote_deadline = limits.app_headless_deadline = 500ms;
    // Claude's code nobody pastes, and Codex's device code nobody approves.
    login_does("printf '" + std::string{printed} + "'\nexec sleep 300\n");
    app_server_does({{"answer", {{"id", 2}, {"result", {{"verificationUrl", "https://auth.example/device"},
                                                        {"userCode", "ABCD-1234"}}}}}});
    for (const auto* engine : {"claude-agent", "codex"}) {
        SCOPED_TRACE(engine);
        const auto id = *engines::parse_engine(engine);
        ASSERT_TRUE(order({.engine = engine, .mode = id == EngineId::codex ? "device_code" : "in_app"}));
        EXPECT_TRUE(shows(id, Json{{"state", "failed"}, {"reason", "sign-in not finished in time"}}));
        EXPECT_EQ(remote_value(id).dump(), R"({"state":"abandoned","verification_url":null,"user_code":null})");
        EXPECT_TRUE(ended(id));
    }
}

TEST_F(HeadlessSignInTest, AHeadlessTokenGoesToAPrivateFile) {
    support::ScopedEnv config{"XDG_CONFIG_HOME", (home / "config").string()};
    const auto account = add_account("claude-agent", "work-9");
    const std::string token = "sk-ant-oat01-" + std::string(45, 'H');
    setup_does("printf '" + std::string{printed} + "'\nread code\n"
               "printf 'Long-lived authentication token created\\r\\n\\r\\n" + token + "\\r\\n\\r\\n'\nexit 0\n");
    ASSERT_TRUE(order({.engine = "claude-agent", .profile = account.id, .mode = "token"}));
    ASSERT_TRUE(shows(EngineId::claude, Json{{"state", "needs_code"}, {"verification_url", address}}));
    ASSERT_TRUE(send("code", account.id));
    EXPECT_TRUE(support::wait_until(
        [&] { return logged("agents: claude-agent (work-9) connected with a long-lived token from Corvane"); }, 20s));
    const auto file = home / "config" / "my-corvane" / "claude-tokens" / "work-9";
    EXPECT_EQ(support::read_file(file), token);
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    EXPECT_TRUE(ended(EngineId::claude));
}

TEST_F(HeadlessSignInTest, TheRemoteStateBeatsOncePerChange) {
    auto& machine = app_->state<machine::MachineState>();
    static_cast<void>(machine.take_kick_now());
    login_remote::restore_account(EngineId::codex, "default");
    login_remote::restore_account(EngineId::claude, "default");
    login_remote::on_emit(*app_);
    EXPECT_TRUE(machine.take_kick_now());
    login_remote::on_emit(*app_);
    EXPECT_FALSE(machine.take_kick_now());
    logins().set_login_state(EngineId::codex,
                             login::LoginState::failed("Device code login is not enabled for this account"));
    login_remote::on_emit(*app_);
    EXPECT_TRUE(machine.take_kick_now());
    EXPECT_EQ(remote_value(EngineId::codex).dump(),
              R"({"state":"failed","verification_url":null,"user_code":null,"error":"device_code_disabled"})");
    login_remote::restore_account(EngineId::codex, std::nullopt);
    login_remote::restore_account(EngineId::claude, std::nullopt);
}

TEST_F(ManagedDesktopSignInTest, ABeatNamingAManagedGroupLetsThePlatformFollowItsSignIn) {
    auto& machine = app_->state<machine::MachineState>();
    const auto waiting = R"({"state":"needs_code","verification_url":")" + std::string{address} + R"(","user_code":null})";
    login_does("printf '" + std::string{printed} + "'\nread code\n" + sign_claude_in() + "exit 0\n");
    ASSERT_TRUE(order({.engine = "claude-agent", .mode = "in_app"}));
    ASSERT_TRUE(shows(EngineId::claude, Json{{"state", "needs_code"}, {"verification_url", address}}));
    // Managed by nobody: the platform is told nothing, and nothing beats.
    EXPECT_FALSE(login_remote::login_for(*app_, "claude-agent", "default", false));
    static_cast<void>(machine.take_kick_now());
    emit_engines(*app_);
    EXPECT_FALSE(machine.take_kick_now());

    beat(Json{{"managed", {12}}});
    ASSERT_EQ(headless::managed::list(*app_), std::vector<std::uint64_t>{12});
    const auto row = login_remote::login_for(*app_, "claude-agent", "default", false);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->dump(), waiting);
    // Its next change asks for a beat at once.
    ASSERT_TRUE(send("good-code"));
    EXPECT_TRUE(support::wait_until([&] { return machine.take_kick_now(); }, 20s));
    EXPECT_TRUE(ended(EngineId::claude));

    // A beat that names none leaves the platform out again.
    beat(Json::object());
    EXPECT_FALSE(login_remote::login_for(*app_, "claude-agent", "default", true));
    login_remote::restore_account(EngineId::claude, std::nullopt);
}

TEST_F(HeadlessSignInTest, ASignOutOnOrderRunsTheEngineAndReadsTheAccountAgain) {
    std::filesystem::create_directories(home / ".codex");
    support::write_file(home / ".codex" / "auth.json", "{}");
    ASSERT_TRUE(support::run_task(runtime(), login_remote::sign_out(*app_, "codex", "default")));
    EXPECT_FALSE(std::filesystem::exists(home / ".codex" / "auth.json"));
    EXPECT_TRUE(logged("agents: codex signed out from Corvane"));

    // The engine's own words come back, with a known secret hidden.
    local_secrets::hide("sk-ant-oat01-LEAKEDLEAKEDLEAKEDLEAKED");
    support::write_file(home / ".codex" / "auth.json", "{}");
    support::write_file(ctl / "logout.sh",
                        "echo 'WARNING: noise' >&2\necho 'refused sk-ant-oat01-LEAKEDLEAKEDLEAKEDLEAKED' >&2\nexit 2\n");
    EXPECT_EQ(support::run_task(runtime(), login_remote::sign_out(*app_, "codex", "default")).error(),
              "refused [secret hidden]");
    EXPECT_EQ(support::run_task(runtime(), login_remote::sign_out(*app_, "grok", "default")).error(),
              "not_supported_headless");
    EXPECT_EQ(support::run_task(runtime(), login_remote::sign_out(*app_, "codex", "nobody")).error(), "unknown profile");
}

// Last in the file: a copy's start inside an agent's work marks the whole
// process, as it does at start-up.
TEST_F(HeadlessSignInTest, ACopyStartedInsideAnAgentsWorkLeavesTheDefaultAccountSignedIn) {
    std::filesystem::create_directories(home / ".codex");
    support::write_file(home / ".codex" / "auth.json", "{}");
    const auto codex_default = [this] {
        const auto rows = support::run_task(runtime(), cached_engines(*app_), 30s);
        const auto row = std::ranges::find(rows, EngineId::codex, &engines::EngineReadiness::id);
        const auto* account = row != rows.end() ? row->profile("default") : nullptr;
        return account != nullptr ? std::string{engines::signed_in_state_words.to_word(account->signed_in.state)}
                                  : std::string{"no row"};
    };
    ASSERT_EQ(codex_default(), "yes");
    support::ScopedEnv work{"REDEZIDID_WORK", "w-1"};
    static_cast<void>(shellenv::forget_inherited_accounts());
    ASSERT_TRUE(shellenv::from_session());
    auth::set_session(app_->state<auth::AuthState>(), auth::Session{.token = "t", .user = {{"id", 7}}});
    const auto context = app_->state<auth::AuthState>().context();
    ASSERT_TRUE(context);
    orders::Order order{.id = 3, .kind = orders::order_kind_of("account_sign_out"), .args = Json{{"engine", "codex"}, {"profile", "default"}}};
    const auto answer = support::run_task(runtime(), orders::run(*app_, std::move(order), *context), 30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(orders::to_json(*answer).dump(),
              Json({{"ok", false}, {"error", "failed: " + std::string{login_remote::session_copy_refusal}}}).dump());
    EXPECT_TRUE(std::filesystem::exists(home / ".codex" / "auth.json"));
    for (const auto& run : runs()) EXPECT_NE(run, "codex logout");
}

}  // namespace
}  // namespace corvane::agents::testing
