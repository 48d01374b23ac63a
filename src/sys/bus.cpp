#include "sys/bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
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

std::string no_answer(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("no answer in {}s", limit.count() / 1000);
    return fmt::format("no answer in {}ms", limit.count());
}

// GIO's own open has no bound: a bus that accepts and never answers holds
// it for good. The asynchronous open runs on a context of this call's own
// and a timer cancels it. The object is made first, under the caller's
// thread-default context, as the blocking open makes it: its closed signal
// runs there.
std::expected<GDBusConnection*, std::string> open_bounded(const std::string& address, std::chrono::milliseconds limit) {
    rt::note_blocking("session bus connect");
    auto* bus = G_DBUS_CONNECTION(
        g_object_new(G_TYPE_DBUS_CONNECTION, "address", address.c_str(), "flags", bus_flags, nullptr));
    struct Opening {
        GCancellable* cancel = g_cancellable_new();
        bool done = false;
        bool timed_out = false;
        gboolean opened = FALSE;
        GError* error = nullptr;
    } opening;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    g_async_initable_init_async(
        G_ASYNC_INITABLE(bus), G_PRIORITY_DEFAULT, opening.cancel,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& done = *static_cast<Opening*>(data);
            done.opened = g_async_initable_init_finish(G_ASYNC_INITABLE(source), result, &done.error);
            done.done = true;
        },
        &opening);
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
            auto& late = *static_cast<Opening*>(data);
            late.timed_out = true;
            g_cancellable_cancel(late.cancel);
            return G_SOURCE_REMOVE;
        },
        &opening, nullptr);
    g_source_attach(timer, context);
    while (!opening.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_object_unref(opening.cancel);
    if (opening.opened == FALSE) {
        g_object_unref(bus);
        if (opening.timed_out) {
            g_clear_error(&opening.error);
            return std::unexpected(no_answer(limit));
        }
        return std::unexpected(take_message(opening.error));
    }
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

// A connection given up on: nothing waits for its close.
void discard(GDBusConnection* bus) {
    g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
    g_object_unref(bus);
}

// GLib ends the process when a connection that g_bus_get made closes
// (exit-on-close), one whose making failed as the bus went away mid-way
// among them, which no caller ever gets to turn it off on. This hook turns
// it off on every connection as it closes, before GLib's own handler of the
// signal reads it: losing a bus never ends the program.
gboolean keep_running(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
    if (auto* bus = G_DBUS_CONNECTION(g_value_get_object(&values[0]))) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return TRUE;  // stays for the next close
}

void never_exit_on_close() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_type_class_unref(g_type_class_ref(G_TYPE_DBUS_CONNECTION));  // registers the signal
        g_signal_add_emission_hook(g_signal_lookup("closed", G_TYPE_DBUS_CONNECTION), 0, keep_running, nullptr,
                                   nullptr);
    });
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

int timeout_ms(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

std::expected<std::string, std::string> session_address() {
    // GLib's lookup ends in autolaunching a bus through dbus-launch, which
    // can wait without bound (it once held a program's end for minutes).
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named != nullptr) return std::string{named};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const std::string socket = std::string{runtime} + "/bus";
        struct stat facts{};
        if (::stat(socket.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode) && facts.st_uid == ::getuid()) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string{"unix:path="} + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::unexpected(std::string{"no session bus: DBUS_SESSION_BUS_ADDRESS is not set and there is no user bus"});
}

std::expected<Connection, std::string> connect(std::chrono::milliseconds limit) {
    never_exit_on_close();
    auto address = session_address();
    if (!address) return std::unexpected(address.error());
    auto bus = open_bounded(*address, limit);
    if (!bus) return std::unexpected(bus.error());
    return Connection{*bus};
}

