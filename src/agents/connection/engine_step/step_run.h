#pragma once

// One engine step from its launch to its clean-up: the sweep of earlier
// leftovers, the private scratch folder, the step's tools at the host, the
// adapter and its connection, the conversation under the step's deadline
// and the service's stop, the step's end message, and the removal of every
// trace on disk (scratch folder, MCP logs, Claude's transcript).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/acp/acp.h"
#include "agents/connection/engine_step/cleanup.h"
#include "agents/connection/engine_step/records.h"
#include "rt/oneshot.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::engine_step {

struct Launch {
    std::string program;
    std::vector<std::string> args{};
    std::vector<std::pair<std::string, std::string>> env{};  // the child's whole environment
    std::optional<std::filesystem::path> claude_dir{};
};

// Grace after the order's seconds for the run to wrap up.
inline constexpr std::chrono::seconds run_grace{2};
// Waits before each try to remove Claude's transcript: it may be written late.
inline constexpr std::array<std::chrono::milliseconds, 4> transcript_waits{
    std::chrono::milliseconds{0}, std::chrono::milliseconds{300}, std::chrono::milliseconds{700},
    std::chrono::milliseconds{1500}};

// The service's stop of a running step. Stopping twice is stopping once;
// dropping the source without stopping also stops.
class StopSource {
public:
    StopSource();
    void stop();
    // The run's side; taken once.
    [[nodiscard]] rt::OneshotReceiver<std::monostate> take_watch();

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct RunOptions {
    rt::Clock* clock = nullptr;
    acp::Budgets budgets{};
};

// Ends by sending Msg::End with the step's outcome, then cleans up.
[[nodiscard]] boost::asio::awaitable<void> run_with(Launch launch, std::filesystem::path steps_folder, Order order,
                                                    MsgSender sender, rt::OneshotReceiver<std::monostate> stop,
                                                    std::shared_ptr<StepHost> host, RunOptions options);

// The folders a step worked in: the scratch folder, and the one the engine
// reported when it differs.
[[nodiscard]] std::vector<std::filesystem::path> worked_in(const std::filesystem::path& scratch,
                                                           const std::optional<std::string>& reported);

}  // namespace corvane::agents::engine_step
