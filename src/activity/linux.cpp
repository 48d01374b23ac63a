#include "activity/linux.h"

#include "rt/blocking_call.h"

#include <gio/gio.h>

#include "sys/bus.h"

namespace corvane::activity::linux {

namespace {

// Each call and connect of a read: the idle time is asked for often, and a
// read is worth little once it is late.
constexpr std::chrono::milliseconds call_limit{5'000};

}  // namespace

// A bus that could not be reached at the first read is never tried again;
// one that was reached and restarted since is found again on the next read.
struct Probe::Connection {
    Connection() : link{{}, call_limit} {}
    sys::bus::Link link;
    bool reached = false;
};

namespace {

// The reply of a method without arguments, or none when the call failed.
GVariant* call(GDBusConnection* bus, const char* name, const char* path, const char* member) {
    rt::note_blocking("g_dbus_connection_call_sync");
    return g_dbus_connection_call_sync(bus, name, path, name, member, nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                       sys::bus::timeout_ms(call_limit), nullptr, nullptr);
}

}  // namespace

Probe::Probe() = default;
Probe::~Probe() = default;

std::optional<Activity> Probe::read() {
    std::call_once(opened_, [this] {
        connection_ = std::make_unique<Connection>();
        connection_->reached = connection_->link.connection().has_value();
    });
    if (!connection_->reached) return std::nullopt;
    auto connection = connection_->link.connection();
    if (!connection) return std::nullopt;
    GDBusConnection* bus = (*connection)->get();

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
