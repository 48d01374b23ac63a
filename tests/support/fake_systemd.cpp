#include "support/fake_systemd.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace corvane::support {

namespace {

constexpr const char* manager_path = "/org/freedesktop/systemd1";

constexpr const char* manager_xml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Manager">
    <property name="Version" type="s" access="read"/>
    <property name="Environment" type="as" access="read"/>
    <method name="LoadUnit"><arg name="name" type="s" direction="in"/><arg name="unit" type="o" direction="out"/></method>
    <method name="GetUnit"><arg name="name" type="s" direction="in"/><arg name="unit" type="o" direction="out"/></method>
    <method name="GetUnitFileState"><arg name="file" type="s" direction="in"/><arg name="state" type="s" direction="out"/></method>
    <method name="Reload"/>
    <method name="EnableUnitFiles">
      <arg name="files" type="as" direction="in"/><arg name="runtime" type="b" direction="in"/>
      <arg name="force" type="b" direction="in"/><arg name="carries_install_info" type="b" direction="out"/>
      <arg name="changes" type="a(sss)" direction="out"/>
    </method>
    <method name="DisableUnitFiles">
      <arg name="files" type="as" direction="in"/><arg name="runtime" type="b" direction="in"/>
      <arg name="changes" type="a(sss)" direction="out"/>
    </method>
    <method name="ResetFailedUnit"><arg name="name" type="s" direction="in"/></method>
    <method name="StartUnit">
      <arg name="name" type="s" direction="in"/><arg name="mode" type="s" direction="in"/>
      <arg name="job" type="o" direction="out"/>
    </method>
  </interface>
</node>)xml";

constexpr const char* unit_xml = R"xml(<node>
  <interface name="org.freedesktop.systemd1.Unit">
    <property name="LoadState" type="s" access="read"/>
    <property name="ActiveState" type="s" access="read"/>
    <property name="StateChangeTimestamp" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.systemd1.Service">
    <property name="Result" type="s" access="read"/>
    <property name="NRestarts" type="u" access="read"/>
  </interface>
</node>)xml";

// systemd's object path escaping of a unit name.
std::string unit_path(std::string_view name) {
    std::string path = "/org/freedesktop/systemd1/unit/";
    constexpr const char* hex = "0123456789abcdef";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (g_ascii_isalnum(c)) {
            path += c;
        } else {
            path += '_';
            path += hex[byte >> 4];
            path += hex[byte & 0xF];
        }
    }
    return path;
}

GDBusNodeInfo* parse_xml(const char* xml) {
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
    if (info == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("fake systemd: bad introspection: " + message);
    }
    return info;
}

std::string join_strv(GVariant* strv) {
    std::string out;
    gsize count = 0;
    const gchar** items = g_variant_get_strv(strv, &count);
    for (gsize i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += items[i];
    }
    g_free(items);
    return out;
}

}  // namespace

struct FakeSystemd::Impl {
    std::string unit;
    std::string unit_object;
    std::string target_object = unit_path("graphical-session.target");

    mutable std::mutex mutex;
    std::condition_variable ready_changed;
    FakeManagerScript script;         // guarded by mutex
    std::vector<std::string> calls;   // guarded by mutex
    bool ready = false;               // guarded by mutex
    std::string setup_failure;        // guarded by mutex

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    void record(std::string call) {
        std::lock_guard lock{mutex};
        calls.push_back(std::move(call));
    }

