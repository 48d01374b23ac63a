/*
 * Plays a D-Bus service by filtering the messages of a connection of its own. The constructor
 * connects, installs the filter and only then requests the name, so calls sent to that name meet
 * the filter. On the worker thread the filter records each matching call, runs its script and
 * sends the reply itself. Test threads share the scripts and the call list with it under one
 * mutex.
 */
#include "support/dbus_service.h"

#include <stdexcept>

#include <gio/gio.h>

#include "rt/handover.h"

namespace corvane::support {

namespace {

// Takes ownership of `error`: the text is copied out before the free, so the caller must not use
// it again.
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// With no expected type given, the text alone decides it: "(uint32 7,)" becomes a tuple of one
// uint32. The caller owns the returned reference and must unref it.
GVariant* parse(const std::string& text) {
    GError* error = nullptr;
    GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    if (value == nullptr) throw std::runtime_error("bad GVariant text " + text + ": " + take_error(error));
    return value;
}

}  // namespace

struct ScriptedService::Impl {
    // Set before the filter is installed and not changed afterwards, which is why the worker reads
    // path and interface without the mutex.
    std::string name, path, interface;
    GDBusConnection* bus = nullptr;
    guint filter = 0;

    mutable std::mutex mutex;
    std::map<std::string, DbusScript> scripts;  // guarded by mutex
    std::vector<DbusCall> calls;                // guarded by mutex

    // On GDBus's worker thread, which GLib hands the object to behind its
    // own locks; the destructor takes it back once the worker is done.
    static GDBusMessage* on_message(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        rt::take_over(data);
        GDBusMessage* passed = answer(bus, message, incoming, *static_cast<Impl*>(data));
        rt::hand_over(data);
        return passed;
    }

    static GDBusMessage* answer(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, Impl& self) {
        // The filter sees all traffic of the connection, its own replies and the bus's answers
        // included. Returning the message unchanged lets GDBus handle it as usual. A call may
        // leave out its interface; g_strcmp0 accepts that null and the call passes through.
        if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_path(message), self.path.c_str()) != 0 ||
            g_strcmp0(g_dbus_message_get_interface(message), self.interface.c_str()) != 0)
            return message;
        GVariant* body = g_dbus_message_get_body(message);
        // TRUE adds type annotations, so a uint32 argument is recorded as "(uint32 7,)". g_strdup
        // makes the empty case freeable by the same g_free.
        gchar* printed = body != nullptr ? g_variant_print(body, TRUE) : g_strdup("()");
        DbusCall call{.member = g_dbus_message_get_member(message), .arguments = printed};
        g_free(printed);
        DbusScript script;
        {
            // The call is recorded before its reply goes out, so a client that has its answer
            // already finds the call in calls(). The script is copied out and run after the lock
            // is released, so it may itself use calls() or script() without deadlock.
            std::lock_guard lock{self.mutex};
            self.calls.push_back(call);
            if (auto found = self.scripts.find(call.member); found != self.scripts.end()) script = found->second;
        }
        DbusReply reply = script ? script(call)
                                 : DbusReply::error("org.freedesktop.DBus.Error.UnknownMethod", "not scripted");
        GDBusMessage* answer = nullptr;
        if (!reply.error_name.empty()) {
            answer = g_dbus_message_new_method_error_literal(message, reply.error_name.c_str(),
                                                             reply.error_message.c_str());
        } else {
            answer = g_dbus_message_new_method_reply(message);
            GVariant* value = parse(reply.body);
            // The message takes its own reference to the body, so the one from parse is still
            // dropped here.
            g_dbus_message_set_body(answer, value);
            g_variant_unref(value);
        }
        g_dbus_connection_send_message(bus, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(answer);
        // A filter owns the message it is given. Since null is returned in its place, it must be
        // released here, after the last use of its fields.
        g_object_unref(message);
        return nullptr;  // answered here
    }
};

ScriptedService::ScriptedService(std::string name, std::string path, std::string interface)
    : impl_{std::make_unique<Impl>()} {
    impl_->name = std::move(name);
    impl_->path = std::move(path);
    impl_->interface = std::move(interface);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) throw std::runtime_error("no session bus: " + take_error(error));
    // A private connection rather than the shared one of g_bus_get_sync, so closing it in the
    // destructor disturbs no other user in the process.
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (impl_->bus == nullptr) throw std::runtime_error("session bus: " + take_error(error));
    g_dbus_connection_set_exit_on_close(impl_->bus, FALSE);
    // Must come before the filter is added, because the worker may call on_message from that
    // moment on.
    rt::hand_over(impl_.get());
    impl_->filter = g_dbus_connection_add_filter(impl_->bus, &Impl::on_message, impl_.get(), nullptr);
    // Flag 4: do not queue; a name already taken is a test set-up fault.
    GVariant* owned = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", impl_->name.c_str(), 4U),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (owned == nullptr) throw std::runtime_error("RequestName: " + take_error(error));
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    // 1 means this connection is now the name's primary owner.
    if (result != 1) throw std::runtime_error("name " + impl_->name + " is taken");
}

ScriptedService::~ScriptedService() {
    g_dbus_connection_remove_filter(impl_->bus, impl_->filter);
    // Closing drops the name and waits for the worker thread, so no filter
    // call outlives the object.
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    // The object is taken back only after the close above, and before impl_ is freed.
    rt::take_over(impl_.get());
    g_object_unref(impl_->bus);
}

void ScriptedService::reply(const std::string& member, DbusReply reply) {
    // The stored reply is copied out on every call, so the member keeps giving the same answer
    // until it is scripted again.
    script(member, [reply = std::move(reply)](const DbusCall&) { return reply; });
}

void ScriptedService::script(const std::string& member, DbusScript script) {
    std::lock_guard lock{impl_->mutex};
    // Replaces an earlier script for the member; a call already being answered keeps the copy it
    // took.
    impl_->scripts[member] = std::move(script);
}

std::vector<DbusCall> ScriptedService::calls() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->calls;
}

std::vector<DbusCall> ScriptedService::calls(const std::string& member) const {
    std::vector<DbusCall> out;
    // calls() returns a copy, so moving entries out of it leaves the record intact. The order of
    // arrival is kept.
    for (auto& call : calls())
        if (call.member == member) out.push_back(std::move(call));
    return out;
}

void ScriptedService::emit(const std::string& member, const std::string& body) {
    GError* error = nullptr;
    GVariant* value = parse(body);
    // The null destination makes this a broadcast. The body must be a tuple even for one value, as
    // in "(true,)".
    const gboolean sent = g_dbus_connection_emit_signal(impl_->bus, nullptr, impl_->path.c_str(),
                                                        impl_->interface.c_str(), member.c_str(), value, &error);
    g_variant_unref(value);
    if (sent == FALSE) throw std::runtime_error("emit " + member + ": " + take_error(error));
    // Emitting only queues the signal; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace corvane::support
