// A name the program owns for its whole run, on a session bus that the test
// restarts while another connection holds that name for a while.

#include "sys/bus.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "support/bus.h"
#include "support/core.h"
#include "support/log_capture.h"

namespace corvane::sys::bus {
namespace {

using namespace std::chrono_literals;

// Initialised before main, so the environment is in place before the tests run. Peer reads the bus
// address through it and the test restarts the bus through it.
support::SessionBusEnvironment& bus_environment = support::add_session_bus_environment();

constexpr const char* name = "org.corvane.SysBusTest";
constexpr const char* path = "/org/corvane/SysBusTest";
constexpr const char* introspection =
    "<node><interface name='org.corvane.SysBusTest'><method name='Ping'/></interface></node>";

// The user data is the test's call counter. A plain int is enough because the call is dispatched
// on the thread that runs the main context. Returning a value also consumes the invocation, so it
// is not unreferenced here; null stands for the empty reply that Ping declares.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* invocation, gpointer data) {
    ++*static_cast<int*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

constexpr GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};

// The served object answers on this thread's main context, so the test runs
// it while it waits.
bool settled(const std::function<bool()>& done) {
    return support::wait_until([&] {
        // Drains whatever is ready without blocking. A blocking iteration could sleep with no
        // event due, and then neither the condition nor the wait's bound would be looked at again.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
    });
}

// A connection of the test's own, made after the restart.
class Peer {
public:
    Peer() {
        // Opens a private connection instead of the process-wide shared one, so the peer has its
        // own unique name and counts as a stranger to the program. The message bus flag makes it
        // register with the daemon, which names and signals depend on. The address is read here,
        // so a peer belongs to the bus running at that moment.
        bus_ = g_dbus_connection_new_for_address_sync(
            bus_environment.bus().address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ == nullptr) throw std::runtime_error("no connection to the test's bus");
    }
    ~Peer() {
        // The signal callback writes into connections_, so the subscription goes before the object
        // does. Closing the connection afterwards also makes the daemon drop any name this peer
        // still holds.
        if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Counts the connections other than this one that the daemon accepts.
    void count_connections() {
        // Signals are delivered through the main context, so the count moves only while settled
        // runs it. The null argument filter lets changes of every name through, and the callback
        // picks out the ones it wants.
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                const gchar* owned = nullptr;
                const gchar* before = nullptr;
                const gchar* after = nullptr;
                g_variant_get(parameters, "(&s&s&s)", &owned, &before, &after);
                // A new connection shows up as a unique name, which starts with a colon, gaining
                // its first owner. (":1.7", "", ":1.7") counts; (":1.7", ":1.7", "") is a
                // disconnect and does not, nor does a well-known name changing hands.
                if (owned[0] == ':' && before[0] == '\0') ++*static_cast<int*>(data);
            },
            &connections_, nullptr);
    }
    [[nodiscard]] int connections() const { return connections_; }

    [[nodiscard]] guint32 call_bus(const char* method) {
        // RequestName takes a flags word beside the name, while the other methods passed here take
        // the name alone; a mismatched signature would be rejected by the daemon.
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method,
                                                      std::string_view{method} == "RequestName"
                                                          ? g_variant_new("(su)", name, 4u)
                                                          : g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
        // Stays 0 when the call fails. The daemon's own answers to these requests start at 1, so a
        // failure cannot pass for success.
        guint32 answer = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        return answer;
    }

    [[nodiscard]] bool someone_else_owns() {
        GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                      nullptr);
        // The daemon answers with an error while nobody owns the name, so the gap between release
        // and retaking reads as false and the caller keeps polling.
        if (reply == nullptr) return false;
        const gchar* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        // Compared before the reply is released, because owner points into the reply's memory.
        const bool other = std::string_view{owner} != g_dbus_connection_get_unique_name(bus_);
        g_variant_unref(reply);
        return other;
    }

    // Calls Ping on the owner of the name; the answer comes while the test
    // runs the main context.
    void ping(bool& answered) {
        // The flag is written from the callback, so it must outlive the call. A failed call writes
        // false, which means a wait on the flag ends early only for a real reply.
        g_dbus_connection_call(
            bus_, name, path, "org.corvane.SysBusTest", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                *static_cast<bool*>(data) = reply != nullptr;
                if (reply != nullptr) g_variant_unref(reply);
            },
            &answered);
    }

private:
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    int connections_ = 0;
};

long count_lines(const std::vector<std::string>& lines, std::string_view line) {
    return std::count(lines.begin(), lines.end(), line);
}

TEST(OwnedName, TakesTheNameAgainOnceTheRestartedBusLetsItAndLogsEachKindOfTroubleOnce) {
    auto& log = support::LogCapture::install();
    int calls = 0;
    // The served object keeps a pointer to calls, which is declared first and so destroyed after
    // owned. The short reconnect delays, 10ms growing to at most 20ms, let several attempts fit
    // into the wait below.
    auto owned = OwnedName::claim(
        name, Served{.path = path, .introspection = introspection, .vtable = &vtable, .user_data = &calls}, 5s,
        Reconnect{.first = 10ms, .most = 20ms});
    ASSERT_TRUE(owned) << owned.error().text;

    bus_environment.bus().restart();
    // Another connection takes the name before the program is back; the
    // program's closed connection is noticed only once the context runs.
    Peer other;
    ASSERT_EQ(other.call_bus("RequestName"), 1u);
    other.count_connections();
    // Several attempts meet the name taken.
    ASSERT_TRUE(settled([&] { return other.connections() >= 4; }));
    ASSERT_EQ(other.call_bus("ReleaseName"), 1u);

    Peer asker;
    // The first peer has released the name by now, so an owner other than the asker is the program
    // back on the restarted bus.
    ASSERT_TRUE(settled([&] { return asker.someone_else_owns(); }));
    bool answered = false;
    asker.ping(answered);
    ASSERT_TRUE(settled([&] { return answered; }));
    // Shows that the object is served on the new connection too, with the original vtable and user
    // data, and not just that the name is held.
    EXPECT_EQ(calls, 1);

    const auto lines = log.take_messages();
    EXPECT_EQ(count_lines(lines, "session bus closed; reconnecting"), 1) << testing::PrintToString(lines);
    EXPECT_EQ(count_lines(lines, "session bus: org.corvane.SysBusTest not taken again (the name is owned by another "
                                 "process); trying again"),
              1)
        << testing::PrintToString(lines);
    // With one line of each kind found above, a total of two proves that nothing else was logged,
    // not even when the name was retaken.
    EXPECT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
}

}  // namespace
}  // namespace corvane::sys::bus