    // A scripted failure for `member`, if any.
    bool fails(const std::string& member, GDBusMethodInvocation* invocation) {
        std::string message;
        {
            std::lock_guard lock{mutex};
            auto found = script.failures.find(member);
            if (found == script.failures.end()) return false;
            message = found->second;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.Failed", message.c_str());
        return true;
    }

    void method(const gchar* member_name, GVariant* parameters, GDBusMethodInvocation* invocation) {
        const std::string member{member_name};
        if (member == "LoadUnit" || member == "GetUnit" || member == "GetUnitFileState" ||
            member == "ResetFailedUnit") {
            const gchar* name = nullptr;
            g_variant_get(parameters, "(&s)", &name);
            record(member + " " + name);
            if (fails(member, invocation)) return;
            const std::string asked{name};
            std::unique_lock lock{mutex};
            if (member == "LoadUnit") {
                const std::string path = asked == unit ? unit_object : unit_path(asked);
                lock.unlock();
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
                return;
            }
            if (member == "GetUnit") {
                const bool loaded = (asked == unit && script.unit) || asked == "graphical-session.target";
                const std::string path = asked == unit ? unit_object : target_object;
                lock.unlock();
                if (!loaded) {
                    const std::string text = "Unit " + asked + " not loaded.";
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.systemd1.NoSuchUnit",
                                                               text.c_str());
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
                return;
            }
            if (member == "GetUnitFileState") {
                const auto state = asked == unit ? script.unit_file_state : std::optional<std::string>{};
                lock.unlock();
                if (!state) {
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.FileNotFound",
                                                               "No such file or directory");
                    return;
                }
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", state->c_str()));
                return;
            }
            if (asked == unit && script.unit && script.unit->active_state == "failed") {
                script.unit->active_state = "inactive";
                script.unit->result = "success";
            }
            lock.unlock();
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (member == "Reload") {
            record("Reload");
            if (fails(member, invocation)) return;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (member == "EnableUnitFiles") {
            GVariant* files = nullptr;
            gboolean runtime = FALSE;
            gboolean force = FALSE;
            g_variant_get(parameters, "(@asbb)", &files, &runtime, &force);
            record("EnableUnitFiles " + join_strv(files) + (runtime ? " runtime" : " persistent") +
                   (force ? " force" : " noforce"));
            g_variant_unref(files);
            if (fails(member, invocation)) return;
            {
                std::lock_guard lock{mutex};
                script.unit_file_state = "enabled";
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ba(sss))", TRUE, nullptr));
            return;
        }
        if (member == "DisableUnitFiles") {
            GVariant* files = nullptr;
            gboolean runtime = FALSE;
            g_variant_get(parameters, "(@asb)", &files, &runtime);
            record("DisableUnitFiles " + join_strv(files) + (runtime ? " runtime" : " persistent"));
            g_variant_unref(files);
            if (fails(member, invocation)) return;
            {
                std::lock_guard lock{mutex};
                script.unit_file_state = "disabled";
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sss))", nullptr));
            return;
        }
        if (member == "StartUnit") {
            const gchar* name = nullptr;
            const gchar* mode = nullptr;
            g_variant_get(parameters, "(&s&s)", &name, &mode);
            record(std::string{"StartUnit "} + name + " " + mode);
            if (fails(member, invocation)) return;
            {
                std::lock_guard lock{mutex};
                if (name == unit) {
                    if (!script.unit) script.unit.emplace();
                    script.unit->active_state = "active";
                }
            }
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", member_name);
    }

    GVariant* property(const gchar* object_path, const gchar* interface, const gchar* name, GError** error) {
        record(std::string{"Get "} + interface + " " + name);
        std::lock_guard lock{mutex};
        const std::string path{object_path};
        const std::string property{name};
        if (path == manager_path) {
            if (!script.reachable) {
                g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "not reachable");
                return nullptr;
            }
            if (property == "Version") return g_variant_new_string("252");
            std::vector<const gchar*> entries;
            for (const auto& entry : script.environment) entries.push_back(entry.c_str());
            entries.push_back(nullptr);
            return g_variant_new_strv(entries.data(), -1);
        }
        if (path == target_object) {
            if (property == "LoadState") return g_variant_new_string(script.graphical_load_state.c_str());
            if (property == "ActiveState") return g_variant_new_string("active");
            if (property == "StateChangeTimestamp") return g_variant_new_uint64(0);
        }
        if (path == unit_object && script.unit) {
            const FakeUnitState& state = *script.unit;
            if (property == "LoadState") return g_variant_new_string("loaded");
            if (property == "ActiveState") return g_variant_new_string(state.active_state.c_str());
            if (property == "StateChangeTimestamp") return g_variant_new_uint64(state.state_change);
            if (property == "Result") return g_variant_new_string(state.result.c_str());
            if (property == "NRestarts") return g_variant_new_uint32(state.restarts);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "no %s on %s", name, object_path);
        return nullptr;
    }

    void serve(const std::string& address);
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
    static_cast<FakeSystemd::Impl*>(data)->method(member, parameters, invocation);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface, const gchar* name,
                 GError** error, gpointer data) {
    return static_cast<FakeSystemd::Impl*>(data)->property(path, interface, name, error);
}

const GDBusInterfaceVTable vtable{on_method, on_get, nullptr, {}};

}  // namespace

