#pragma once

// The quit state and the one entry to quitting. Start-up and the main
// window's close handling read only the phase.

#include <atomic>
#include <cstdint>

namespace corvane::framework {
class App;
}

namespace corvane::shutdown {

enum class Phase : std::uint8_t {
    running = 0,
    cleaning_up = 1,  // the orderly quit's clean-up has started
    exiting = 2,      // the clean-up has finished; exits go through
};

// Registered by the setup step with all flags clear. Any thread.
class ShutdownState {
public:
    [[nodiscard]] Phase phase() const { return phase_.load(); }
    void set_phase(Phase phase) { phase_.store(phase); }

    // Set once when the orderly quit starts its clean-up, never cleared.
    [[nodiscard]] bool is_cleaning_up() const { return cleaning_up_.load(); }

private:
    std::atomic<Phase> phase_{Phase::running};
    std::atomic<bool> cleaning_up_{false};
};

// Starts quitting with `code`. Does nothing while a quit is under way
// (phase not running). Requires the quit state to be registered. Returns at
// once; the program ends from the event loop.
void quit(framework::App& app, std::int32_t code);

}  // namespace corvane::shutdown