std::expected<GDBusConnection*, std::string> shared_session(std::chrono::milliseconds limit) {
    never_exit_on_close();
    if (auto address = session_address(); !address) return std::unexpected(std::move(address.error()));
    // GLib's blocking get has no bound of its own, but heeds a cancellable:
    // a watcher cancels it when the bus does not answer in time. (Its
    // asynchronous get would make the connection on the context of the
    // call, where its closed signal would never run.)
    GCancellable* cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;  // guarded by mutex
    std::thread watcher{[&] {
        std::unique_lock lock{mutex};
        if (!changed.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancel);
    }};
    GError* error = nullptr;
    rt::note_blocking("g_bus_get_sync");
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
    {
        std::lock_guard lock{mutex};
        done = true;
    }
    changed.notify_all();
    watcher.join();
    const bool cancelled = g_cancellable_is_cancelled(cancel) != FALSE;
    g_object_unref(cancel);
    if (bus == nullptr) {
        if (cancelled) {
            g_clear_error(&error);
            return std::unexpected(no_answer(limit));
        }
        return std::unexpected(take_message(error));
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

SharedSession::SharedSession(std::chrono::milliseconds limit) {
    if (auto bus = shared_session(limit)) bus_ = *bus;
}

SharedSession::~SharedSession() {
    if (bus_ != nullptr) g_object_unref(bus_);
}

bool SharedSession::closed() const { return bus_ != nullptr && g_dbus_connection_is_closed(bus_) != FALSE; }

std::expected<std::unique_ptr<SharedHold>, std::string> SharedHold::take(std::chrono::milliseconds retry) {
    auto bus = shared_session();
    if (!bus) return std::unexpected(std::move(bus.error()));
    return std::unique_ptr<SharedHold>(new SharedHold(*bus, retry));
}

SharedHold::SharedHold(GDBusConnection* bus, std::chrono::milliseconds retry) : retry_{retry} { hold(bus); }

SharedHold::~SharedHold() {
    if (retry_source_ != 0) g_source_remove(retry_source_);
    if (bus_ == nullptr) return;
    g_signal_handler_disconnect(bus_, closed_handler_);
    g_object_unref(bus_);
}

void SharedHold::hold(GDBusConnection* bus) {
    bus_ = bus;
    closed_handler_ = g_signal_connect(bus_, "closed", G_CALLBACK(on_closed), this);
}

void SharedHold::on_closed(GDBusConnection*, int, void*, void* self) {
    auto& hold = *static_cast<SharedHold*>(self);
    g_signal_handler_disconnect(hold.bus_, hold.closed_handler_);
    g_object_unref(std::exchange(hold.bus_, nullptr));
    hold.retry_source_ = g_timeout_add(static_cast<guint>(hold.retry_.count()), &SharedHold::on_retry, self);
}

int SharedHold::on_retry(void* self) {
    auto& hold = *static_cast<SharedHold*>(self);
    // Short: this runs on the thread of the default main context.
    auto bus = shared_session(std::chrono::seconds{2});
    if (!bus) return G_SOURCE_CONTINUE;
    // Still the closed one: someone else holds it yet.
    if (g_dbus_connection_is_closed(*bus)) {
        g_object_unref(*bus);
        return G_SOURCE_CONTINUE;
    }
    hold.retry_source_ = 0;
    hold.hold(*bus);
    return G_SOURCE_REMOVE;
}

Link::Link(Setup on_connect, std::chrono::milliseconds limit) : on_connect_{std::move(on_connect)}, limit_{limit} {}

std::expected<std::shared_ptr<Connection>, std::string> Link::connection() {
    std::lock_guard lock{mutex_};
    return live();
}

std::expected<void, std::string> Link::with(const std::function<void(GDBusConnection*)>& use) {
    std::lock_guard lock{mutex_};
    auto connection = live();
    if (!connection) return std::unexpected(std::move(connection.error()));
    use((*connection)->get());
    return {};
}

std::expected<std::shared_ptr<Connection>, std::string> Link::live() {
    if (connection_ && !g_dbus_connection_is_closed(connection_->get())) return connection_;
    auto made = connect(limit_);
    if (!made) return std::unexpected(std::move(made.error()));
    auto fresh = std::make_shared<Connection>(std::move(*made));
    if (on_connect_) on_connect_(fresh->get());
    connection_ = fresh;
    return fresh;
}

std::shared_ptr<Connection> Link::current() const {
    std::lock_guard lock{mutex_};
    return connection_;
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
    GSource* attempt_limit = nullptr;  // cancels the attempt when the bus does not answer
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
            end_attempt();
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

    void end_attempt() {
        g_source_destroy(attempt_limit);
        g_source_unref(attempt_limit);
        attempt_limit = nullptr;
        g_object_unref(attempt);
        attempt = nullptr;
    }

    static gboolean on_retry(gpointer data) {
        auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
        if (!impl) return G_SOURCE_REMOVE;
        g_source_unref(impl->retry);
        impl->retry = nullptr;
        impl->attempt = g_cancellable_new();
        // Covers the open, the object and the name request alike.
        impl->attempt_limit = g_timeout_source_new(static_cast<guint>(impl->call_limit_ms));
        g_source_set_callback(
            impl->attempt_limit,
            [](gpointer cancellable) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(cancellable));
                return G_SOURCE_REMOVE;
            },
            impl->attempt, nullptr);
        g_source_attach(impl->attempt_limit, impl->context);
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
            impl->end_attempt();
            impl->adopt(requesting->connection, requesting->registration);
            return;
        }
        g_dbus_connection_unregister_object(requesting->connection, requesting->registration);
        discard(requesting->connection);
        if (impl) impl->failed(outcome ? Unowned{Unowned::Kind::no_bus, "the connection closed"} : outcome.error());
    }

    void failed(const Unowned& why) {
        end_attempt();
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
    never_exit_on_close();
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
    auto connection = open_bounded(impl->address, call_limit);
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