void FakeSystemd::Impl::serve(const std::string& address) {
    g_main_context_push_thread_default(context);
    auto fail = [this](std::string why) {
        std::lock_guard lock{mutex};
        setup_failure = std::move(why);
        ready = true;
        ready_changed.notify_all();
    };
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        fail(std::string{"fake systemd: no bus: "} + error->message);
        g_error_free(error);
        g_main_context_pop_thread_default(context);
        return;
    }
    GDBusNodeInfo* manager = parse_xml(manager_xml);
    GDBusNodeInfo* units = parse_xml(unit_xml);
    std::vector<guint> registrations;
    registrations.push_back(
        g_dbus_connection_register_object(bus, manager_path, manager->interfaces[0], &vtable, this, nullptr, nullptr));
    for (const std::string* path : {&unit_object, &target_object})
        for (int i = 0; units->interfaces[i] != nullptr; ++i)
            registrations.push_back(g_dbus_connection_register_object(bus, path->c_str(), units->interfaces[i], &vtable,
                                                                      this, nullptr, nullptr));
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.systemd1", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    guint answer = 0;
    if (owned != nullptr) {
        g_variant_get(owned, "(u)", &answer);
        g_variant_unref(owned);
    } else {
        g_error_free(error);
    }
    if (answer != 1 /* PRIMARY_OWNER */) {
        fail("fake systemd: the manager's name is taken");
    } else {
        std::lock_guard lock{mutex};
        ready = true;
        ready_changed.notify_all();
        // The loop starts below; calls queue up on the context meanwhile.
    }
    if (answer == 1) g_main_loop_run(loop);
    for (const guint id : registrations) g_dbus_connection_unregister_object(bus, id);
    g_dbus_node_info_unref(manager);
    g_dbus_node_info_unref(units);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

FakeSystemd::FakeSystemd(FakeManagerScript script, std::string unit) : impl_{std::make_unique<Impl>()} {
    impl_->unit = std::move(unit);
    impl_->unit_object = unit_path(impl_->unit);
    impl_->script = std::move(script);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) throw std::runtime_error("fake systemd: no session bus address");
    impl_->thread = std::thread{[impl = impl_.get(), bus = std::string{address}] { impl->serve(bus); }};
    std::unique_lock lock{impl_->mutex};
    const bool came = impl_->ready_changed.wait_for(lock, std::chrono::seconds(10), [&] { return impl_->ready; });
    std::string failure = came ? impl_->setup_failure : "fake systemd: the bus did not answer";
    lock.unlock();
    if (!failure.empty()) {
        impl_->thread.join();
        throw std::runtime_error(failure);
    }
}

FakeSystemd::~FakeSystemd() {
    GSource* stop = g_idle_source_new();
    g_source_set_callback(
        stop,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        impl_->loop, nullptr);
    g_source_attach(stop, impl_->context);
    g_source_unref(stop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

void FakeSystemd::set_script(FakeManagerScript script) {
    std::lock_guard lock{impl_->mutex};
    impl_->script = std::move(script);
}

FakeManagerScript FakeSystemd::script() const {
    std::lock_guard lock{impl_->mutex};
    return impl_->script;
}

std::vector<std::string> FakeSystemd::take_calls() {
    std::lock_guard lock{impl_->mutex};
    return std::exchange(impl_->calls, {});
}

}  // namespace corvane::support
