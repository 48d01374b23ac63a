// Account probes against fake engine tools: status commands as scripts, the
// scripted adapter standing in for Gemini's protocol subcommand, and the
// real shell behind the Claude wrapper.

#include "agents/engines/account_probe/account_probe.h"

#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "agents/engines/claude_token/claude_token.h"
#include "agents/engines/claude_wrapper/claude_wrapper.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/engines/status/status.h"
#include "agents/connection/group_probe.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::agents::engines {
namespace {

using namespace std::chrono_literals;
using testing::group_gone;

constexpr std::int64_t probe_time = 1'700'000'000;  // the manual clock's wall time

// The carried Claude Code runs as the wrapper's child, inside its group.
bool stopped(pid_t pid) {
    return support::wait_until([&] { return !testing::process_running(pid); });
}

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class AccountProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::become_subreaper();
        env.home = home.path();
        env.path = {"/usr/bin", "/bin"};
        // The carried Claude Code: records that it ran and with which folder,
        // then does what the test put in "claude-says".
        support::write_script(bundled_claude(adapter.path()),
                     "echo \"$CLAUDE_CONFIG_DIR\" >> " + (runs.path() / "claude").native() + "\n"
                     ". " + (runs.path() / "claude-says").native() + "\n");
        std::filesystem::create_directories(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist");
        support::write_file(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "");
    }

