// The keychain across a session-bus restart: a call under way when the bus
// goes away fails without ending the process, the next call reaches the
// bus that came back, and a keychain that worked before the restart works
// again on the new bus.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/core.h"
#include "support/dbus_service.h"
#include "support/keyring.h"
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

// GLib's default main loop on a thread of its own, as the program runs it
// (the GUI's, or headless mode's) for its whole life: a connection's closed
// signal runs there.
class DefaultLoop {
public:
    DefaultLoop() : loop_{g_main_loop_new(nullptr, FALSE)}, thread_{[loop = loop_] { g_main_loop_run(loop); }} {}
    ~DefaultLoop() {
        // Queued rather than quit at once: a quit before the loop runs is lost.
        g_idle_add(
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
    }
    DefaultLoop(const DefaultLoop&) = delete;
    DefaultLoop& operator=(const DefaultLoop&) = delete;

private:
    GMainLoop* loop_;
    std::thread thread_;
};

// The loaded secret, "(no item)" or the error's text.
std::string read(const Entry& entry) {
    const auto loaded = load(entry);
    if (!loaded) return loaded.error().text;
    return loaded->value_or("(no item)");
}

TEST(KeychainOnARestartedBus, StoresAndReadsAgainSoonAfterTheBusComesBack) {
    const DefaultLoop loop;
    const Entry entry{"my-corvane-test", "across a restart"};
    {
        // libsecret keeps the service it found, and with it the connection.
        const support::Keyring before{bus_environment.bus()};
        ASSERT_TRUE(store(entry, "before").has_value());
        ASSERT_EQ(read(entry), "before");
        bus_environment.bus().restart();
    }
    // The old daemon went with its bus; a new one serves an empty keyring.
    const support::Keyring after{bus_environment.bus()};
    EXPECT_TRUE(support::wait_until(
        [&] { return store(entry, "after").has_value() && read(entry) == "after"; }, 5s));
    EXPECT_TRUE(remove(entry).has_value());
    EXPECT_EQ(read(entry), "(no item)");
}

}  // namespace
}  // namespace corvane::sys::keychain
