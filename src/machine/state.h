#pragma once

// Machine presence: the facts the heartbeat loop shares with the realtime
// link. Only what the link reads and signals lives here so far.
//
// Threads: every method may be called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "rt/notify.h"

namespace corvane::machine {

class MachineState {
public:
    MachineState() = default;
    MachineState(const MachineState&) = delete;
    MachineState& operator=(const MachineState&) = delete;

    // The id the platform registered for this install; empty until then.
    [[nodiscard]] std::string machine_uid() const;
    void set_machine_uid(std::string uid);

    // `contract`.`socket` of the last good heartbeat reply; 0 is none.
    [[nodiscard]] std::uint64_t socket_contract() const { return socket_contract_.load(); }
    void set_socket_contract(std::uint64_t contract) { socket_contract_.store(contract); }

    // The link came up, or stayed down past its grace: raises the flag and
    // wakes the heartbeat loop so it re-evaluates its timing.
    void signal_link_changed();
    // Reads and clears the flag.
    [[nodiscard]] bool take_link_changed() { return link_changed_.exchange(false); }

    // Asks for a beat at once: raises the kick-now flag and wakes the loop.
    void kick_now();
    [[nodiscard]] bool take_kick_now() { return kick_now_.exchange(false); }

    // What the heartbeat loop waits on between beats. A wake-up sent while
    // the loop is busy is kept for its next wait.
    [[nodiscard]] rt::Notify& wake() { return wake_; }

private:
    mutable std::mutex mutex_;
    std::string machine_uid_;  // guarded by mutex_
    std::atomic<std::uint64_t> socket_contract_{0};
    std::atomic<bool> link_changed_{false};
    std::atomic<bool> kick_now_{false};
    rt::Notify wake_;
};

}  // namespace corvane::machine
