#pragma once

// A private D-Bus session bus: its own dbus-daemon with a configuration of
// ours (no service activation, so nothing on the machine starts behind a
// test's back), listening in a temporary folder.
//
// GLib and libsecret cache their session-bus connection for the life of the
// process, so a test binary keeps one bus for all its tests: register a
// SessionBusEnvironment (add_session_bus_environment) and use its bus.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/core.h"

namespace corvane::support {

class SessionBus {
public:
    // Starts the daemon and waits (bounded) for its address. While the object
    // lives, DBUS_SESSION_BUS_ADDRESS names this bus; the destructor kills the
    // daemon and puts the previous value (or its absence) back. setenv is not
    // thread-safe: make and drop a bus while the test runs no other threads.
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Kills the daemon and starts a new one on the same socket: every
    // connection to the bus closes, and new ones reach the new daemon at the
    // same address. Returns once the new daemon listens.
    void restart();
    // restart() in two steps: stop() kills the daemon, so that every
    // connection closes and new ones are refused (its socket file stays),
    // until start() starts a new one on the same socket.
    void stop();
    void start();

    // The socket the daemon listens on.
    [[nodiscard]] std::filesystem::path socket() const { return folder_ / "bus"; }

    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] pid_t daemon_pid() const { return daemon_->pid(); }

private:
    std::string start_daemon();  // its address

    TempDir folder_{"corvane-bus"};
    std::unique_ptr<Child> daemon_;
    std::string address_;
    std::optional<std::string> previous_address_;
};

// Whether `name` has an owner on the session bus DBUS_SESSION_BUS_ADDRESS
// names, asked from outside this process (gdbus).
[[nodiscard]] bool name_has_owner(const std::string& name);

// Owns the binary's bus from before the first test to after the last.
class SessionBusEnvironment : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
    // The running bus; only between SetUp and TearDown.
    [[nodiscard]] SessionBus& bus();

private:
    std::unique_ptr<SessionBus> bus_;
};

// Registers a SessionBusEnvironment with GoogleTest, which owns it. Call once
// per binary at namespace scope, before main runs the tests:
//   support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();
[[nodiscard]] SessionBusEnvironment& add_session_bus_environment();

}  // namespace corvane::support