    void claude_says(const std::string& script) { support::write_file(runs / "claude-says", script); }
    std::vector<std::string> claude_runs() {
        if (!std::filesystem::exists(runs / "claude")) return {};
        std::vector<std::string> lines;
        std::istringstream text{support::read_file(runs / "claude")};
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    AccountProbe claude(std::optional<profiles::Profile> account = std::nullopt) {
        return AccountProbe{.adapter_dir = adapter.path(),
                            .cli = std::nullopt,
                            .node = NodeInfo{"/usr/bin/node", "v22.3.0", 22},
                            .account = std::move(account),
                            .engine = EngineId::claude,
                            .env = env,
                            .adapter = AdapterState{AdapterState::Installed{"0.99.1", adapter / "entry.js"}},
                            .installer = std::nullopt};
    }
    AccountProbe cli_engine(EngineId engine, const std::filesystem::path& cli) {
        return AccountProbe{.adapter_dir = std::nullopt,
                            .cli = CliInfo{cli, "1.0.0"},
                            .node = NodeInfo{"/usr/bin/node", "v22.3.0", 22},
                            .account = std::nullopt,
                            .engine = engine,
                            .env = env,
                            .adapter = engine == EngineId::codex
                                           ? AdapterState{AdapterState::Installed{"1.11.0", adapter / "entry.js"}}
                                           : AdapterState{AdapterState::NotRequired{}},
                            .installer = std::nullopt};
    }

    ProbeSeams seams() {
        ProbeSeams given;
        given.clock = &clock;
        given.apply_token = [](ProfileReadiness&, const EngineSpec&, const shellenv::ShellEnv&,
                               const profiles::Profile*, std::int64_t) {};
        return given;
    }
    ProfileReadiness probe(AccountProbe input, std::optional<ProbeSeams> given = std::nullopt) {
        return support::run_task(runtime, probe_account(std::move(input), given ? *given : seams()), 30s);
    }
    profiles::Profile isolated(std::string label, bool adopted = false) {
        return profiles::Profile{.id = "acct-" + label, .label = label, .config_dir = home / ("accounts/" + label),
                                 .adopted = adopted, .sign_in = std::nullopt};
    }

    rt::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
    rt::ManualClock clock;
    support::TempDir home{"corvane-home"};
    support::TempDir adapter{"corvane-adapter"};
    support::TempDir runs{"corvane-runs"};
    shellenv::ShellEnv env;
};

TEST_F(AccountProbeTest, ClaudeDefaultAccountReadsTheStatusThroughTheWrapper) {
    claude_says(R"(echo '{"loggedIn":true,"authMethod":"claude.ai","email":"ada@example.com","subscriptionType":"max","orgId":"org-1"}')"
                "\n");
    const auto row = probe(claude());
    EXPECT_EQ(row.id, "default");
    EXPECT_EQ(row.label, "Default");
    EXPECT_FALSE(row.folder);
    EXPECT_EQ(row.signed_in, (SignedIn{SignedIn::State::yes, "claude.ai"}));
    EXPECT_EQ(row.billing, Billing::subscription);
    ASSERT_TRUE(row.account);
    EXPECT_EQ(row.account->email, "ada@example.com");
    EXPECT_EQ(row.account->organization_id, "org-1");
    EXPECT_EQ(row.account->observed_at, probe_time);
    EXPECT_EQ(row.corvane_tools.state, CorvaneTools::State::not_configured);
    EXPECT_TRUE(row.can_login);
    EXPECT_TRUE(row.ready);
    EXPECT_FALSE(row.fix);
    EXPECT_EQ(claude_wrapper::program(adapter.path()), claude_wrapper::wrapper_path(adapter.path()));
    EXPECT_EQ(claude_runs(), std::vector<std::string>{""});  // no config folder named for the default account
}

TEST_F(AccountProbeTest, IsolatedAccountGetsItsFolderMadePrivateAndNamedToTheTool) {
    claude_says("echo '{\"loggedIn\":false}'\nexit 1\n");
    const auto account = isolated("Work");
    const auto row = probe(claude(account));
    EXPECT_EQ(row.id, "acct-Work");
    EXPECT_EQ(row.label, "Work");
    EXPECT_FALSE(row.folder);
    EXPECT_EQ(mode_of(account.config_dir), 0700u);
    EXPECT_EQ(claude_runs(), std::vector<std::string>{account.config_dir.native()});
    EXPECT_EQ(row.signed_in.state, SignedIn::State::no);
    EXPECT_TRUE(row.can_login);  // the answer was understood
    EXPECT_FALSE(row.ready);
    EXPECT_TRUE(row.fix);
}

TEST_F(AccountProbeTest, RowsThatStartNothing) {
    claude_says("echo '{\"loggedIn\":true}'\n");
    const auto gone = isolated("Old", true);
    auto row = probe(claude(gone));
    EXPECT_EQ(row, missing_folder_row(gone, "Old's folder is not on this computer — reconnect it, or forget this account"));
    EXPECT_EQ(row.folder, gone.config_dir);
    EXPECT_FALSE(std::filesystem::exists(gone.config_dir));

    auto token = seams();
    claude_token::TokenError answer{TokenProblem::missing, std::string{missing_token_fix}};
    token.attach_token = [&](EnvList&, const EngineSpec&, const profiles::Profile*) {
        return std::optional{answer};
    };
    row = probe(claude(isolated("Token")), token);
    EXPECT_EQ(row.signed_in.state, SignedIn::State::no);
    EXPECT_EQ(row.fix, std::string{missing_token_fix});
    EXPECT_EQ(row.token_problem, TokenProblem::missing);
    EXPECT_TRUE(row.can_login);
    answer = {TokenProblem::unreadable, std::string{unreadable_token_fix}};
    row = probe(claude(isolated("Token")), token);
    EXPECT_EQ(row.signed_in.state, SignedIn::State::unknown);
    EXPECT_EQ(row.fix, std::string{unreadable_token_fix});
    EXPECT_TRUE(claude_runs().empty());
}

TEST_F(AccountProbeTest, OutsideProviderWithAKeyIsSignedInWhateverTheToolSays) {
    claude_says("echo '{\"loggedIn\":false}'\nexit 1\n");
    const auto account = isolated("Proxy");
    std::filesystem::create_directories(account.config_dir);
    support::write_file(account.config_dir / "settings.json",
                        R"({"env":{"ANTHROPIC_BASE_URL":"https://llm.example.net/v1","ANTHROPIC_AUTH_TOKEN":"k"}})");
    const auto row = probe(claude(account));
    EXPECT_EQ(row.signed_in, (SignedIn{SignedIn::State::yes, "configured"}));
    EXPECT_EQ(row.billing, Billing::third_party);
    ASSERT_TRUE(row.account);
    EXPECT_EQ(row.account->provider_host, "llm.example.net");
    EXPECT_EQ(row.account->observed_at, probe_time);
    ASSERT_TRUE(row.provider);
    EXPECT_EQ(row.provider->kind, ProviderKind::third_party);
    EXPECT_FALSE(row.can_login);
    EXPECT_TRUE(row.ready);
}

TEST_F(AccountProbeTest, StatusAnswersThatAreNotUnderstoodOfferNoSignIn) {
    claude_says("echo 'Segmentation fault' >&2\nexit 1\n");
    auto row = probe(claude());
    EXPECT_EQ(row.signed_in.state, SignedIn::State::no);
    EXPECT_FALSE(row.can_login);
    claude_says("echo \"My Corvane's Claude wrapper: could not take the lock\" >&2\nexit 1\n");
    row = probe(claude());
    EXPECT_EQ(row.signed_in.state, SignedIn::State::unknown);
    EXPECT_FALSE(row.can_login);
}

TEST_F(AccountProbeTest, StalledStatusChecksRunSideBySideAndLeaveNothingBehind) {
    claude_says("echo $$ >> " + (runs / "pids").native() + "\nsleep 300 &\nwait\n");
    auto first = support::start(runtime, probe_account(claude(), seams()));
    auto second = support::start(runtime, probe_account(claude(isolated("Second")), seams()));
    ASSERT_TRUE(support::wait_until([&] {
        return clock.sleepers() >= 2 && std::filesystem::exists(runs / "pids") &&
               std::ranges::count(support::read_file(runs / "pids"), '\n') == 2;
    }));
    clock.advance(10s);
    for (auto* future : {&first, &second}) {
        ASSERT_EQ(future->wait_for(10s), std::future_status::ready);
        const auto row = future->get();
        EXPECT_EQ(row.signed_in.state, SignedIn::State::stalled);
        EXPECT_FALSE(row.can_login);
    }
    std::istringstream pids{support::read_file(runs / "pids")};
    for (pid_t pid; pids >> pid;) EXPECT_TRUE(stopped(pid));
}

TEST_F(AccountProbeTest, ADroppedProbeStopsItsStatusCommand) {
    claude_says("echo $$ >> " + (runs / "pids").native() + "\nexec sleep 300\n");
    auto dropped = [this]() -> boost::asio::awaitable<bool> {
        auto cut = co_await rt::timeout(clock, 1s, probe_account(claude(), seams()));
        co_return !cut.has_value();
    };
    auto future = support::start(runtime, dropped());
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() >= 2 && std::filesystem::exists(runs / "pids"); }));
    clock.advance(1s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(future.get());
    EXPECT_TRUE(stopped(std::stoi(support::read_file(runs / "pids"))));
}

