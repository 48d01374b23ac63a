#pragma once

// An application with the agents and sign-in states whose engines are
// scripted programs on the login shell's PATH: a Claude Code carried by an
// installed adapter, and codex, grok and agy. Each program notes its
// arguments and does what its test put in a control file, so a test decides
// how a sign-in run behaves and reads back what it was given. Limits are
// short; opened links are recorded, not opened.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agents/accounts/commands/login_entry.h"
#include "agents/accounts/profiles/profiles.h"
#include "agents/connection/process/process.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/signin/login/flows.h"
#include "agents/signin/login/logins.h"
#include "support/core.h"

namespace corvane {
namespace framework {
class App;
}
namespace rt {
class Runtime;
}
namespace support {
class LogCapture;
}
namespace agents {
class AgentsState;
}
}  // namespace corvane

namespace corvane::agents::testing {

using namespace std::chrono_literals;
using engines::EngineId;
using Json = nlohmann::ordered_json;

class SignInTest : public ::testing::Test {
protected:
    explicit SignInTest(bool headless = false);
    ~SignInTest() override;

    void SetUp() override;
    void TearDown() override;

    // A program on the login shell's PATH that notes its arguments.
    void program(const std::string& name, const std::string& body);
    // Claude Code as the installed adapter carries it.
    void install_claude();
    // What the next Claude sign-in (or Grok login) run does, as shell text.
    void login_does(const std::string& script);
    // The app-server's answer to the start and the completion it reports
    // once the file "complete" exists.
    void app_server_does(const Json& plan);
    void setup_does(const std::string& script);
    // The shell text that marks Claude's account signed in.
    static std::string sign_claude_in();

    // An isolated account of `engine`, before the first sign-in reads the rows.
    profiles::Profile add_account(std::string_view engine, const std::string& id);

    std::expected<void, std::string> login(commands::LoginRequest request);
    std::expected<void, std::string> remote_login(commands::LoginRequest request);
    // The engine's state as the pages see it: its JSON, or null.
    Json shown(EngineId engine);
    // Waits for the engine's state to read `expected`.
    [[nodiscard]] ::testing::AssertionResult shows(EngineId engine, const Json& expected,
                                                   std::chrono::milliseconds limit = 20s);
    // The attempt is over: no mark, no child, and its process group empty.
    [[nodiscard]] bool ended(EngineId engine);
    // Shell text by which an engine program notes its process id (its
    // group's, as the sign-in starts it in a session of its own).
    std::string note_pid() const;
    // The ids the engine programs noted so far, once each line is whole.
    std::vector<pid_t> child_pids();
    // Every engine program started so far has its whole group gone.
    [[nodiscard]] bool child_gone();
    std::vector<std::string> runs();
    // Whether a log line so far holds `text`, and how many do.
    [[nodiscard]] bool logged(std::string_view text);
    [[nodiscard]] std::size_t logged_count(std::string_view text);
    std::vector<std::string> opened();

    [[nodiscard]] std::filesystem::path data() const;
    rt::Runtime& runtime();
    AgentsState& state();
    login::Logins& logins();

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
