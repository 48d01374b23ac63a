#include "sys/bus.h"

#include <algorithm>
#include <utility>

#include <gio/gio.h>

#include "log/log.h"
#include "rt/blocking_call.h"

namespace corvane::sys::bus {

namespace {

constexpr std::string_view log_target = "corvane::sys";

constexpr auto bus_flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// RequestName flag and replies of the bus daemon.
constexpr guint32 do_not_queue = 4;
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown bus error";
    g_clear_error(&error);
    return text;
}

std::expected<std::string, std::string> session_address() {
    GError* error = nullptr;
    rt::note_blocking("g_dbus_address_get_for_bus_sync");
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return std::unexpected(take_message(error));
    std::string text{address};
    g_free(address);
    return text;
}

std::expected<GDBusConnection*, std::string> open(const std::string& address) {
    GError* error = nullptr;
    rt::note_blocking("g_dbus_connection_new_for_address_sync");
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(), bus_flags, nullptr, nullptr, &error);
    if (bus == nullptr) return std::unexpected(take_message(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

GVariant* request_name_arguments(const std::string& name) { return g_variant_new("(su)", name.c_str(), do_not_queue); }

// The RequestName reply (consumed) or its error (consumed).
std::expected<void, Unowned> requested(GVariant* reply, GError* error) {
    if (reply == nullptr)
        return std::unexpected(Unowned{Unowned::Kind::no_bus, "the name could not be requested: " + take_message(error)});
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == primary_owner || answer == already_owner) return {};
    return std::unexpected(Unowned{Unowned::Kind::taken, "the name is owned by another process"});
}

GDBusConnection* shared_session_bus() {
    rt::note_blocking("g_bus_get_sync");
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// A connection given up on: nothing waits for its close.
void discard(GDBusConnection* bus) {
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

Variant::~Variant() {
    if (value_ != nullptr) g_variant_unref(value_);
}

Connection::~Connection() {
    if (bus_ == nullptr) return;
    rt::note_blocking("g_dbus_connection_close_sync");
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

std::expected<Connection, std::string> connect() {
    auto address = session_address();
    if (!address) return std::unexpected(address.error());
    auto bus = open(*address);
    if (!bus) return std::unexpected(bus.error());
    return Connection{*bus};
}

SharedSession::SharedSession() : bus_{shared_session_bus()} {
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
}

SharedSession::~SharedSession() {
    if (bus_ != nullptr) g_object_unref(bus_);
}

struct OwnedName::Impl {
    std::string name;
    Served served;
    int call_limit_ms = 0;
    Reconnect reconnect;
    std::string address;  // the session bus's, read once: a restarted bus comes back on it
    GDBusNodeInfo* node = nullptr;
    GMainContext* context = nullptr;
    std::weak_ptr<Impl> self;

    GDBusConnection* bus = nullptr;  // none while reconnecting
    guint registration = 0;
    gulong closed_handler = 0;
    GSource* retry = nullptr;          // the wait before the next attempt
    GCancellable* attempt = nullptr;   // the attempt under way
    std::chrono::milliseconds delay{}; // of the wait after a failed attempt
    bool refusal_logged = false;       // once per outage

    ~Impl() {
        if (retry != nullptr) {
            g_source_destroy(retry);
            g_source_unref(retry);
        }
        // The attempt's callbacks find this gone and drop what they made.
        if (attempt != nullptr) {
            g_cancellable_cancel(attempt);
            g_object_unref(attempt);
        }
        if (bus != nullptr) {
            g_signal_handler_disconnect(bus, closed_handler);
            g_dbus_connection_unregister_object(bus, registration);
            // Released before the close returns, so a restarted program
            // finds the name free.
            rt::note_blocking("g_dbus_connection_call_sync");
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, call_limit_ms, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
            rt::note_blocking("g_dbus_connection_close_sync");
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
        if (context != nullptr) g_main_context_unref(context);
    }

    std::expected<guint, Unowned> serve(GDBusConnection* connection) const {
        GError* error = nullptr;
        const guint id = g_dbus_connection_register_object(connection, served.path.c_str(), node->interfaces[0],
                                                           served.vtable, served.user_data, nullptr, &error);
        if (id == 0)
            return std::unexpected(Unowned{Unowned::Kind::no_bus, "the object could not be served: " + take_message(error)});
        return id;
    }

    void adopt(GDBusConnection* connection, guint id) {
        bus = connection;
        registration = id;
        closed_handler = g_signal_connect(bus, "closed", G_CALLBACK(on_closed), this);
        delay = reconnect.first;
        refusal_logged = false;
    }

    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
        auto& impl = *static_cast<Impl*>(data);
        g_signal_handler_disconnect(impl.bus, impl.closed_handler);
        g_dbus_connection_unregister_object(impl.bus, impl.registration);
        g_object_unref(impl.bus);
        impl.bus = nullptr;
        impl.registration = 0;
        // One line per outage; the attempts until the bus is back stay quiet.
        log::warn(log_target, "session bus closed; reconnecting");
        impl.wait_then_attempt();
    }

    void wait_then_attempt() {
        retry = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(retry, on_retry, new std::weak_ptr<Impl>{self}, delete_weak);
        g_source_attach(retry, context);
        delay = std::min(delay * 2, reconnect.most);
    }

    static void delete_weak(gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); }

    static gboolean on_retry(gpointer data) {
        auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        if (!impl) return G_SOURCE_REMOVE;
        g_source_unref(impl->retry);
        impl->retry = nullptr;
        impl->attempt = g_cancellable_new();
        g_dbus_connection_new_for_address(impl->address.c_str(), bus_flags, nullptr, impl->attempt, on_connected,
                                          new std::weak_ptr<Impl>{impl->self});
        return G_SOURCE_REMOVE;
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<std::weak_ptr<Impl>> holder{static_cast<std::weak_ptr<Impl>*>(data)};
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        auto impl = holder->lock();
        if (!impl) {
            g_clear_error(&error);
            if (connection != nullptr) discard(connection);
            return;
        }
        if (connection == nullptr) {
            impl->failed(Unowned{Unowned::Kind::no_bus, take_message(error)});
            return;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        auto id = impl->serve(connection);
        if (!id) {
            discard(connection);
            impl->failed(id.error());
            return;
        }
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", request_name_arguments(impl->name), G_VARIANT_TYPE("(u)"),
                               G_DBUS_CALL_FLAGS_NONE, impl->call_limit_ms, impl->attempt, on_requested,
                               new Requesting{impl->self, connection, *id});
    }

    struct Requesting {
        std::weak_ptr<Impl> impl;
        GDBusConnection* connection;
        guint registration;
    };

    static void on_requested(GObject*, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Requesting> requesting{static_cast<Requesting*>(data)};
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(requesting->connection, result, &error);
        auto outcome = requested(reply, error);
        auto impl = requesting->impl.lock();
        if (impl && outcome && !g_dbus_connection_is_closed(requesting->connection)) {
            g_object_unref(impl->attempt);
            impl->attempt = nullptr;
            impl->adopt(requesting->connection, requesting->registration);
            return;
        }
        g_dbus_connection_unregister_object(requesting->connection, requesting->registration);
        discard(requesting->connection);
        if (impl) impl->failed(outcome ? Unowned{Unowned::Kind::no_bus, "the connection closed"} : outcome.error());
    }

    void failed(const Unowned& why) {
        g_object_unref(attempt);
        attempt = nullptr;
        // An absent bus is what the first line already said; anything else
        // is worth one line of its own.
        if (why.kind == Unowned::Kind::taken && !refusal_logged) {
            refusal_logged = true;
            log::warn(log_target, "session bus: {} not taken again ({}); trying again", name, why.text);
        }
        wait_then_attempt();
    }
};

OwnedName::OwnedName(std::shared_ptr<Impl> impl) : impl_{std::move(impl)} {}
OwnedName::~OwnedName() = default;

std::expected<std::unique_ptr<OwnedName>, Unowned> OwnedName::claim(std::string name, Served served,
                                                                    std::chrono::milliseconds call_limit,
                                                                    Reconnect reconnect) {
    auto impl = std::make_shared<Impl>();
    impl->self = impl;
    impl->name = std::move(name);
    impl->served = std::move(served);
    impl->call_limit_ms = static_cast<int>(call_limit.count());
    impl->reconnect = reconnect;
    impl->context = g_main_context_ref_thread_default();
    GError* error = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(impl->served.introspection.c_str(), &error);
    if (impl->node == nullptr || impl->node->interfaces == nullptr || impl->node->interfaces[0] == nullptr)
        return std::unexpected(Unowned{Unowned::Kind::no_bus, "bad introspection: " + take_message(error)});

    auto address = session_address();
    if (!address) return std::unexpected(Unowned{Unowned::Kind::no_bus, address.error()});
    impl->address = std::move(*address);
    auto connection = open(impl->address);
    if (!connection) return std::unexpected(Unowned{Unowned::Kind::no_bus, connection.error()});

    // The object is served before the name is taken, so a caller that finds
    // the name owned always finds the object too.
    auto id = impl->serve(*connection);
    if (!id) {
        discard(*connection);
        return std::unexpected(id.error());
    }
    rt::note_blocking("g_dbus_connection_call_sync");
    GVariant* reply = g_dbus_connection_call_sync(
        *connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        request_name_arguments(impl->name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, impl->call_limit_ms,
        nullptr, &error);
    if (auto outcome = requested(reply, error); !outcome) {
        g_dbus_connection_unregister_object(*connection, *id);
        discard(*connection);
        return std::unexpected(outcome.error());
    }
    impl->adopt(*connection, *id);
    return std::unique_ptr<OwnedName>(new OwnedName(std::move(impl)));
}

}  // namespace corvane::sys::bus