TEST_F(AccountProbeTest, CodexStatusTexts) {
    struct Case {
        const char* script;
        SignedIn signed_in;
        Billing billing;
        bool can_login;
    };
    const Case cases[] = {
        {"echo 'Logged in using ChatGPT'", {SignedIn::State::yes, "chatgpt"}, Billing::subscription, true},
        {"echo 'Logged in using an API key - sk-...' >&2", {SignedIn::State::yes, "api_key"}, Billing::api_key, true},
        {"echo 'ok'", {SignedIn::State::yes, std::nullopt}, Billing::unknown, true},
        {"echo 'Not LOGGED IN'; exit 1", {SignedIn::State::no, std::nullopt}, Billing::unknown, true},
        {"echo 'config broken' >&2; exit 1", {SignedIn::State::no, std::nullopt}, Billing::unknown, false},
        {"exec sleep 300", {SignedIn::State::unknown, std::nullopt}, Billing::unknown, false},
    };
    const auto codex = runs / "bin/codex";
    auto quick = seams();
    quick.clock = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Only the status that never ends meets the short limit: a loaded
        // machine may take longer than that to start the others.
        const bool hangs = std::string_view{c.script}.starts_with("exec sleep");
        quick.status_timeout = hangs ? std::chrono::nanoseconds{1s} : std::chrono::nanoseconds{60s};
        support::write_script(codex, std::string{"[ \"$1 $2\" = 'login status' ] || exit 9\n"} + c.script + "\n");
        const auto row = probe(cli_engine(EngineId::codex, codex), quick);
        EXPECT_EQ(row.signed_in, c.signed_in);
        EXPECT_EQ(row.billing, c.billing);
        EXPECT_EQ(row.can_login, c.can_login);
        EXPECT_EQ(row.ready, c.signed_in.state == SignedIn::State::yes);
    }
}

TEST_F(AccountProbeTest, GrokReadsItsCredentialFile) {
    const auto grok = runs / "bin/grok";
    support::write_script(grok, "exit 0\n");
    EXPECT_EQ(probe(cli_engine(EngineId::grok, grok)).signed_in.state, SignedIn::State::no);
    std::filesystem::create_directories(home / ".grok");
    support::write_file(home / ".grok/auth.json", "{}");
    const auto row = probe(cli_engine(EngineId::grok, grok));
    EXPECT_EQ(row.signed_in.state, SignedIn::State::yes);
    EXPECT_TRUE(row.ready);
}

