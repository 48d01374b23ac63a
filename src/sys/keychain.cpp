#include "sys/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "rt/blocking_call.h"
#include "sys/bus.h"

namespace corvane::sys::keychain {
namespace {

// The generic password schema, matched by attributes only, so items filed
// by another Secret Service client under the same names are found too.
SecretSchema generic_schema() {
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[3] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

constexpr const char* item_target = "default";
constexpr const char* item_application = "my-corvane";

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct PasswordFree {
    void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

Error error_of(ErrorPtr error) {
    return Error{error ? std::string{error->message} : std::string{"the Secret Service did not answer"}};
}

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// store() gives this a "text/plain" value, as libsecret's own text call does.
std::expected<void, Error> store_value(const Entry& entry, SecretValue* value, const StoreWait& wait) {
    rt::note_blocking("keychain store");
    // libsecret keeps GLib's shared session connection, which GLib makes
    // with exit-on-close on; held here with it off, before the call's own
    // context is pushed, so that a session bus going away never ends the
    // program.
    const sys::bus::SharedSession session;
    const SecretSchema schema = generic_schema();
    const std::string service{entry.service};
    const std::string user{entry.user};
    const std::string label = service + " (" + user + ")";
    // The asynchronous call on a context of this thread's own, which is what
    // the synchronous one does, plus a timer that says the store waits.
    struct Call {
        bool done = false;
        gboolean stored = FALSE;
        GError* error = nullptr;
    } call;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    secret_password_store_binary(
        &schema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto& answer = *static_cast<Call*>(data);
            answer.stored = secret_password_store_finish(result, &answer.error);
            answer.done = true;
        },
        &call, "service", service.c_str(), "username", user.c_str(), "target", item_target, "application",
        item_application, nullptr);
    GSource* timer = nullptr;
    if (wait.notice) {
        timer = g_timeout_source_new(static_cast<guint>(wait.after.count()));
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                (*static_cast<const std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            const_cast<std::function<void()>*>(&wait.notice), nullptr);
        g_source_attach(timer, context);
    }
    while (!call.done) g_main_context_iteration(context, TRUE);
    if (timer != nullptr) {
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    // GIO frees some of the call's data (signal subscriptions of a proxy
    // that failed) from idle callbacks on this context: run them before
    // the context goes, or they leak with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    ErrorPtr error{call.error};
    if (!call.stored || error) return std::unexpected(error_of(std::move(error)));
    return {};
}

// Whether the Secret Service holds an item of these names in a locked
// collection. Asked of the service itself on a connection of our own:
// it answers without a prompt, and libsecret's own search leaves its item
// proxies' clean-up behind on a context it drops.
std::expected<bool, Error> locked_item(const std::string& service, const std::string& user) {
    auto bus = sys::bus::connect();
    if (!bus) return std::unexpected(Error{bus.error()});
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attributes, "{ss}", "username", user.c_str());
    GError* raw = nullptr;
    rt::note_blocking("g_dbus_connection_call_sync");
    const sys::bus::Variant reply{g_dbus_connection_call_sync(
        bus->get(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &raw)};
    ErrorPtr error{raw};
    if (reply.get() == nullptr) return std::unexpected(error_of(std::move(error)));
    const sys::bus::Variant locked{g_variant_get_child_value(reply.get(), 1)};
    return g_variant_n_children(locked.get()) > 0;
}

}  // namespace

std::expected<void, Error> store(const Entry& entry, std::string_view secret, const StoreWait& wait) {
    const std::string password{secret};
    const ValuePtr value{secret_value_new(password.c_str(), -1, "text/plain")};
    return store_value(entry, value.get(), wait);
}

std::expected<void, Error> store_bytes(const Entry& entry, std::string_view bytes, const StoreWait& wait) {
    const ValuePtr value{secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream")};
    return store_value(entry, value.get(), wait);
}

std::expected<std::optional<std::string>, Error> load(const Entry& entry) {
    const sys::bus::SharedSession session;  // see store_value()
    const SecretSchema schema = generic_schema();
    const std::string service{entry.service};
    const std::string user{entry.user};
    GError* raw = nullptr;
    rt::note_blocking("secret_password_lookup_sync");
    PasswordPtr found{secret_password_lookup_sync(&schema, nullptr, &raw, "service", service.c_str(), "username",
                                                  user.c_str(), nullptr)};
    ErrorPtr error{raw};
    if (error) return std::unexpected(error_of(std::move(error)));
    if (!found) return std::optional<std::string>{};
    return std::optional<std::string>{std::string{found.get()}};
}

std::expected<std::optional<std::string>, Error> load_bytes(const Entry& entry) {
    const sys::bus::SharedSession session;  // see store_value()
    const SecretSchema schema = generic_schema();
    const std::string service{entry.service};
    const std::string user{entry.user};
    GError* raw = nullptr;
    rt::note_blocking("secret_password_lookup_binary_sync");
    const ValuePtr found{secret_password_lookup_binary_sync(&schema, nullptr, &raw, "service", service.c_str(),
                                                            "username", user.c_str(), nullptr)};
    ErrorPtr error{raw};
    if (error) return std::unexpected(error_of(std::move(error)));
    if (!found) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.get(), &length);
    return std::optional<std::string>{std::string{bytes, length}};
}

std::expected<void, Error> remove(const Entry& entry) {
    const sys::bus::SharedSession session;  // see store_value()
    const SecretSchema schema = generic_schema();
    const std::string service{entry.service};
    const std::string user{entry.user};
    GError* raw = nullptr;
    rt::note_blocking("secret_password_clear_sync");
    const gboolean cleared = secret_password_clear_sync(&schema, nullptr, &raw, "service", service.c_str(),
                                                        "username", user.c_str(), nullptr);
    ErrorPtr error{raw};
    if (error) return std::unexpected(error_of(std::move(error)));
    if (cleared) return {};
    // FALSE without an error is also what a locked collection answers (its
    // unlock prompt refused or impossible): the item is still there. Only
    // no item at all counts as deleted.
    auto locked = locked_item(service, user);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::unexpected(Error{"the item is in a locked collection"});
    return {};
}

}  // namespace corvane::sys::keychain
