#pragma once

// The main road of the program as built: the my-corvane binary itself (its
// main, its setup) under a private display, session bus and keyring, with
// the fake platform as its platform and grok installed where a global npm
// install puts it (/usr/local/bin, inside a mount namespace of the test's
// own) and signed in, its protocol side the scripted adapter; and a
// signed-out codex beside it whose app-server is a script, which the MCP
// connections page connects to the platform.
//
// The main page is GLib's resource overlay of the program's own page
// (G_RESOURCE_OVERLAYS, which every GLib program honours): a driver that
// takes its steps from the fake platform and posts every answer and event
// back there. The program itself gains no way in for any page.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/acp_peer.h"
#include "support/child.h"
#include "support/core.h"
#include "support/fake_platform.h"

namespace corvane::test {

// WebKit and the program start slowly under the sanitizers; these are
// bounds, not budgets.
inline constexpr std::chrono::seconds start_limit{120};
inline constexpr std::chrono::seconds step_limit{60};
inline constexpr std::chrono::seconds exit_limit{60};

// The built program.
std::filesystem::path program();

// The processes of group `group` that have not ended (zombies have).
std::vector<pid_t> live_members(pid_t group);

// A scenario step: the adapter's message chunk of `text`.
nlohmann::ordered_json chunk(const char* text);

// The page's side of the exchange: steps queued as replies of the fake
// platform, answers and events read back from what the page posted.
class Driver {
public:
    using Json = nlohmann::ordered_json;

    explicit Driver(support::FakePlatform& platform) : platform_{platform} {}

    [[nodiscard]] std::vector<Json> posted() const;
    [[nodiscard]] std::size_t loads() const;
    // The messages of every delivery of `event`.
    [[nodiscard]] std::vector<Json> events(std::string_view event) const;

    // Hands the page one step and waits for its answer.
    std::optional<Json> step(Json step);
    std::optional<Json> call(std::string command, Json args);

private:
    support::FakePlatform& platform_;
    std::uint64_t next_id_ = 0;
};

class MainRoadTest : public ::testing::Test {
protected:
    using Json = nlohmann::ordered_json;

    MainRoadTest();
    // grok's adapter plays `scenario` (the main road's own by default).
    explicit MainRoadTest(Json scenario);
    ~MainRoadTest() override;

    // The program in a mount namespace whose /usr/local/bin is the test's.
    void start();
    // start(), then the main page loading for this start.
    void start_page();

    [[nodiscard]] std::filesystem::path data_folder() const { return home_ / "data" / "com.harbrook.redezidid"; }
    [[nodiscard]] std::filesystem::path adapters_file() const { return home_ / "adapters"; }
    [[nodiscard]] std::filesystem::path servers_file() const { return home_ / "codex-servers"; }
    // Sign-in through the browser and the link it hands back; the page boots
    // again signed in.
    void sign_in();
    // The person's own session on grok in workspace 3, in the picked folder;
    // no billing is known for a grok account, so the person allows paid usage.
    std::string start_grok_session();

    // The Codex row's login_state in each "agent:engines" the page got, in order.
    [[nodiscard]] std::vector<Json> codex_login_states() const;
    [[nodiscard]] std::vector<pid_t> adapter_groups() const;
    // What a failure shows: the program's log and what the page posted.
    [[nodiscard]] std::string log_text() const;
    // The index entry of `sid`, as the program left its file.
    [[nodiscard]] Json index_entry(const std::string& sid) const;

    // The "agent:update" payloads of `sid`.
    [[nodiscard]] std::vector<Json> updates(const std::string& sid) const;
    [[nodiscard]] bool listed(const std::string& sid) const;

    // Claude's adapter as the program installs it, its bundled Claude Code
    // signed in with a subscription; `node` on the login PATH starts the
    // scripted adapter in its place.
    void install_claude();

    support::TempDir home_{"corvane-main-road"};
    support::TempDir usr_local_bin_{"corvane-usr-local-bin"};
    support::FakePlatform platform_;
    Driver driver_{platform_};
    support::AdapterScenario scenario_;
    // Every "/usage" the program asks of Claude, once the test lets it answer:
    // the current session is spent, with no reset time.
    support::TempDir claude_gate_folder_{"corvane-claude-gate"};
    std::filesystem::path claude_gate_ = claude_gate_folder_ / "answer";
    support::AdapterScenario claude_scenario_;
    std::unique_ptr<support::Child> program_;
    // The person's login shell, whose environment every engine gets.
    std::string shell_ = "/bin/sh";
    // Whether the clean-ups only report what they would stop or delete.
    bool housekeeping_dry_run_ = true;
};

}  // namespace corvane::test
