#pragma once

// How the process ends once the orderly quit's clean-up is over.

#include <cstdint>

namespace corvane::shutdown {

struct ExitPlan {
    enum class Kind : std::uint8_t {
        exit = 0,             // end with `code`
        restart = 1,          // the framework's restart
        supervised_exit = 2,  // exit code 75: the supervising unit starts us again
        hand_off = 3,         // start the watchdog's unit, then end
        relaunch = 4,         // systemd-run starts us again shortly, then end
    };
    Kind kind = Kind::exit;
    std::int32_t code = 0;  // only for exit

    [[nodiscard]] static ExitPlan exit_with(std::int32_t code) { return {Kind::exit, code}; }
    [[nodiscard]] static ExitPlan of(Kind kind) { return {kind, 0}; }
    friend bool operator==(const ExitPlan&, const ExitPlan&) = default;
};

// The exit code that asks the supervising systemd unit for a new start.
inline constexpr std::int32_t supervised_exit_code = 75;

}  // namespace corvane::shutdown
