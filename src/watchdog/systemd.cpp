#include "watchdog/systemd.h"

#include <gio/gio.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "durable/durable.h"
#include "log/log.h"
#include "rt/blocking_call.h"
#include "sys/bus.h"
#include "watchdog/linux.h"

namespace corvane::watchdog::linux::systemd {

namespace {

using sys::bus::Variant;

constexpr std::string_view log_target = "corvane::watchdog";
constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";
constexpr const char* unit_interface = "org.freedesktop.systemd1.Unit";
constexpr const char* service_interface = "org.freedesktop.systemd1.Service";

std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

using Connection = sys::bus::Connection;

// A private connection: GLib's shared session connection would outlive the
// operation and be reused by unrelated callers.
std::expected<Connection, std::string> connection() {
    auto bus = sys::bus::connect();
    if (!bus) return std::unexpected(fmt::format("session bus: {}", bus.error()));
    return bus;
}

// `arguments` is a floating tuple (or null); it is consumed.
std::expected<Variant, std::string> call(const Connection& bus, const char* path, const char* interface,
                                         const char* member, GVariant* arguments) {
    GError* error = nullptr;
    rt::note_blocking("g_dbus_connection_call_sync");
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), destination, path, interface, member, arguments, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  sys::bus::timeout_ms(sys::bus::call_limit), nullptr, &error);
    if (reply == nullptr) {
        if (error != nullptr && g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
        return std::unexpected(fmt::format("{}: {}", member, take_message(error)));
    }
    return Variant{reply};
}

// The property's value (unboxed from the Get reply's variant).
std::expected<Variant, std::string> get(const Connection& bus, const char* path, const char* interface,
                                        const char* property) {
    auto reply = call(bus, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, property));
    if (!reply) return std::unexpected(reply.error());
    if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(v)"))) return std::unexpected(std::string{"Get: bad reply"});
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    return Variant{boxed};
}

std::optional<std::string> text_of(const std::expected<Variant, std::string>& value) {
    if (!value || !g_variant_is_of_type(value->get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string{g_variant_get_string(value->get(), nullptr)};
}

std::expected<std::string, std::string> object(const Connection& bus, const char* member, std::string_view unit) {
    const std::string name{unit};
    auto reply = call(bus, manager_path, manager_interface, member, g_variant_new("(s)", name.c_str()));
    if (!reply) return std::unexpected(reply.error());
    if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(o)")))
        return std::unexpected(fmt::format("{}: bad reply", member));
    const gchar* path = nullptr;
    g_variant_get(reply->get(), "(&o)", &path);
    return std::string{path};
}

std::expected<void, std::string> reload(const Connection& bus) {
    auto reply = call(bus, manager_path, manager_interface, "Reload", nullptr);
    if (!reply) return std::unexpected(reply.error());
    return {};
}

GVariant* unit_list() {
    const std::string name{unit_name};
    const gchar* names[] = {name.c_str(), nullptr};
    return g_variant_new_strv(names, -1);
}

std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string{value};
}

}  // namespace

std::optional<std::filesystem::path> unit_file() {
    if (auto config = absolute_env("XDG_CONFIG_HOME")) return std::filesystem::path{*config} / "systemd/user" / unit_name;
    if (auto home = absolute_env("HOME")) return std::filesystem::path{*home} / ".config/systemd/user" / unit_name;
    return std::nullopt;
}

std::expected<void, std::string> write_unit(std::string_view text) {
    auto path = unit_file();
    if (!path) return std::unexpected(std::string{"no home folder for the unit"});
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(fmt::format("create {}: {}", path->parent_path().string(), error.message()));
    if (auto written = durable::write_atomic(*path, text, durable::Private::no); !written)
        return std::unexpected(fmt::format("write {}: {}", path->string(), durable::to_message(written.error())));
    return {};
}

