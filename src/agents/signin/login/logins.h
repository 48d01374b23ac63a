#pragma once

// Engine sign-in bookkeeping, one slot per engine: the current attempt, its
// progress and its child. Start-up registers it beside the agents state;
// every method may be called from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "agents/engines/descriptors/descriptors.h"
#include "agents/signin/login/login.h"
#include "rt/locked.h"

namespace corvane::rt {
class Clock;
}

namespace corvane::agents::login {

// Lock order: login_watch, login_children, login_states. Children are
// released, not killed, except by kill_login_children.
class Logins {
public:
    // `clock` times the attempts' deadlines and outlives the state; a
    // headless computer gives an attempt the longer window; `data_dir`, the
    // program's data folder, holds the sign-in programs and the accounts.
    Logins(rt::Clock& clock, bool headless, std::filesystem::path data_dir = {})
        : data_dir_{std::move(data_dir)}, clock_{&clock}, headless_{headless} {}
    Logins(const Logins&) = delete;
    Logins& operator=(const Logins&) = delete;

    [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
    [[nodiscard]] rt::Clock& clock() const { return *clock_; }
    [[nodiscard]] bool headless() const { return headless_; }

    [[nodiscard]] std::uint64_t login_begin(engines::EngineId engine);
    [[nodiscard]] bool login_is_live(engines::EngineId engine) const;
    [[nodiscard]] bool login_is_mine(engines::EngineId engine, std::uint64_t generation) const;
    void login_end(engines::EngineId engine, std::uint64_t generation);
    [[nodiscard]] std::optional<LoginState> login_state_of(engines::EngineId engine) const;
    void set_login_state(engines::EngineId engine, std::optional<LoginState> state);
    void register_login_child(engines::EngineId engine, LoginChild child);
    // Only while `generation` is the engine's current attempt; otherwise the
    // child is released unregistered.
    [[nodiscard]] bool register_current_login_child(engines::EngineId engine, std::uint64_t generation,
                                                    LoginChild child);
    [[nodiscard]] std::optional<LoginChild> take_login_child(engines::EngineId engine);
    // Ends the attempt and writes its last state in one step, only while it
    // is current.
    bool finish_current_login(engines::EngineId engine, std::uint64_t generation, std::optional<LoginState> state);
    // Whatever the attempt; the caller kills the returned child.
    [[nodiscard]] std::optional<LoginChild> cancel_login(engines::EngineId engine);
    // Ends every sign-in: states cleared, children killed outside the locks.
    void kill_login_children();

    rt::Locked<std::map<engines::EngineId, LoginWatch>> login_watch;
    rt::Locked<std::map<engines::EngineId, LoginState>> login_states;
    rt::Locked<std::map<engines::EngineId, LoginChild>> login_children;

private:
    const std::filesystem::path data_dir_;
    rt::Clock* clock_;
    bool headless_;
    std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace corvane::agents::login
