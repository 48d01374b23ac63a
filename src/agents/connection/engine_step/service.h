#pragma once

// The engine-step service: for a step the platform announced, claims the
// order, takes the account's slot, prepares the launch, runs the step and
// relays what it produces back as numbered parts at a measured pace, until
// one final part closes the step. Refusals are one failure part with a word.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/connection/engine_step/door.h"
#include "agents/connection/engine_step/step_run.h"
#include "agents/connection/engine_step/step_tools.h"

namespace corvane::framework {
class App;
}

namespace corvane::agents::engine_step {

inline constexpr std::size_t piece_max = 16'384;
inline constexpr std::size_t flush_at = 4096;
inline constexpr std::chrono::milliseconds text_wait{400};
inline constexpr std::chrono::seconds keep_alive{2};

// The pacing of one step's relay.
struct Pace {
    std::string text{};  // received and not yet sent
    std::chrono::steady_clock::time_point last{};
    std::uint64_t seq = 0;
    std::uint64_t room = 0;  // answer bytes still allowed
    bool truncated = false;

    [[nodiscard]] std::chrono::steady_clock::time_point due() const;
    // Empties `text` into pieces of at most 16,384 bytes.
    [[nodiscard]] std::vector<std::string> rest();
};

// The application's step host: the step's tools in StepTools, offered to
// the engine through the broker.
class AppSteps final : public StepHost {
public:
    explicit AppSteps(framework::App& app) : app_{app} {}
    [[nodiscard]] std::expected<Json, std::string> open(const std::string& key, const std::vector<Tool>& tools,
                                                        MsgSender sender) override;
    void close(const std::string& key) override;

private:
    framework::App& app_;
};

// Starts `serve` for the step on the runtime and returns at once.
void begin(framework::App& app, std::string step);
[[nodiscard]] boost::asio::awaitable<void> serve(framework::App& app, std::string step);

[[nodiscard]] boost::asio::awaitable<void> refuse(Door& door, std::string_view engine, std::string_view reason,
                                                  std::chrono::steady_clock::time_point started, rt::Clock& clock);

// The relay loop of one step.
[[nodiscard]] boost::asio::awaitable<Outcome> drive(Door& door, MsgReceiver& messages, StopSource& stop,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::uint64_t answer_max, rt::Clock& clock);

struct AnswerDeps {
    rt::Runtime& runtime;
    rt::Clock& clock;
    std::shared_ptr<StepHost> host{};
    acp::Budgets budgets{};
};

// Starts the run, relays it, waits for the run's task and gives the outcome.
[[nodiscard]] boost::asio::awaitable<Outcome> answer(Launch launch, Door& door, std::filesystem::path steps_folder,
                                                     Order order, AnswerDeps deps);

}  // namespace corvane::agents::engine_step
