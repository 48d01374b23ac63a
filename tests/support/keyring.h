#pragma once

// A real Secret Service on a private bus: gnome-keyring-daemon with only its
// secrets component, a temporary HOME and XDG folders, and its login keyring
// created and unlocked with a known password, so libsecret's default
// collection works without a prompt.
//
// libsecret caches its service connection (and an open session) per process:
// start one keyring per test binary, after its bus (add_keyring_environment).

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/child.h"
#include "support/core.h"

namespace corvane::support {

class Keyring {
public:
    static constexpr const char* default_password = "pw";

    // Starts the daemon on `bus` and waits (bounded) until the default
    // collection answers. The bus must outlive the keyring.
    explicit Keyring(const SessionBus& bus);
    ~Keyring();
    Keyring(const Keyring&) = delete;
    Keyring& operator=(const Keyring&) = delete;

    // The daemon's HOME: its keyrings live under .local/share/keyrings.
    [[nodiscard]] const std::filesystem::path& home() const { return home_.path(); }

    // Locks the default collection through the Secret Service, as the
    // desktop does on its own (a timeout, the person's choice): its items
    // stay, but nothing reads, writes or deletes them until it is unlocked.
    // The daemon has no prompter on this bus, so a call that would ask the
    // person to unlock is refused at once. Throws when the service refuses.
    void lock();
    // Unlocks it again with the known password, without a prompt.
    void unlock();

private:
    TempDir home_{"corvane-keyring"};
    std::string address_;
    std::unique_ptr<Child> daemon_;
};

// Owns the binary's keyring from before the first test to after the last;
// register it after the bus environment so it stops first.
class KeyringEnvironment : public testing::Environment {
public:
    explicit KeyringEnvironment(SessionBusEnvironment& bus) : bus_{bus} {}
    void SetUp() override;
    void TearDown() override;
    [[nodiscard]] Keyring& keyring();

private:
    SessionBusEnvironment& bus_;
    std::unique_ptr<Keyring> keyring_;
};

// Registers a KeyringEnvironment with GoogleTest, which owns it:
//   auto& bus_environment = support::add_session_bus_environment();
//   auto& keyring_environment = support::add_keyring_environment(bus_environment);
[[nodiscard]] KeyringEnvironment& add_keyring_environment(SessionBusEnvironment& bus);

}  // namespace corvane::support
