#pragma once

// The program on a fake platform that announces engine steps on its
// realtime link, with an installed Claude adapter whose place the scripted
// adapter takes. The agent side runs on a manual clock that the test moves,
// so no part can come early.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/accounts/profiles/profiles.h"
#include "rt/clock.h"
#include "support/acp_peer.h"
#include "support/core.h"
#include "support/fake_platform.h"
#include "program.h"

namespace corvane::support {
class LogCapture;
}

namespace corvane::test {

inline const std::string step = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view claim_path = "/api/corvane/desktop/engine/step";
inline constexpr std::string_view part_path = "/api/corvane/desktop/engine/step/part";
inline constexpr std::uint64_t user = 7;
// A bound on each wait, not a budget: a loaded machine runs the program slowly.
inline constexpr std::chrono::seconds wait_bound{90};
inline constexpr std::chrono::milliseconds time_step{100};

class EngineStepProgram : public ::testing::Test {
protected:
    EngineStepProgram();
    ~EngineStepProgram() override;

    void SetUp() override;
    // The link's task ends on its own once closed, as at quit. Tasks asleep
    // on the manual clock are out of the runtime's reach: the runtime stops
    // first, then the clock lets them go into its stopped queue, then the
    // program goes.
    void TearDown() override;

    void sign_in();
    [[nodiscard]] bool logged(std::string_view line);

    // The adapter install as the program lays it out, its Claude Code signed
    // in; Node.js on the path starts the scripted adapter in its place and
    // notes the id of each started in a step folder.
    void install_claude();

    [[nodiscard]] std::filesystem::path scratch() const;
    [[nodiscard]] std::filesystem::path transcript() const;
    // A Claude account of its own, as every Claude account is, and the
    // readiness pass that finds it signed in.
    void add_account();

    [[nodiscard]] bool claude_ready() const;
    [[nodiscard]] std::string rows_text() const;
    [[nodiscard]] std::vector<support::RecordedRequest> sent(std::string_view path) const;
    [[nodiscard]] std::vector<nlohmann::ordered_json> parts() const;
    // Waits for the `count`th part with the clock standing still; notes the
    // manual instant it was seen at.
    [[nodiscard]] bool part_arrived(std::size_t count);
    // Moves the clock in small steps until the `count`th part arrives. Other
    // tasks sleep on the same clock, so a step may land while the relay is
    // between reading the time and going to sleep: a part then comes a
    // step late, never early. The exact instants are the relay's own test's.
    [[nodiscard]] bool part_in_time(std::size_t count);
    [[nodiscard]] std::chrono::milliseconds since_start() const;
    [[nodiscard]] bool prompted() const;

    support::LogCapture& logs_;
    std::vector<std::string> seen_;
    support::TempDir home_{"corvane-step"};
    support::TempDir bin_{"corvane-bin"};
    support::TempDir ctl_{"corvane-ctl"};
    support::FakePlatform platform_;
    OpenedPages opened_;
    std::unique_ptr<rt::ManualClock> clock_ = std::make_unique<rt::ManualClock>();
    std::chrono::steady_clock::time_point start_ = clock_->monotonic_now();
    std::vector<std::chrono::milliseconds> arrivals_;
    support::AdapterScenario scenario_;
    std::unique_ptr<Program> program_;
    framework::App* app_ = nullptr;
    agents::profiles::Profile account_;
    bool signed_in_ = false;

private:
    [[nodiscard]] std::string scratch_text() const;
};

}  // namespace corvane::test
