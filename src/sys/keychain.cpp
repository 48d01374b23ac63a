#include "sys/keychain.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

Error error_of(ErrorPtr error) {
    return Error{error ? std::string{error->message} : std::string{"the Secret Service did not answer"}};
}

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ServiceRef {
    void operator()(SecretService* service) const { g_object_unref(service); }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceRef>;

// Runs one asynchronous call of libsecret on a context of this thread's
// own (or `kept`), which is what its blocking calls do, until `done`.
// `cancel` (when set) is cancelled after the call limit; `notice` (when
// set) runs once after `wait.after`.
template <typename Start>
void run(const Start& start, const bool& done, const StoreWait& wait = {}, GCancellable* cancel = nullptr,
         GMainContext* kept = nullptr) {
    rt::note_blocking("keychain call");
    GMainContext* context = kept != nullptr ? g_main_context_ref(kept) : g_main_context_new();
    g_main_context_push_thread_default(context);
    start();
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
    GSource* bound = nullptr;
    if (cancel != nullptr) {
        bound = g_timeout_source_new(static_cast<guint>(sys::bus::call_limit.count()));
        g_source_set_callback(
            bound,
            [](gpointer data) -> gboolean {
                g_cancellable_cancel(static_cast<GCancellable*>(data));
                return G_SOURCE_REMOVE;
            },
            cancel, nullptr);
        g_source_attach(bound, context);
    }
    while (!done) g_main_context_iteration(context, TRUE);
    for (GSource* source : {timer, bound}) {
        if (source == nullptr) continue;
        g_source_destroy(source);
        g_source_unref(source);
    }
    // GIO frees some of the call's data (signal subscriptions of a proxy
    // that failed, item proxies of a search) from idle callbacks on this
    // context: run them before the context goes, or they leak with it.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// One call of the service's own, as `run` waits for it: `finish` gives its
// answer and error once it completes.
template <typename T>
struct ServiceCall {
    using Finish = T (*)(SecretService*, GAsyncResult*, GError**);
    explicit ServiceCall(Finish ending) : finish{ending} {}

    static void finished(GObject* source, GAsyncResult* result, gpointer data) {
        auto& call = *static_cast<ServiceCall*>(data);
        call.answer = call.finish(SECRET_SERVICE(source), result, &call.error);
        call.done = true;
    }

    Finish finish;
    bool done = false;
    T answer{};
    GError* error = nullptr;
};

// The context libsecret's default service is made on. The service's proxy
// delivers its signals there for its whole life, each holding the
// connection until it runs: on a context dropped after the call they would
// never run, and the connection, closed by a bus restart, would stay GLib's
// shared one for good. Every use of the service runs what is pending.
struct ServiceContext {
    std::mutex mutex;  // one thread iterates it at a time
    GMainContext* context = g_main_context_new();
};

ServiceContext& service_context() {
    static auto* const shared = new ServiceContext;  // for the process, as libsecret's service is
    return *shared;
}

void run_pending() {
    auto& kept = service_context();
    std::lock_guard lock{kept.mutex};
    g_main_context_push_thread_default(kept.context);
    while (g_main_context_iteration(kept.context, FALSE)) {
    }
    g_main_context_pop_thread_default(kept.context);
}

// libsecret's default service, made within the call limit.
std::expected<ServicePtr, Error> get_service() {
    auto& kept = service_context();
    std::lock_guard lock{kept.mutex};
    struct Call {
        bool done = false;
        SecretService* service = nullptr;
        GError* error = nullptr;
    } call;
    GCancellable* cancel = g_cancellable_new();
    run(
        [&] {
            secret_service_get(
                SECRET_SERVICE_NONE, cancel,
                [](GObject*, GAsyncResult* result, gpointer data) {
                    auto& answer = *static_cast<Call*>(data);
                    answer.service = secret_service_get_finish(result, &answer.error);
                    answer.done = true;
                },
                &call);
        },
        call.done, {}, cancel, kept.context);
    g_object_unref(cancel);
    ErrorPtr error{call.error};
    if (call.service == nullptr) return std::unexpected(error_of(std::move(error)));
    return ServicePtr{call.service};
}

// libsecret's default service, on a live connection. libsecret keeps its
// service, and with it GLib's shared session connection, for the process;
// once the bus restarts that connection stays closed for as long as anything
// holds it, so a closed one makes libsecret drop its service, and the next
// connection is a new one.
std::expected<ServicePtr, Error> live_service(std::optional<sys::bus::SharedSession>& session) {
    session.emplace();
    if (session->closed()) {
        secret_service_disconnect();
        run_pending();
        session.reset();
        session.emplace();
    }
    // Without it libsecret would make the shared connection itself, with
    // exit-on-close on.
    if (!session->held()) {
        auto reached = sys::bus::shared_session();
        if (!reached) return std::unexpected(Error{reached.error()});
        session.emplace(*reached);
    }
    auto service = get_service();
    if (service && g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(service->get()))))
        return std::unexpected(Error{"the session bus connection is closed"});
    return service;
}

