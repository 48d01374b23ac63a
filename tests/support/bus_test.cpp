/*
 * Checks the private session bus from the client side, using GLib connections against the daemon
 * that the fixture runs. One bus, registered before main, serves the whole binary; the last test
 * also nests a second one inside it to watch the environment variable change and come back.
 * Connections made by explicit address are used wherever a daemon is going to die or a second view
 * of the bus is needed. The helpers hand over references that the calling test must release.
 */
#include "support/bus.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace corvane {
namespace {

// Initialised before main runs, so the environment is registered by the time GoogleTest starts.
// The bus itself exists only from SetUp on, which is why the tests fetch it through bus().
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

// A connection of the test's own to an address; null when none can be made.
GDBusConnection* connect_to(const std::string& address) {
    // The error is taken only to be freed, since callers judge by the null result and some of them
    // expect it. The message-bus flag makes GLib perform the Hello handshake that a bus daemon
    // requires before other calls. The caller owns the returned connection.
    GError* error = nullptr;
    auto* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return connection;
}

// Calls a method of the bus daemon itself and waits up to 5000 ms. An error is recorded as a test
// failure and returns null, so this does not suit calls that are meant to fail. A floating args is
// consumed by the call; the caller releases the reply.
GVariant* call_bus(GDBusConnection* connection, const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error != nullptr) ADD_FAILURE() << method << ": " << error->message;
    g_clear_error(&error);
    return reply;
}

// Whether `name` has an owner on the bus `connection` reaches; nothing
// when the bus does not answer.
std::optional<bool> has_owner(GDBusConnection* connection, const char* name) {
    GVariant* reply = call_bus(connection, "NameHasOwner", g_variant_new("(s)", name), "(b)");
    // Kept apart from false, so a daemon that does not answer can pass neither for "owned" nor for
    // "not owned".
    if (reply == nullptr) return std::nullopt;
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present == TRUE;
}

TEST(SessionBus, IsTheSessionBusOfTheProcessAndCarriesNames) {
    const auto& bus = bus_environment.bus();
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), bus.address());

    // GLib's own session connection lands on the private bus: a name it owns
    // is seen from a second connection made by address.
    GError* error = nullptr;
    // This is GLib's shared connection, which it finds through the session address rather than one
    // passed in here.
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(session, nullptr) << error->message;
    GVariant* owned = call_bus(session, "RequestName", g_variant_new("(su)", "org.corvane.SupportTest", 0u), "(u)");
    ASSERT_NE(owned, nullptr);
    guint32 outcome = 0;
    g_variant_get(owned, "(u)", &outcome);
    EXPECT_EQ(outcome, 1u);  // primary owner
    g_variant_unref(owned);

    GDBusConnection* other = connect_to(bus.address());
    ASSERT_NE(other, nullptr);
    // Asked while the first connection is still open, because the daemon releases a name when its
    // owner disconnects.
    EXPECT_EQ(has_owner(other, "org.corvane.SupportTest"), true);
    g_object_unref(other);
    g_object_unref(session);
}

TEST(SessionBus, RestartClosesEveryConnectionAndListensAgainAtTheSameAddress) {
    auto& bus = bus_environment.bus();
    // A copy, since address() returns a reference and the value from before the restart is needed
    // for comparison.
    const std::string address = bus.address();
    const pid_t daemon = bus.daemon_pid();
    // Made by address because GLib's shared session connection is set by default to end the
    // process when the bus closes it, which the restart would trigger.
    GDBusConnection* before = connect_to(address);
    ASSERT_NE(before, nullptr);
    GVariant* owned = call_bus(before, "RequestName", g_variant_new("(su)", "org.corvane.BeforeRestart", 0u), "(u)");
    ASSERT_NE(owned, nullptr);
    g_variant_unref(owned);

    bus.restart();
    EXPECT_NE(bus.daemon_pid(), daemon);
    EXPECT_EQ(bus.address(), address);
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), address);
    // The old connection is gone with its daemon; a new one at the same
    // address reaches a daemon that knows none of the old names.
    GError* error = nullptr;
    // Called directly rather than through call_bus, which would turn the expected error into a
    // test failure.
    GVariant* late = g_dbus_connection_call_sync(before, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_EQ(late, nullptr);
    if (late != nullptr) g_variant_unref(late);
    g_clear_error(&error);
    g_object_unref(before);
    GDBusConnection* after = connect_to(address);
    ASSERT_NE(after, nullptr);
    // An answer of false, not an absent one, shows that the new daemon is responding and has no
    // record of the name.
    EXPECT_EQ(has_owner(after, "org.corvane.BeforeRestart"), false);
    g_object_unref(after);
}

TEST(SessionBus, RestoresTheAddressAndStopsItsDaemonWhenDropped) {
    const std::string outer = bus_environment.bus().address();
    struct Case {
        const char* name;
        bool previously_set;
    };
    // Covers both ways the destructor can leave the variable: put back to the outer address, or
    // unset again. The second case sets the outer address back by hand so that later tests still
    // find the binary's bus.
    for (const auto& c : {Case{"address set before", true}, Case{"no address before", false}}) {
        SCOPED_TRACE(c.name);
        if (!c.previously_set) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        pid_t daemon = 0;
        std::string inner_address;
        {
            // The inner scope destroys this bus before the checks below; pid and address are
            // copied out first.
            support::SessionBus inner;
            daemon = inner.daemon_pid();
            inner_address = inner.address();
            EXPECT_NE(inner_address, outer);
            EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), inner_address);
            GDBusConnection* connection = connect_to(inner_address);
            EXPECT_NE(connection, nullptr);
            if (connection != nullptr) g_object_unref(connection);
        }
        const char* now = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (c.previously_set) {
            // Fatal, because building a string from a null pointer is undefined.
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(std::string(now), outer);
        } else {
            EXPECT_EQ(now, nullptr);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", outer.c_str(), 1);
        }
        // Killed and reaped: no such process, and nothing listens any more.
        EXPECT_EQ(::kill(daemon, 0), -1);
        // A killed process that nobody has waited for still accepts signal 0, so ESRCH shows that
        // it was reaped too.
        EXPECT_EQ(errno, ESRCH);
        GDBusConnection* late = connect_to(inner_address);
        EXPECT_EQ(late, nullptr);
        if (late != nullptr) g_object_unref(late);
    }
}

}  // namespace
}  // namespace corvane
