#include "framework/single_instance.h"

#include <gio/gio.h>

#include "framework/app.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "sys/bus.h"

namespace corvane::framework {

namespace {

constexpr std::string_view log_target = "corvane::framework";

constexpr const char* introspection =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'><arg type='as' name='args' direction='in'/>"
    "<arg type='s' name='cwd' direction='in'/></method>"
    "</interface></node>";

int call_limit_ms() { return static_cast<int>(single_instance_call_limit.count()); }

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown bus error";
    g_clear_error(&error);
    return text;
}

}  // namespace

struct SingleInstance::Impl {
    App* app = nullptr;
    SecondLaunchHandler on_second_launch;
    // Last, so that the name and the served object go before what they use.
    std::unique_ptr<sys::bus::OwnedName> owned;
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
    const auto connection = sys::bus::connect(single_instance_call_limit);
    if (!connection) return std::nullopt;
    GError* error = nullptr;
    rt::note_blocking("g_dbus_connection_call_sync");
    GVariant* reply = g_dbus_connection_call_sync(
        connection->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", std::string{name}.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        call_limit_ms(), nullptr, &error);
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
    const auto connection = sys::bus::connect(single_instance_call_limit);
    if (!connection) return std::unexpected(connection.error());
    const std::string owner{name};
    const std::string path = single_instance_path(name);
    GError* error = nullptr;
    rt::note_blocking("g_dbus_connection_call_sync");
    GVariant* reply = g_dbus_connection_call_sync(connection->get(), owner.c_str(), path.c_str(),
                                                  single_instance_interface.data(), single_instance_method.data(),
                                                  launch_parameters(launch), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  call_limit_ms(), nullptr, &error);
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
    // Held on a connection of its own, taken again whenever the bus comes
    // back, so that a restarted session bus neither ends the program nor
    // leaves later launches without an instance to hand over to.
    auto owned = sys::bus::OwnedName::claim(
        name,
        sys::bus::Served{.path = single_instance_path(name),
                         .introspection = introspection,
                         .vtable = &vtable,
                         .user_data = impl.get()},
        single_instance_call_limit);
    if (owned) {
        impl->owned = std::move(*owned);
        return {Outcome::owner, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
    }
    if (owned.error().kind == sys::bus::Unowned::Kind::no_bus) {
        log::warn(log_target, "single instance: {}; not guarding against a second instance", owned.error().text);
        return {Outcome::no_bus, nullptr};
    }
    // Someone else runs, and has the launch now.
    if (auto handed = hand_over(name, self); !handed)
        log::warn(log_target, "single instance: the launch could not be handed over: {}", handed.error());
    return {Outcome::handed_over, nullptr};
}

}  // namespace corvane::framework
