// The keychain across a session-bus restart: a call under way when the bus
// goes away fails without ending the process, and the next call reaches the
// bus that came back.

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/dbus_service.h"
#include "sys/keychain.h"

namespace corvane::sys::keychain {
namespace {

using namespace std::chrono_literals;

support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

TEST(KeychainOnARestartedBus, ACallCutOffByTheRestartFailsAndTheNextReachesTheNewBus) {
    std::promise<void> restarted;
    std::shared_future<void> restart_done = restarted.get_future().share();
    std::promise<void> reached;
    auto reached_service = reached.get_future();
    {
        support::ScriptedService secrets{"org.freedesktop.secrets", "/org/freedesktop/secrets",
                                         "org.freedesktop.Secret.Service"};
        secrets.script("OpenSession", [&reached, restart_done](const support::DbusCall&) {
            reached.set_value();
            restart_done.wait();
            return support::DbusReply::error("org.freedesktop.Secret.Error.IsLocked", "the collection is locked");
        });
        const Entry entry{"my-corvane-test", "someone"};
        // The store runs its own main context while it waits, as in the
        // program; GLib's shared connection, made with exit-on-close on in
        // that context, would end this process there.
        auto stored = std::async(std::launch::async, [&] { return store(entry, "secret"); });
        ASSERT_EQ(reached_service.wait_for(10s), std::future_status::ready);
        bus_environment.bus().restart();
        restarted.set_value();
        ASSERT_EQ(stored.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(stored.get().has_value());
    }

    // No Secret Service on the new bus, and no activation: the bus's own
    // answer, not the old connection's.
    const auto loaded = load(Entry{"my-corvane-test", "someone"});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().text.find("org.freedesktop.secrets"), std::string::npos) << loaded.error().text;
}

}  // namespace
}  // namespace corvane::sys::keychain
