#pragma once

// How long the person has been idle and whether the screen is locked, asked
// of GNOME over the session bus (Mutter's idle monitor, GNOME's screen saver).
//
// One Probe per program, registered at start-up. The first read opens its
// session-bus connection; a bus that cannot be reached then is never tried
// again, and every read answers nothing until the program restarts. A bus
// that restarts later is connected to again by the next read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace corvane::activity::linux {

struct Activity {
    // Idle time with millisecond precision.
    std::uint64_t idle_seconds = 0;
    std::uint32_t idle_nanoseconds = 0;
    bool locked = false;

    friend bool operator==(const Activity&, const Activity&) = default;
};

class Probe {
public:
    Probe();
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Blocking; any thread. Nothing when there is no bus or no idle monitor;
    // a missing or failing screen saver reads as not locked.
    [[nodiscard]] std::optional<Activity> read();

private:
    struct Connection;
    std::once_flag opened_;
    std::unique_ptr<Connection> connection_;  // set once, under opened_
};

}  // namespace corvane::activity::linux
