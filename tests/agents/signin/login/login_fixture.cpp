#include "agents/signin/login/login_fixture.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/state.h"
#include "agents/connection/group_probe.h"
#include "agents/engines/adapters/adapters.h"
#include "agents/runtime/limits/checks/capacity_queue.h"
#include "agents/runtime/readiness/refresh.h"
#include "agents/runtime/state/state.h"
#include "agents/provisioning/shellenv/login_shell.h"
#include "agents/init/states.h"
#include "auth/state.h"
#include "framework/app.h"
#include "machine/state.h"
#include "rt/runtime.h"
#include "support/log_capture.h"
#include "support/tasks.h"

namespace corvane::agents::testing {

SignInTest::SignInTest(bool headless) : headless_{headless} {}

SignInTest::~SignInTest() = default;

void SignInTest::SetUp() {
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
    manage_states(*app_, Stores{.data_dir = data(), .home = home.path(), .profiles = std::move(registry)},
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

void SignInTest::TearDown() { runtime().shutdown(); }

void SignInTest::program(const std::string& name, const std::string& body) {
    support::write_script(bin / name, "echo \"" + name + " $*\" >> " + (ctl / "runs").string() + "\n" + body);
}

void SignInTest::install_claude() {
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

void SignInTest::login_does(const std::string& script) { support::write_file(ctl / "login.sh", script); }
void SignInTest::app_server_does(const Json& plan) { support::write_file(ctl / "app_server.json", plan.dump()); }
void SignInTest::setup_does(const std::string& script) { support::write_file(ctl / "setup.sh", script); }

std::string SignInTest::sign_claude_in() {
    return "mkdir -p \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}\"; touch \"${CLAUDE_CONFIG_DIR:-$HOME/.claude}/signed\"\n";
}

profiles::Profile SignInTest::add_account(std::string_view engine, const std::string& id) {
    auto added = app_->state<profiles::ProfilesState>().profiles.with([&](profiles::Profiles& accounts) {
        return accounts.add_at_limit(data(), engine, "Work", id, 5, profiles::Profiles::Limit::skip);
    });
    if (!added) throw std::runtime_error(added.error());
    return *added;
}

std::expected<void, std::string> SignInTest::login(commands::LoginRequest request) {
    return support::run_task(runtime(), commands::agent_engine_login(*app_, std::move(request)), 30s);
}

std::expected<void, std::string> SignInTest::remote_login(commands::LoginRequest request) {
    request.remote = true;
    return support::run_task(runtime(), commands::engine_login(*app_, std::move(request)), 30s);
}

Json SignInTest::shown(EngineId engine) {
    auto current = logins().login_state_of(engine);
    return current ? login::to_json(*current) : Json{};
}

::testing::AssertionResult SignInTest::shows(EngineId engine, const Json& expected, std::chrono::milliseconds limit) {
    Json last;
    if (support::wait_until([&] { return (last = shown(engine)) == expected; }, limit))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the state reads " << last.dump();
}

bool SignInTest::ended(EngineId engine) {
    return support::wait_until(
               [&] {
                   if (logins().login_is_live(engine)) return false;
                   return logins().login_children.with(
                       [&](const std::map<EngineId, login::LoginChild>& children) { return !children.contains(engine); });
               },
               20s) &&
           child_gone();
}

std::string SignInTest::note_pid() const { return "echo $$ >> " + (ctl / "pids").string() + "; "; }

std::vector<pid_t> SignInTest::child_pids() {
    std::vector<pid_t> pids;
    const auto file = ctl / "pids";
    if (!std::filesystem::exists(file)) return pids;
    const auto text = support::read_file(file);
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        pids.push_back(static_cast<pid_t>(std::stoi(text.substr(at, end - at))));
    return pids;
}

bool SignInTest::child_gone() {
    const auto pids = child_pids();
    return !pids.empty() && std::ranges::all_of(pids, [](pid_t pid) { return group_gone(pid, 20s); });
}

std::vector<std::string> SignInTest::runs() { return support::read_lines(ctl / "runs"); }

bool SignInTest::logged(std::string_view text) { return logged_count(text) > 0; }

std::size_t SignInTest::logged_count(std::string_view text) {
    for (auto& line : logs->take_messages()) log_lines_.push_back(std::move(line));
    return static_cast<std::size_t>(std::ranges::count_if(
        log_lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::vector<std::string> SignInTest::opened() {
    std::lock_guard lock{mutex_};
    return opened_;
}

std::filesystem::path SignInTest::data() const { return home.path() / "data"; }
rt::Runtime& SignInTest::runtime() { return app_->state<rt::Runtime>(); }
AgentsState& SignInTest::state() { return app_->state<AgentsState>(); }
login::Logins& SignInTest::logins() { return app_->state<login::Logins>(); }

}  // namespace corvane::agents::testing
