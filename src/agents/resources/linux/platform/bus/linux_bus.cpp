/*
 * Drives the systemd user manager through GDBus and turns each answer into a plain C++ value or an
 * error text. A caller takes a Connection from connection() and passes it to the method wrappers,
 * which pack their arguments into a GVariant and go through call(), where the time limit and error
 * wording live. release() and kill() fetch a connection themselves, so they need only a unit name.
 */
#include "agents/resources/linux/platform/bus/linux_bus.h"

#include <variant>

#include <gio/gio.h>

#include <fmt/format.h>

#include "rt/blocking_call.h"
#include "sys/bus.h"
#include "text/overloaded.h"

namespace corvane::agents::resources::linux::platform {

// `bus` is borrowed from `held` and carries no reference of its own, so it is good only while this
// Impl keeps `held`.
struct Connection::Impl {
    std::shared_ptr<sys::bus::Connection> held;
    GDBusConnection* bus = nullptr;
};

namespace {

constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* manager_path = "/org/freedesktop/systemd1";
constexpr const char* manager_interface = "org.freedesktop.systemd1.Manager";

std::string limit_text() { return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(call_limit).count()); }

// Consumes the error: the text is copied before g_clear_error frees it. Only the local pointer is
// nulled, so the caller must not touch its own afterwards.
std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// One connection for the process, made again once the bus closed it.
sys::bus::Link& shared_link() {
    static sys::bus::Link link{{}, call_limit};
    return link;
}

// One manager call; `body` is floating (or null) and consumed.
std::expected<sys::bus::Variant, std::string> call(const Connection& bus, const char* path, const char* interface,
                                       const char* method, GVariant* body) {
    GError* error = nullptr;
    const auto limit_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(call_limit).count());
    rt::note_blocking("g_dbus_connection_call_sync");
    // No reply type is requested, so GDBus accepts any shape, and a caller that unpacks the reply
    // must check its type first. NO_AUTO_START keeps the call from launching a manager that is not
    // running.
    GVariant* reply = g_dbus_connection_call_sync(bus.impl().bus, destination, path, interface, method, body, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, limit_ms, nullptr, &error);
    if (reply != nullptr) return sys::bus::Variant{reply};
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_clear_error(&error);
        return std::unexpected(fmt::format("{}: no answer in {}", method, limit_text()));
    }
    return std::unexpected(fmt::format("{}: {}", method, take_message(error)));
}

std::expected<sys::bus::Variant, std::string> call_manager(const Connection& bus, const char* method, GVariant* body) {
    return call(bus, manager_path, manager_interface, method, body);
}

// The result is floating and is consumed when encoded() adds it to the "v" slot, so nothing unrefs
// it here.
GVariant* value_of(const Prop& prop) {
    return std::visit(text::overloaded{
                          [](const std::vector<std::uint32_t>& numbers) {
                              GVariantBuilder builder;
                              g_variant_builder_init(&builder, G_VARIANT_TYPE("au"));
                              for (const auto number : numbers) g_variant_builder_add(&builder, "u", number);
                              return g_variant_builder_end(&builder);
                          },
                          [](const std::string& word) { return g_variant_new_string(word.c_str()); },
                          [](std::uint64_t number) { return g_variant_new_uint64(number); },
                      },
                      prop.value);
}

// An empty list still gives a valid, empty a(sv), because the builder is told the full type up
// front.
GVariant* encoded(const Props& properties) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sv)"));
    for (const auto& [name, prop] : properties) g_variant_builder_add(&builder, "(sv)", name.c_str(), value_of(prop));
    return g_variant_builder_end(&builder);
}

}  // namespace

std::expected<Connection, std::string> connection() {
    auto held = shared_link().connection();
    if (!held) return std::unexpected(fmt::format("session bus: {}", held.error()));
    // Read before `held` is moved into the Impl. The raw pointer stays good because copies of the
    // Connection share the Impl that owns `held`.
    GDBusConnection* bus = (*held)->get();
    return Connection{std::make_shared<Connection::Impl>(Connection::Impl{.held = std::move(*held), .bus = bus})};
}

