#include "framework/single_instance.h"

#include <gio/gio.h>

#include "framework/app.h"
#include "log/log.h"

namespace corvane::framework {

namespace {

constexpr std::string_view log_target = "corvane::framework";

constexpr const char* introspection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

// RequestName flag and replies of the bus daemon.
constexpr guint32 do_not_queue = 4;
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;

int call_limit_ms() { return static_cast<int>(single_instance_call_limit.count()); }

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown bus error";
    g_clear_error(&error);
    return text;
}

GDBusConnection* session_bus(std::string* failure) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr && failure != nullptr) *failure = take_message(error);
    g_clear_error(&error);
    return bus;
}

}  // namespace

struct SingleInstance::Impl {
    App* app = nullptr;
    SecondLaunchHandler on_second_launch;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    std::string name;
    bool owns_name = false;

    ~Impl() {
        if (bus != nullptr) {
            if (registration != 0) g_dbus_connection_unregister_object(bus, registration);
            if (owns_name) {
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                    g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, call_limit_ms(), nullptr,
                    nullptr);
                if (reply != nullptr) g_variant_unref(reply);
            }
            g_object_unref(bus);
        }
        if (node != nullptr) g_dbus_node_info_unref(node);
    }
};

namespace {

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& impl = *static_cast<SingleInstance::Impl*>(data);
    if (std::string_view{method} != single_instance_method) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "unknown method");
        return;
    }
    Launch launch;
    GVariantIter* args = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(as&s)", &args, &cwd);
    const gchar* arg = nullptr;
    while (g_variant_iter_loop(args, "&s", &arg)) launch.arguments.emplace_back(arg);
    g_variant_iter_free(args);
    launch.working_dir = cwd;
    // Answer first: the later launch is waiting to end.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (impl.on_second_launch) impl.on_second_launch(*impl.app, launch);
}

constexpr GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};

GVariant* launch_parameters(const Launch& launch) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& argument : launch.arguments) g_variant_builder_add(&builder, "s", argument.c_str());
    return g_variant_new("(ass)", &builder, launch.working_dir.c_str());
}

}  // namespace

std::string single_instance_path(std::string_view name) {
    std::string path = "/";
    for (char c : name) path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
    return path;
}

std::optional<bool> name_has_owner(std::string_view name) {
    GDBusConnection* bus = session_bus(nullptr);
    if (bus == nullptr) return std::nullopt;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", std::string{name}.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        call_limit_ms(), nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned == TRUE;
}

std::expected<void, std::string> hand_over(std::string_view name, const Launch& launch) {
    std::string failure;
    GDBusConnection* bus = session_bus(&failure);
    if (bus == nullptr) return std::unexpected(failure);
    const std::string owner{name};
    const std::string path = single_instance_path(name);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, owner.c_str(), path.c_str(), single_instance_interface.data(),
                                                  single_instance_method.data(), launch_parameters(launch), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, call_limit_ms(), nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected(take_message(error));
    g_variant_unref(reply);
    return {};
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}
SingleInstance::~SingleInstance() = default;

std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>> SingleInstance::claim(
    App& app, std::string name, const Launch& self, SecondLaunchHandler on_second_launch) {
    expect_gui_thread();
    auto impl = std::make_unique<Impl>();
    impl->app = &app;
    impl->on_second_launch = std::move(on_second_launch);
    impl->name = std::move(name);
    std::string failure;
    impl->bus = session_bus(&failure);
    if (impl->bus == nullptr) {
        log::warn(log_target, "single instance: no session bus ({}); not guarding against a second instance", failure);
        return {Outcome::no_bus, nullptr};
    }

    // The object is served before the name is taken, so a launch that finds
    // the name owned always finds the method too.
    impl->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    const std::string path = single_instance_path(impl->name);
    GError* error = nullptr;
    impl->registration = g_dbus_connection_register_object(impl->bus, path.c_str(), impl->node->interfaces[0],
                                                           &vtable, impl.get(), nullptr, &error);
    if (impl->registration == 0) {
        log::warn(log_target, "single instance: the launch object could not be served: {}", take_message(error));
        return {Outcome::no_bus, nullptr};
    }

    GVariant* reply = g_dbus_connection_call_sync(
        impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", impl->name.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        call_limit_ms(), nullptr, &error);
    if (reply == nullptr) {
        log::warn(log_target, "single instance: the name could not be requested: {}", take_message(error));
        return {Outcome::no_bus, nullptr};
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == primary_owner || answer == already_owner) {
        impl->owns_name = true;
        return {Outcome::owner, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
    }

    // Someone else runs: our object must not answer for them meanwhile.
    const std::string owner = impl->name;
    impl.reset();
    if (auto handed = hand_over(owner, self); !handed)
        log::warn(log_target, "single instance: the launch could not be handed over: {}", handed.error());
    return {Outcome::handed_over, nullptr};
}

}  // namespace corvane::framework
