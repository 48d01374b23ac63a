#pragma once

// The scripted engine adapter: tests/peers/scripted-agent.mjs, an Agent
// Client Protocol agent on the published SDK, run by the pinned Node.js 22
// from tests/peers/node_modules (installed by scripts/deps.sh). A scenario
// file decides its answers and steps; it writes a transcript of every message
// it received. The scenario format is described at the top of the script.
//
// Setup failures (no node_modules, a node that will not start) throw
// std::runtime_error.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/child.h"
#include "support/core.h"

namespace corvane::support {

// The pinned Node.js 22 binary and the adapter script, under source_dir().
[[nodiscard]] std::filesystem::path node22();
[[nodiscard]] std::filesystem::path scripted_agent_script();

// A scenario written to its own temporary folder. When the scenario names no
// "transcript", one in that folder is filled in. Code under test that starts
// adapters itself runs argv() (or node22() and the script with
// CORVANE_ACP_SCENARIO=file()).
class AdapterScenario {
public:
    explicit AdapterScenario(nlohmann::ordered_json scenario);

    [[nodiscard]] const std::filesystem::path& file() const { return file_; }
    [[nodiscard]] const std::filesystem::path& transcript_path() const { return transcript_; }
    [[nodiscard]] std::vector<std::string> argv() const;
    // What the adapter recorded so far, one object per line.
    [[nodiscard]] std::vector<nlohmann::ordered_json> transcript() const;

private:
    TempDir folder_{"corvane-acp"};
    std::filesystem::path file_;
    std::filesystem::path transcript_;
};

// The adapter running as a child in its own process group with pipes on its
// stdin and stdout (stderr goes to a file); destruction kills the group.
class ScriptedAdapter {
public:
    static constexpr std::chrono::milliseconds default_limit = std::chrono::seconds(15);

    explicit ScriptedAdapter(nlohmann::ordered_json scenario);

    // One compact JSON line; false once the adapter closed its stdin.
    [[nodiscard]] bool send(const nlohmann::ordered_json& message);
    // Any bytes as one line ('\n' appended), for malformed input.
    [[nodiscard]] bool send_line(std::string_view line);
    void close_stdin();

    // The next line the adapter wrote, waiting at most `limit`.
    [[nodiscard]] std::optional<std::string> read_line(std::chrono::milliseconds limit = default_limit);
    // The next line parsed as JSON; nothing on time-out or end of stream.
    // A line that is not JSON throws: the adapter broke the framing.
    [[nodiscard]] std::optional<nlohmann::ordered_json> read_message(std::chrono::milliseconds limit = default_limit);

    // The exit status word once the adapter ended within `limit`.
    [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit = default_limit);
    [[nodiscard]] pid_t pid() const { return child_->pid(); }

    [[nodiscard]] const AdapterScenario& scenario() const { return scenario_; }
    [[nodiscard]] std::vector<nlohmann::ordered_json> transcript() const;
    [[nodiscard]] std::string stderr_text() const;

private:
    AdapterScenario scenario_;
    std::filesystem::path stderr_file_;
    std::unique_ptr<Child> child_;
};

}  // namespace corvane::support
