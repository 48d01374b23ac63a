#pragma once

// The facts every part of the agent side shares: the data folder, the home
// folder, the clock and the program's flags. Start-up registers it before
// any subsystem's own state; each subsystem keeps the rest in its own.

#include <atomic>
#include <filesystem>
#include <optional>

namespace corvane::rt {
class Clock;
}

namespace corvane::agents {

struct SharedFacts {
    std::filesystem::path data_dir{};
    std::filesystem::path home{};
    bool release_app = false;
    // Time of the sign-in deadlines, the gate and the periodic tasks; the
    // system clock when none. Outlives the state.
    rt::Clock* clock = nullptr;
    // Whether the program runs headless; none reads this process's flags.
    std::optional<bool> headless{};
};

class AgentsState {
public:
    explicit AgentsState(SharedFacts facts);
    AgentsState(const AgentsState&) = delete;
    AgentsState& operator=(const AgentsState&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }
    [[nodiscard]] bool release_app() const { return release_app_; }
    // Start attempts: an agent needs Full permission on a headless computer.
    [[nodiscard]] bool headless() const { return headless_; }

    std::atomic<bool> stopping{false};

private:
    const std::filesystem::path data_dir_;
    const std::filesystem::path home_;
    const bool release_app_;
    rt::Clock* clock_;
    bool headless_;
};

}  // namespace corvane::agents