Status Systemd::status() {
    Facts facts;
    facts.now = static_cast<std::uint64_t>(g_get_real_time());
    auto bus = connection();
    if (!bus || !get(*bus, manager_path, manager_interface, "Version")) return assess(facts);
    facts.manager_reachable = true;

    if (auto target = object(*bus, "LoadUnit", "graphical-session.target"))
        facts.graphical_session_loaded = text_of(get(*bus, target->c_str(), unit_interface, "LoadState")) == "loaded";

    if (auto environment = get(*bus, manager_path, manager_interface, "Environment");
        environment && g_variant_is_of_type(environment->get(), G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize count = 0;
        const gchar** entries = g_variant_get_strv(environment->get(), &count);
        for (gsize i = 0; i < count; ++i) {
            const std::string_view entry{entries[i]};
            if (entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("DISPLAY=")) facts.display_in_environment = true;
        }
        g_free(entries);
    }

    {
        const std::string name{unit_name};
        auto state = call(*bus, manager_path, manager_interface, "GetUnitFileState", g_variant_new("(s)", name.c_str()));
        if (state && g_variant_is_of_type(state->get(), G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(state->get(), "(&s)", &text);
            facts.unit_file_state = text;
        }
    }

    if (auto unit = object(*bus, "GetUnit", unit_name)) {
        const char* path = unit->c_str();
        facts.active_state = text_of(get(*bus, path, unit_interface, "ActiveState"));
        facts.result = text_of(get(*bus, path, service_interface, "Result"));
        if (auto restarts = get(*bus, path, service_interface, "NRestarts");
            restarts && g_variant_is_of_type(restarts->get(), G_VARIANT_TYPE_UINT32))
            facts.restarts = g_variant_get_uint32(restarts->get());
        if (auto changed = get(*bus, path, unit_interface, "StateChangeTimestamp");
            changed && g_variant_is_of_type(changed->get(), G_VARIANT_TYPE_UINT64))
            facts.state_change = g_variant_get_uint64(changed->get());
    }
    return assess(facts);
}

std::expected<void, std::string> Systemd::install(const std::string& app_path) {
    const Status found = status();
    if (!found.ok) return std::unexpected(found.reason.value_or("not_offered_by_os"));
    auto text = unit_text(app_path);
    if (!text) return std::unexpected(text.error());
    if (auto written = write_unit(*text); !written) return written;
    auto bus = connection();
    if (!bus) return std::unexpected(bus.error());
    if (auto reloaded = reload(*bus); !reloaded) return reloaded;
    auto enabled = call(*bus, manager_path, manager_interface, "EnableUnitFiles",
                        g_variant_new("(@asbb)", unit_list(), FALSE, TRUE));
    if (!enabled) return std::unexpected(enabled.error());
    const std::string name{unit_name};
    static_cast<void>(call(*bus, manager_path, manager_interface, "ResetFailedUnit", g_variant_new("(s)", name.c_str())));
    return {};
}

std::expected<void, std::string> Systemd::remove() {
    auto bus = connection();
    if (bus) {
        auto disabled =
            call(*bus, manager_path, manager_interface, "DisableUnitFiles", g_variant_new("(@asb)", unit_list(), FALSE));
        if (!disabled) log::info(log_target, "watchdog: {}", disabled.error());
    }
    if (auto path = unit_file()) {
        std::error_code error;
        std::filesystem::remove(*path, error);
        if (error && error != std::errc::no_such_file_or_directory)
            return std::unexpected(fmt::format("remove {}: {}", path->string(), error.message()));
    }
    if (bus) return reload(*bus);
    return {};
}

std::expected<void, std::string> Systemd::start() {
    auto bus = connection();
    if (!bus) return std::unexpected(bus.error());
    const std::string name{unit_name};
    auto started =
        call(*bus, manager_path, manager_interface, "StartUnit", g_variant_new("(ss)", name.c_str(), "replace"));
    if (!started) return std::unexpected(started.error());
    return {};
}

std::expected<void, std::string> Systemd::refresh_unit(std::string_view text) {
    if (auto written = write_unit(text); !written) return written;
    auto bus = connection();
    if (!bus) return std::unexpected(bus.error());
    return reload(*bus);
}

}  // namespace corvane::watchdog::linux::systemd
