#pragma once

// An application with the agents and sign-in states whose engines are
// scripted programs on the login shell's PATH: a Claude Code carried by an
// installed adapter, and codex, grok and agy. Each program notes its
// arguments and does what its test put in a control file, so a test decides
// how a sign-in run behaves and reads back what it was given. Limits are
// short; opened links are recorded, not opened.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/engines/adapters.h"
#include "agents/engines/descriptors.h"
#include "agents/connection/group_probe.h"
#include "agents/accounts/commands/login_entry.h"
#include "agents/signin/login/flows.h"
#include "agents/runtime/limits/capacity_queue.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::testing {

using namespace std::chrono_literals;
using engines::EngineId;
using Json = nlohmann::ordered_json;

class SignInTest : public ::testing::Test {
protected:
    explicit SignInTest(bool headless = false) : headless_{headless} {}

    void SetUp() override {
        become_subreaper();
        logs = &support::LogCapture::install();
        logs->clear();
        std::filesystem::create_directories(ctl.path());
        program("node", "echo v22.3.0\n");
        program("grok", "[ \"$1\" = version ] && { echo 'grok 1.2.0'; exit 0; }\n"
                        "[ \"$1\" = login ] && { " + note_pid() + ". " + (ctl / "login.sh").string() + "; }\n"
                        "exit 1\n");
        program("codex", "[ \"$1\" = --version ] && { echo 'codex-cli 0.5.1'; exit 0; }\n"
                         "if [ \"$1 $2\" = 'login status' ]; then\n"
                         "  [ -f \"${CODEX_HOME:-$HOME/.codex}/auth.json\" ] && { echo 'Logged in using ChatGPT'; exit 0; }\n"
                         "  echo 'Not logged in'; exit 1\nfi\n"
                         "[ \"$1\" = app-server ] && { " + note_pid() + "exec python3 " +
                             (ctl / "app_server.py").string() + "; }\n"
                         "[ \"$1\" = logout ] && { . " + (ctl / "logout.sh").string() + "; }\n"
                         "exit 1\n");
        install_claude();
        std::filesystem::copy_file(support::source_dir() / "tests" / "agents" / "signin" / "login" / "app_server.py", ctl / "app_server.py");
        support::write_file(ctl / "login.sh", "exit 0\n");
        support::write_file(ctl / "logout.sh", "rm -f \"${CODEX_HOME:-$HOME/.codex}/auth.json\"; exit 0\n");

        auto created = framework::App::create({});
        ASSERT_TRUE(created);
        app_ = std::move(*created);
        app_->manage<rt::Runtime>(rt::RuntimeOptions{.workers = 2, .blocking_threads = 4, .name = "test"});
        app_->manage<auth::AuthState>(std::string{"https://corvane.test"},
                                      auth::AuthDeps{.open_browser = [this](std::string_view url) {
                                          std::lock_guard lock{mutex_};
                                          opened_.emplace_back(url);
                                          return std::expected<void, auth::BrowserError>{};
                                      }});
        shellenv::ShellEnv env{.path = {bin.path(), "/usr/bin", "/bin"}, .home = std::string{home.path()}};
        app_->manage<AgentsState>(Stores{.data_dir = data(), .home = home.path(), .profiles = std::move(registry)},
                                  StateDeps{.runtime = &runtime(), .capture = [env] { return env; }, .headless = headless_});
        app_->manage<machine::MachineState>();
        app_->manage<RefreshSeams>(RefreshSeams{.probe_usage = [](framework::App&) {}});
        app_->manage<CapacitySeams>(CapacitySeams{
            .claude_usage = [](usage::ClaudeUsageAsk) -> boost::asio::awaitable<usage::Read> {
                co_return std::unexpected(std::string{"no usage in this test"});
            },
            .codex_exchange = [](process::UniqueFd, process::UniqueFd,
                                 std::chrono::nanoseconds) -> boost::asio::awaitable<usage::Read> {
                co_return std::unexpected(std::string{"no usage in this test"});
            }});
        app_->manage<login::Seams>(login::Seams{
            .limits = limits,
            .launch_env = []() -> boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> {
                co_return std::vector<std::pair<std::string, std::string>>{};
            },
            .terminal_reader = reader});
    }
    void TearDown() override { runtime().shutdown(); }

    // A program on the login shell's PATH that notes its arguments.
    void program(const std::string& name, const std::string& body) {
        support::write_script(bin / name, "echo \"" + name + " $*\" >> " + (ctl / "runs").string() + "\n" + body);
    }
    // Claude Code as the installed adapter carries it.
    void install_claude() {
        const auto& claude = engines::spec(EngineId::claude);
        const auto adapter = engines::adapter_dir_version(data() / "adapters", claude, claude.pinned_install_version());
        std::filesystem::create_directories(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist");
        support::write_file(adapter / "node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js", "");
        const auto marker = std::string{"\"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/signed\""};
        std::filesystem::create_directories(engines::bundled_claude(adapter).parent_path());
        support::write_script(engines::bundled_claude(adapter),
                              "echo \"claude $*\" >> " + (ctl / "runs").string() + "\n"
                              "case \"$1 $2\" in\n"
                              "  '--version '*) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                              "  'auth status') if [ -f " + marker + " ]; then\n"
                              "      echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":\"ada@example.com\"}'; exit 0\n"
                              "    fi; echo '{\"loggedIn\":false}'; exit 1;;\n"
                              "  'auth login') " + note_pid() + ". " + (ctl / "login.sh").string() + ";;\n"
                              "  'auth logout') rm -f " + marker + "; exit 0;;\n"
                              "  'setup-token ') " + note_pid() + ". " + (ctl / "setup.sh").string() + ";;\n"
                              "esac\nexit 1\n");
    }
    // What the next Claude sign-in (or Grok login) run does, as shell text.
    void login_does(const std::string& script) { support::write_file(ctl / "login.sh", script); }
    // The app-server's answer to the start and the completion it reports
    // once the file "complete" exists.
    void app_server_does(const Json& plan) { support::write_file(ctl / "app_server.json", plan.dump()); }
    void setup_does(const std::string& script) { support::write_file(ctl / "setup.sh", script); }
    // The shell text that marks Claude's account signed in.
    static std::string sign_claude_in() {
        return "mkdir -p \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"; touch \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/signed\"\n";
    }