TEST(ClaudeToken, AttachRemovesInheritedTokensForEveryEngine) {
    class Refusing final : public claude_token::Store {
    public:
        std::expected<void, std::string> put(std::string_view, std::string_view) override { return refused(); }
        std::expected<std::optional<claude_token::Token>, std::string> get(std::string_view) override {
            return std::unexpected(refused().error());
        }
        std::expected<void, std::string> remove(std::string_view) override { return refused(); }
        std::expected<void, std::string> usable() override { return refused(); }

    private:
        static std::expected<void, std::string> refused() {
            ADD_FAILURE() << "the store was used";
            return std::unexpected(std::string{"no"});
        }
    } store;
    const profiles::Profile account{.id = "a", .label = "A", .config_dir = "/tmp/a", .sign_in = std::nullopt};
    for (auto engine : {EngineId::claude, EngineId::codex}) {
        EnvList env{{"PATH", "/bin"}, {"claude_code_oauth_token", "old"}, {"CLAUDE_CODE_OAUTH_TOKEN", "older"}};
        EXPECT_EQ(claude_token::attach_with(env, spec(engine), &account, store), false);
        EXPECT_EQ(env, (EnvList{{"PATH", "/bin"}}));
    }
}

// ---- Gemini's protocol check

class GeminiProbeTest : public AccountProbeTest {
protected:
    // The engine tool's "acp" subcommand, played by the scripted adapter.
    std::filesystem::path agy(const support::AdapterScenario& scenario) {
        const auto argv = scenario.argv();
        std::string line = "[ \"$1\" = acp ] || exit 9\necho $$ >> " + (runs / "pids").native() + "\nexec";
        for (const auto& arg : argv) line += " '" + arg + "'";
        support::write_script(runs / "bin/agy", line + "\n");
        return runs / "bin/agy";
    }
    std::vector<pid_t> pids() {
        std::vector<pid_t> out;
        std::istringstream text{support::read_file(runs / "pids")};
        for (pid_t pid; text >> pid;) out.push_back(pid);
        return out;
    }
};

TEST_F(GeminiProbeTest, SessionAnsweredRefusedOrFailed) {
    struct Case {
        nlohmann::ordered_json scenario;
        const char* state;
    };
    const Case cases[] = {
        {{{"sessions", {"s-1"}}}, "yes"},
        {{{"sessionNew", {{{"steps", {{{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}}}}}}, "no"},
        {{{"initialize", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}}, "no"},
        {{{"sessionNew", {{{"steps", {{{"error", {{"code", -32603}, {"message", "boom"}}}}}}}}}}, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario.dump());
        support::AdapterScenario scenario{c.scenario};
        const auto row = probe(cli_engine(EngineId::gemini, agy(scenario)));
        EXPECT_EQ(signed_in_state_words.to_word(row.signed_in.state), c.state);
        EXPECT_EQ(row.ready, std::string_view{c.state} == "yes");
        EXPECT_TRUE(row.can_login);  // every outcome was understood
        const auto transcript = scenario.transcript();
        if (std::string_view{c.state} == "yes") {
            ASSERT_EQ(transcript.size(), 2u);
            EXPECT_EQ(transcript[1]["params"]["cwd"], home.path().native());
        }
    }
    for (pid_t pid : pids()) EXPECT_TRUE(group_gone(pid));
}

TEST_F(GeminiProbeTest, ASessionNeverAnsweredIsUnknownAfterItsLimit) {
    support::AdapterScenario scenario{{{"sessionNew", {{{"steps", {{{"wait", {{"ms", 600000}}}}}}}}}}};
    auto future = support::start(runtime, probe_account(cli_engine(EngineId::gemini, agy(scenario)), seams()));
    ASSERT_TRUE(support::wait_until([&] {
        const auto transcript = scenario.transcript();
        return transcript.size() == 2 && clock.sleepers() > 0;
    }));
    clock.advance(30s);
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(future.get().signed_in.state, SignedIn::State::unknown);
    for (pid_t pid : pids()) EXPECT_TRUE(group_gone(pid));
}

TEST_F(GeminiProbeTest, WithoutItsToolNothingStarts) {
    auto input = cli_engine(EngineId::gemini, "/nonexistent/agy");
    input.cli.reset();
    const auto row = probe(input);
    EXPECT_EQ(row.signed_in.state, SignedIn::State::unknown);
    EXPECT_FALSE(row.can_login);
    EXPECT_FALSE(row.ready);
}

}  // namespace
}  // namespace corvane::agents::engines
