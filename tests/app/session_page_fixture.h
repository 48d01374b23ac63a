#pragma once

// The program on a signed-in fake platform, behind real web views, with one
// engine program on the captured path: grok, whose protocol side is the
// scripted adapter. A test starts a session on an item from the main page
// and reads what the page saw.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell_fixture.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::test {

class SessionStartPageTest : public ShellCommandsTest {
protected:
    app::SetupParams params() override;
    void start();
    void TearDown() override;

    // The "agent:update" payloads of `sid` the page saw, in arrival order.
    [[nodiscard]] std::vector<Json> updates(const std::string& sid) const;
    [[nodiscard]] bool listed(const std::string& sid) const;
    // The engine's first turn: two chunks and its end.
    [[nodiscard]] virtual Json first_turn() const;
    // The shell command the engine program's `agent` mode runs: by default
    // the scripted adapter on the scenario, in its place.
    [[nodiscard]] virtual std::string adapter_command() const;
    // The adapter's command line, each word quoted for the shell.
    [[nodiscard]] std::string adapter_words() const;
    // Starts the program and a session on an item from the main page;
    // answers the session id.
    std::string start_session();
    // A start on `anchor` in the folder that start_session() picks, as
    // start_session() sends it.
    [[nodiscard]] Json start_spec(Json anchor) const;
    // The journal lines of `kind` the page saw, in journal order.
    [[nodiscard]] std::vector<Json> journal_lines(const std::string& sid, std::string_view kind) const;
    void call(const char* command, Json args);
    [[nodiscard]] bool journalled(const std::string& sid, std::string_view kind) const;

    // When start_session() sent its start from the page.
    std::chrono::steady_clock::time_point start_called_{};
    support::TempDir bin_{"corvane-bin"};
    support::FakePlatform platform_;
    std::optional<support::AdapterScenario> scenario_;
};

}  // namespace corvane::test