    // An isolated account of `engine`, before the first sign-in reads the rows.
    profiles::Profile add_account(std::string_view engine, const std::string& id) {
        auto added = state().profiles.with([&](profiles::Profiles& accounts) {
            return accounts.add_at_limit(data(), engine, "Work", id, 5, profiles::Profiles::Limit::skip);
        });
        if (!added) throw std::runtime_error(added.error());
        return *added;
    }

    std::expected<void, std::string> login(commands::LoginRequest request) {
        return support::run_task(runtime(), commands::agent_engine_login(*app_, std::move(request)), 30s);
    }
    std::expected<void, std::string> remote_login(commands::LoginRequest request) {
        request.remote = true;
        return support::run_task(runtime(), commands::engine_login(*app_, std::move(request)), 30s);
    }
    // The engine's state as the pages see it: its JSON, or null.
    Json shown(EngineId engine) {
        auto current = state().login_state_of(engine);
        return current ? login::to_json(*current) : Json{};
    }
    // Waits for the engine's state to read `expected`.
    [[nodiscard]] ::testing::AssertionResult shows(EngineId engine, const Json& expected,
                                                   std::chrono::milliseconds limit = 20s) {
        Json last;
        if (support::wait_until([&] { return (last = shown(engine)) == expected; }, limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the state reads " << last.dump();
    }
    // The attempt is over: no mark, no child, and its process group empty.
    [[nodiscard]] bool ended(EngineId engine) {
        return support::wait_until(
            [&] {
                if (state().login_is_live(engine)) return false;
                return state().login_children.with(
                    [&](const std::map<EngineId, login::LoginChild>& children) { return !children.contains(engine); });
            },
            20s) &&
               child_gone();
    }
    // Shell text by which an engine program notes its process id (its
    // group's, as the sign-in starts it in a session of its own).
    std::string note_pid() const { return "echo $$ >> " + (ctl / "pids").string() + "; "; }
    // The ids the engine programs noted so far, once each line is whole.
    std::vector<pid_t> child_pids() {
        std::vector<pid_t> pids;
        const auto file = ctl / "pids";
        if (!std::filesystem::exists(file)) return pids;
        const auto text = support::read_file(file);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            pids.push_back(static_cast<pid_t>(std::stoi(text.substr(at, end - at))));
        return pids;
    }
    // Every engine program started so far has its whole group gone.
    [[nodiscard]] bool child_gone() {
        const auto pids = child_pids();
        return !pids.empty() && std::ranges::all_of(pids, [](pid_t pid) { return group_gone(pid, 20s); });
    }
    std::vector<std::string> runs() { return support::read_lines(ctl / "runs"); }
    // Whether a log line so far holds `text`, and how many do.
    [[nodiscard]] bool logged(std::string_view text) { return logged_count(text) > 0; }
    [[nodiscard]] std::size_t logged_count(std::string_view text) {
        for (auto& line : logs->take_messages()) log_lines_.push_back(std::move(line));
        return static_cast<std::size_t>(std::ranges::count_if(
            log_lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    std::vector<std::string> opened() {
        std::lock_guard lock{mutex_};
        return opened_;
    }

    [[nodiscard]] std::filesystem::path data() const { return home.path() / "data"; }
    rt::Runtime& runtime() { return app_->state<rt::Runtime>(); }
    AgentsState& state() { return app_->state<AgentsState>(); }

    support::TempDir home{"corvane-sign-in"};
    support::TempDir bin{"corvane-sign-in-bin"};
    support::TempDir ctl{"corvane-sign-in-ctl"};
    support::LogCapture* logs = nullptr;
    // Set before SetUp runs, by a test's own constructor.
    profiles::Profiles registry{};
    login::Limits limits{.terminal_tick = 50ms,
                         .terminal_deadline = 20s,
                         .token_tick = 50ms,
                         .token_deadline = 20s,
                         .token_grace = 500ms,
                         .late_token_pause = 20ms,
                         .remote_tick = 50ms,
                         .remote_deadline = 20s,
                         .code_answer = 10s,
                         .app_start = 5s,
                         .app_tick = 100ms,
                         .app_deadline = 20s,
                         .app_headless_deadline = 20s,
                         .acp_initialize = 15s,
                         .acp_authenticate = 20s,
                         .acp_tick = 50ms,
                         .sign_out = 10s,
                         .change_pause = 15s};
    std::function<std::expected<process::UniqueFd, std::string>(int)> reader{};
    std::unique_ptr<framework::App> app_;

private:
    bool headless_;
    std::vector<std::string> log_lines_;
    std::mutex mutex_;
    std::vector<std::string> opened_;  // guarded by mutex_
};

}  // namespace corvane::agents::testing