struct AttributesFree {
    void operator()(GHashTable* attributes) const { g_hash_table_unref(attributes); }
};
using AttributesPtr = std::unique_ptr<GHashTable, AttributesFree>;

// The entry's names, and for a stored item its own two attributes as well.
enum class Attributes { names, item };

AttributesPtr attributes_of(const SecretSchema& schema, const std::string& service, const std::string& user,
                            Attributes which) {
    if (which == Attributes::item)
        return AttributesPtr{secret_attributes_build(&schema, "service", service.c_str(), "username", user.c_str(),
                                                     "target", item_target, "application", item_application,
                                                     nullptr)};
    return AttributesPtr{
        secret_attributes_build(&schema, "service", service.c_str(), "username", user.c_str(), nullptr)};
}

// store() gives this a "text/plain" value, as libsecret's own text call does.
std::expected<void, Error> store_value(const Entry& entry, SecretValue* value, const StoreWait& wait) {
    // Held for the call: see live_service().
    std::optional<sys::bus::SharedSession> session;
    auto service = live_service(session);
    if (!service) return std::unexpected(service.error());
    const ServicePtr held{std::move(*service)};
    const SecretSchema schema = generic_schema();
    const std::string name{entry.service};
    const std::string user{entry.user};
    const std::string label = name + " (" + user + ")";
    const AttributesPtr attributes = attributes_of(schema, name, user, Attributes::item);
    ServiceCall<gboolean> call{secret_service_store_finish};
    run(
        [&] {
            secret_service_store(held.get(), &schema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                 nullptr, &ServiceCall<gboolean>::finished, &call);
        },
        call.done, wait);
    ErrorPtr error{call.error};
    if (!call.answer || error) return std::unexpected(error_of(std::move(error)));
    return {};
}

// The item's secret as libsecret's lookups give it: raw bytes, or for the
// text lookup only a text value, ended at its first zero byte.
enum class Form { text, bytes };

std::expected<std::optional<std::string>, Error> lookup(const Entry& entry, Form form) {
    // Held for the call: see live_service().
    std::optional<sys::bus::SharedSession> session;
    auto service = live_service(session);
    if (!service) return std::unexpected(service.error());
    const ServicePtr held{std::move(*service)};
    const SecretSchema schema = generic_schema();
    const AttributesPtr attributes =
        attributes_of(schema, std::string{entry.service}, std::string{entry.user}, Attributes::names);
    ServiceCall<SecretValue*> call{secret_service_lookup_finish};
    run(
        [&] {
            secret_service_lookup(held.get(), &schema, attributes.get(), nullptr, &ServiceCall<SecretValue*>::finished,
                                  &call);
        },
        call.done);
    ErrorPtr error{call.error};
    const ValuePtr found{call.answer};
    if (error) return std::unexpected(error_of(std::move(error)));
    if (!found) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(found.get(), &length);
    if (form == Form::bytes) return std::optional<std::string>{std::string{bytes, length}};
    const gchar* type = secret_value_get_content_type(found.get());
    // gnome-keyring once gave passwords untyped: those count when they are
    // valid text.
    const bool text = (type != nullptr && std::string_view{type} == "text/plain") ||
                      ((type == nullptr || std::string_view{type} == "application/octet-stream") &&
                       g_utf8_validate(bytes, static_cast<gssize>(length), nullptr));
    if (!text) return std::optional<std::string>{};
    return std::optional<std::string>{std::string{bytes, ::strnlen(bytes, length)}};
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
        "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE,
        sys::bus::timeout_ms(sys::bus::call_limit), nullptr, &raw)};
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

std::expected<std::optional<std::string>, Error> load(const Entry& entry) { return lookup(entry, Form::text); }

std::expected<std::optional<std::string>, Error> load_bytes(const Entry& entry) {
    return lookup(entry, Form::bytes);
}

std::expected<void, Error> remove(const Entry& entry) {
    // Held for the call: see live_service().
    std::optional<sys::bus::SharedSession> session;
    auto service = live_service(session);
    if (!service) return std::unexpected(service.error());
    const ServicePtr held{std::move(*service)};
    const SecretSchema schema = generic_schema();
    const std::string name{entry.service};
    const std::string user{entry.user};
    const AttributesPtr attributes = attributes_of(schema, name, user, Attributes::names);
    ServiceCall<gboolean> call{secret_service_clear_finish};
    run(
        [&] {
            secret_service_clear(held.get(), &schema, attributes.get(), nullptr, &ServiceCall<gboolean>::finished,
                                 &call);
        },
        call.done);
    ErrorPtr error{call.error};
    if (error) return std::unexpected(error_of(std::move(error)));
    if (call.answer) return {};
    // FALSE without an error is also what a locked collection answers (its
    // unlock prompt refused or impossible): the item is still there. Only
    // no item at all counts as deleted.
    auto locked = locked_item(name, user);
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return std::unexpected(Error{"the item is in a locked collection"});
    return {};
}

}  // namespace corvane::sys::keychain
