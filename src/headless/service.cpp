#include "headless/service.h"

#include <gio/gio.h>

#include <cstdlib>

#include <fmt/format.h>

#include "rt/blocking_call.h"
#include "sys/bus.h"
#include "text/trim.h"
#include "text/utf8.h"
#include "watchdog/linux.h"
#include "watchdog/systemd.h"
#include "web/text.h"

namespace corvane::headless::service {

std::expected<std::string, Refusal> plan(const std::optional<std::string>& program_path,
                                         const std::optional<std::string>& desktop_enablement) {
    if (desktop_enablement && text::trim(text::lossy_utf8(*desktop_enablement), text::separator_space) == "enabled")
        return std::unexpected(Refusal::desktop_service);
    if (!program_path) return std::unexpected(Refusal::no_path);
    auto word = watchdog::linux::exec_word(*program_path);
    if (!word) return std::unexpected(Refusal::no_path);
    return fmt::format(
        "[Unit]\n"
        "Description=My Corvane (headless)\n"
        "StartLimitIntervalSec=600\n"
        "StartLimitBurst=3\n"
        "\n"
        "[Service]\n"
        "Environment=APPIMAGE_EXTRACT_AND_RUN=1 MY_CORVANE_WATCHDOG=1 MY_CORVANE_HEADLESS=1 GDK_BACKEND=x11\n"
        "UnsetEnvironment=DISPLAY WAYLAND_DISPLAY XAUTHORITY\n"
        "ExecStart={} --headless\n"
        "Restart=on-failure\n"
        "RestartSec=5\n"
        "RestartForceExitStatus=75\n"
        "OOMPolicy=continue\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n",
        *word);
}

}  // namespace corvane::headless::service

namespace corvane::headless::service::linux {

namespace {

constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";

// `arguments` is a floating tuple (or null); it is consumed.
std::optional<sys::bus::Variant> call(const sys::bus::Connection& bus, const char* member, GVariant* arguments) {
    rt::note_blocking("g_dbus_connection_call_sync");
    GVariant* reply = g_dbus_connection_call_sync(bus.get(), destination, manager_path, manager_interface, member,
                                                  arguments, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  sys::bus::timeout_ms(sys::bus::call_limit), nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    return std::optional<sys::bus::Variant>{std::in_place, reply};
}

GVariant* one_unit(const std::string& unit) {
    const gchar* names[] = {unit.c_str(), nullptr};
    return g_variant_new_strv(names, -1);
}

Outcome file_state(const sys::bus::Connection& bus, const std::string& unit) {
    auto reply = call(bus, "GetUnitFileState", g_variant_new("(s)", unit.c_str()));
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(s)"))) return {};
    const gchar* state = nullptr;
    g_variant_get(reply->get(), "(&s)", &state);
    return {.success = true, .output = std::string{text::trim(text::lossy_utf8(state), text::separator_space)}};
}

}  // namespace

Outcome systemctl(Command command, std::string_view unit) {
    auto bus = sys::bus::connect();
    if (!bus) return {};
    const std::string name{unit};
    switch (command) {
        case Command::is_enabled: return file_state(*bus, name);
        case Command::daemon_reload: return {.success = call(*bus, "Reload", nullptr).has_value()};
        case Command::enable_now: {
            const bool enabled =
                call(*bus, "EnableUnitFiles", g_variant_new("(@asbb)", one_unit(name), FALSE, FALSE)).has_value();
            if (!enabled) return {};
            return {.success = call(*bus, "StartUnit", g_variant_new("(ss)", name.c_str(), "replace")).has_value()};
        }
        case Command::disable_now: {
            const bool stopped = call(*bus, "StopUnit", g_variant_new("(ss)", name.c_str(), "replace")).has_value();
            const bool disabled =
                call(*bus, "DisableUnitFiles", g_variant_new("(@asb)", one_unit(name), FALSE)).has_value();
            return {.success = stopped && disabled};
        }
    }
    return {};
}

std::string words(Command command, std::string_view unit) {
    switch (command) {
        case Command::is_enabled: return fmt::format("is-enabled {}", unit);
        case Command::daemon_reload: return "daemon-reload";
        case Command::enable_now: return fmt::format("enable --now {}", unit);
        case Command::disable_now: return fmt::format("disable --now {}", unit);
    }
    return {};
}

std::optional<std::filesystem::path> unit_file() {
    // The same unit folder as the desktop program's own unit.
    auto desktop = watchdog::linux::systemd::unit_file();
    if (!desktop) return std::nullopt;
    return desktop->parent_path() / unit_name;
}

std::string user() {
    const char* name = std::getenv("USER");
    if (name == nullptr || name[0] == '\0') return "$USER";
    return name;
}

}  // namespace corvane::headless::service::linux