// A failed call, a reply of another shape and a property that is not a plain string, such as an
// object path, all give an absent value.
std::optional<std::string> get_text(const Connection& bus, const std::string& path, const std::string& interface,
                                    const std::string& property) {
    auto reply = call(bus, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), property.c_str()));
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(v)"))) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(reply->get(), "(v)", &boxed);
    const sys::bus::Variant value{boxed};
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
    return std::string{g_variant_get_string(value.get(), nullptr)};
}

// GetUnit answers only for units the manager has loaded, so an absent value can also mean an
// unknown unit.
std::optional<std::string> unit_path(const Connection& bus, const std::string& unit) {
    auto reply = call_manager(bus, "GetUnit", g_variant_new("(s)", unit.c_str()));
    if (!reply || !g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(o)"))) return std::nullopt;
    const gchar* path = nullptr;
    g_variant_get(reply->get(), "(&o)", &path);
    return std::string{path};
}

// Success means that the manager queued the start job, not that the unit is running: the reply
// holds the job's path, which is dropped. Mode "fail" makes the call give up rather than displace
// a conflicting queued job.
std::expected<void, std::string> start_unit(const Connection& bus, const std::string& unit, const Props& properties) {
    GVariant* auxiliary = g_variant_new_array(G_VARIANT_TYPE("(sa(sv))"), nullptr, 0);
    auto reply = call_manager(bus, "StartTransientUnit",
                              g_variant_new("(ss@a(sv)@a(sa(sv)))", unit.c_str(), "fail", encoded(properties), auxiliary));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, std::string> set_unit_properties(const Connection& bus, const std::string& unit,
                                                     const Props& properties) {
    auto reply =
        call_manager(bus, "SetUnitProperties", g_variant_new("(sb@a(sv))", unit.c_str(), TRUE, encoded(properties)));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<std::vector<std::string>, std::string> list_units(const Connection& bus, const std::string& pattern) {
    // The length 1 passed below leaves out the closing null. The empty array beside it is the
    // state filter, and being empty it matches any state.
    const gchar* patterns[] = {pattern.c_str(), nullptr};
    auto reply = call_manager(bus, "ListUnitsByPatterns",
                              g_variant_new("(@as@as)", g_variant_new_strv(nullptr, 0), g_variant_new_strv(patterns, 1)));
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!g_variant_is_of_type(reply->get(), G_VARIANT_TYPE("(a(ssssssouso))")))
        return std::unexpected(std::string{"ListUnitsByPatterns: the reply did not decode"});
    std::vector<std::string> names;
    GVariantIter* entries = nullptr;
    g_variant_get(reply->get(), "(a(ssssssouso))", &entries);
    const gchar* name = nullptr;
    // `name` points into the reply, so it is copied while `reply` lives. The nine nulls skip the
    // other columns and must match the type string.
    while (g_variant_iter_next(entries, "(&ssssssouso)", &name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr))
        names.emplace_back(name);
    g_variant_iter_free(entries);
    return names;
}

std::expected<void, std::string> stop_unit(const Connection& bus, const std::string& unit) {
    auto reply = call_manager(bus, "StopUnit", g_variant_new("(ss)", unit.c_str(), "replace"));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

// Can hold its thread for two call limits, 4 seconds, besides the time to connect. The reset
// matters because systemd keeps a failed unit loaded, and its name could not be started again.
void release(const std::string& unit) {
    auto bus = connection();
    if (!bus) return;
    static_cast<void>(stop_unit(*bus, unit));
    static_cast<void>(call_manager(*bus, "ResetFailedUnit", g_variant_new("(s)", unit.c_str())));
}

// Success means the signal was sent; the processes may still be exiting.
std::expected<void, std::string> kill(const std::string& unit) {
    auto bus = connection();
    if (!bus) return std::unexpected(std::move(bus.error()));
    auto reply = call_manager(*bus, "KillUnit", g_variant_new("(ssi)", unit.c_str(), "all", 9));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace corvane::agents::resources::linux::platform
