#include "activity/linux.h"

#include "rt/blocking_call.h"

#include <gio/gio.h>

namespace corvane::activity::linux {

struct Probe::Connection {
    explicit Connection(GDBusConnection* bus_in) : bus{bus_in} {}
    ~Connection() {
        if (bus != nullptr) g_object_unref(bus);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    GDBusConnection* bus = nullptr;  // none when the bus could not be reached
};

namespace {

GDBusConnection* open_session_bus() {
    // A connection of our own rather than GLib's shared one, so that the
    // probe's one attempt is exactly the attempt made here.
    rt::note_blocking("activity: session bus connect");
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// The reply of a method without arguments, or none when the call failed.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* member) {
    rt::note_blocking("g_dbus_connection_call_sync");
    return g_dbus_connection_call_sync(bus, name, path, name, member, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                       nullptr, nullptr);
}

}  // namespace

Probe::Probe() = default;
Probe::~Probe() = default;

std::optional<Activity> Probe::read() {
    std::call_once(opened_, [this] { connection_ = std::make_unique<Connection>(open_session_bus()); });
    GDBusConnection* bus = connection_->bus;
    if (bus == nullptr) return std::nullopt;

    GVariant* idle = call(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "GetIdletime");
    if (idle == nullptr) return std::nullopt;
    const bool idle_ok = g_variant_is_of_type(idle, G_VARIANT_TYPE("(t)"));
    guint64 millis = 0;
    if (idle_ok) g_variant_get(idle, "(t)", &millis);
    g_variant_unref(idle);
    if (!idle_ok) return std::nullopt;

    bool locked = false;
    if (GVariant* active = call(bus, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "GetActive")) {
        if (g_variant_is_of_type(active, G_VARIANT_TYPE("(b)"))) {
            gboolean value = FALSE;
            g_variant_get(active, "(b)", &value);
            locked = value == TRUE;
        }
        g_variant_unref(active);
    }
    return Activity{.idle_seconds = millis / 1000,
                    .idle_nanoseconds = static_cast<std::uint32_t>(millis % 1000) * 1'000'000U,
                    .locked = locked};
}

}  // namespace corvane::activity::linux
