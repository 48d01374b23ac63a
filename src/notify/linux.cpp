#include "notify/linux.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>

#include "log/log.h"
#include "rt/blocking_call.h"
#include "rt/handover.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "sys/bus.h"

namespace corvane::notify::linux {

namespace {

constexpr std::string_view log_target = "corvane::notify";
constexpr const char* destination = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";
constexpr const char* match_rule =
    "type='signal',interface='org.freedesktop.Notifications',path='/org/freedesktop/Notifications'";

struct ErrorPtr {
    GError* error = nullptr;
    ~ErrorPtr() {
        if (error != nullptr) g_error_free(error);
    }
    [[nodiscard]] std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

struct VariantPtr {
    GVariant* value = nullptr;
    ~VariantPtr() {
        if (value != nullptr) g_variant_unref(value);
    }
};

bool text_equals(const char* text, const char* expected) { return text != nullptr && g_strcmp0(text, expected) == 0; }

}  // namespace

std::string to_message(const PostError& error) {
    switch (error.step) {
        case PostError::Step::session_bus: return fmt::format("session bus: {}", error.detail);
        case PostError::Step::notify: return fmt::format("Notify: {}", error.detail);
        case PostError::Step::reply: return fmt::format("Notify reply: {}", error.detail);
    }
    return error.detail;
}

std::string_view to_message(NoService) { return "no notification service on the session bus"; }

std::string to_message(const SettingsError& error) { return fmt::format("gsettings: {}", error.detail); }

std::string to_message(const OpenSettingsError& error) {
    return fmt::format("could not open Settings: {}", error.detail);
}

void Routes::remember(std::uint32_t id, std::optional<std::string> route) {
    std::lock_guard lock{mutex_};
    routes_[id] = std::move(route);
    order_.push_back(id);
    while (order_.size() > routes_bound) {
        routes_.erase(order_.front());
        order_.pop_front();
    }
}

std::optional<std::optional<std::string>> Routes::take(std::uint32_t id) {
    std::lock_guard lock{mutex_};
    std::erase(order_, id);
    auto found = routes_.find(id);
    if (found == routes_.end()) return std::nullopt;
    auto route = std::move(found->second);
    routes_.erase(found);
    return route;
}

struct Service::Impl {
    using Bus = std::shared_ptr<sys::bus::Connection>;

    Impl(rt::Runtime& runtime_in, ServiceOptions options_in, PostedHandler posted, ClickHandler click)
        : runtime{runtime_in}, options{std::move(options_in)}, on_posted{std::move(posted)}, on_click{std::move(click)} {}

    // Blocking; every caller shares one connection.
    std::expected<Bus, ConnectionError> connect() {
        auto bus = link.connection();
        if (!bus) return std::unexpected(ConnectionError{std::move(bus.error())});
        return std::move(*bus);
    }

    // With the link's lock held, on each new connection (the session bus
    // restarted): a click listener that was reading on the old one reads on
    // the new one before anyone posts there, so the banners of the new bus
    // are clickable too.
    void on_connect(GDBusConnection* bus) {
        listening = false;
        filter_id = 0;
        // Also after attempts that failed while the bus was away.
        if (listener_ran.load() && !stopping.load()) {
            if (auto listened = listen_on(bus); !listened)
                log::warn(log_target, "notify: no click listener ({})", listened.error());
        }
    }

    std::expected<std::uint32_t, PostError> post_now(const std::string& summary, const std::optional<std::string>& body,
                                                     std::optional<std::string> route) {
        auto bus = connect();
        if (!bus) return std::unexpected(PostError{PostError::Step::session_bus, bus.error().detail});
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", "default");
        g_variant_builder_add(&actions, "s", "Open");
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("My Corvane"));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        GVariant* arguments = g_variant_new("(susssasa{sv}i)", "My Corvane", 0U, "my-corvane", summary.c_str(),
                                            body ? body->c_str() : "", &actions, &hints, -1);
        ErrorPtr error;
        rt::note_blocking("g_dbus_connection_call_sync");
        VariantPtr reply{g_dbus_connection_call_sync((*bus)->get(), destination, object_path, interface_name, "Notify",
                                                     arguments, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                     sys::bus::timeout_ms(sys::bus::call_limit), nullptr,
                                                     &error.error)};
        if (reply.value == nullptr) return std::unexpected(PostError{PostError::Step::notify, error.text()});
        if (!g_variant_is_of_type(reply.value, G_VARIANT_TYPE("(u)")))
            return std::unexpected(PostError{
                PostError::Step::reply, fmt::format("expected (u), got {}", g_variant_get_type_string(reply.value))});
        guint32 id = 0;
        g_variant_get(reply.value, "(u)", &id);
        routes.remember(id, std::move(route));
        return id;
    }

    std::expected<void, std::string> listen() {
        if (stopping.load()) return {};
        std::expected<void, std::string> listened;
        auto used = link.with([&](GDBusConnection* bus) { listened = listen_on(bus); });
        if (!used) return std::unexpected(fmt::format("session bus: {}", used.error()));
        return listened;
    }

    // With the link's lock held.
    std::expected<void, std::string> listen_on(GDBusConnection* bus) {
        // The filter goes in first so that no signal arriving right after the
        // match is registered is missed.
        rt::hand_over(this);
        filter_id = g_dbus_connection_add_filter(bus, &Impl::filter, this, nullptr);
        ErrorPtr error;
        rt::note_blocking("g_dbus_connection_call_sync");
        VariantPtr reply{g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "AddMatch",
                                                     g_variant_new("(s)", match_rule), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                     sys::bus::timeout_ms(sys::bus::call_limit), nullptr,
                                                     &error.error)};
        if (reply.value == nullptr) {
            g_dbus_connection_remove_filter(bus, filter_id.exchange(0));
            return std::unexpected(error.text());
        }
        listening = true;
        listener_ran = true;
        return {};
    }

    // Runs on the D-Bus client's worker thread for every message, which GLib
    // hands the object to behind its own locks; stop() takes it back once
    // the worker is done. The message is always passed on unchanged.
    static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
        rt::take_over(data);
        GDBusMessage* passed = on_message(bus, message, incoming, *static_cast<Impl*>(data));
        rt::hand_over(data);
        return passed;
    }

    static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, Impl& self) {
        if (incoming == FALSE || self.stopping.load() ||
            g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL ||
            !text_equals(g_dbus_message_get_interface(message), interface_name) ||
            !text_equals(g_dbus_message_get_path(message), object_path))
            return message;
        GVariant* body = g_dbus_message_get_body(message);
        const char* member = g_dbus_message_get_member(message);
        if (body == nullptr) return message;
        if (text_equals(member, "ActionInvoked") && g_variant_is_of_type(body, G_VARIANT_TYPE("(us)"))) {
            guint32 id = 0;
            const char* key = nullptr;
            g_variant_get(body, "(u&s)", &id, &key);
            // Only the default action opens the banner's target; other keys
            // leave the entry for a later click.
            if (g_strcmp0(key, "default") != 0) return message;
            if (auto route = self.routes.take(id); route && self.on_click) self.on_click(std::move(*route));
        } else if (text_equals(member, "NotificationClosed") && g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) {
            guint32 id = 0;
            guint32 reason = 0;
            g_variant_get(body, "(uu)", &id, &reason);
            (void)self.routes.take(id);
        }
        return message;
    }

    void stop() {
        stopping = true;
        const Bus bus = link.current();
        if (!bus) return;
        if (const guint id = filter_id.exchange(0); id != 0) g_dbus_connection_remove_filter(bus->get(), id);
        // Closing waits for the worker thread, so no filter call is still
        // running once it returns.
        rt::note_blocking("g_dbus_connection_close_sync");
        g_dbus_connection_close_sync(bus->get(), nullptr, nullptr);
        rt::take_over(this);
    }

    rt::Runtime& runtime;
    ServiceOptions options;
    PostedHandler on_posted;
    ClickHandler on_click;
    Routes routes;

    // Replaced once the bus has closed it; one connection attempt at a time.
    sys::bus::Link link{[this](GDBusConnection* bus) { on_connect(bus); }};
    std::atomic<guint> filter_id{0};
    std::atomic<bool> listener_started{false};
    std::atomic<bool> listening{false};
    std::atomic<bool> listener_ran{false};  // it read once, so it follows every new connection
    std::atomic<bool> stopping{false};
    // Posts run side by side on the blocking pool, so their outcomes may come
    // back out of order: a failure of a post sent before one that already
    // succeeded is stale and not reported.
    std::atomic<std::uint64_t> posts{0};
    std::atomic<std::uint64_t> last_success{0};
};

Service::Service(rt::Runtime& runtime, ServiceOptions options, PostedHandler on_posted, ClickHandler on_click)
    : impl_{std::make_shared<Impl>(runtime, std::move(options), std::move(on_posted), std::move(on_click))} {}

Service::~Service() { impl_->stop(); }

void Service::post(std::string summary, std::optional<std::string> body, std::optional<std::string> route) {
    const auto sent = impl_->posts.fetch_add(1) + 1;
    impl_->runtime.post_blocking([impl = impl_, sent, summary = std::move(summary), body = std::move(body),
                                  route = std::move(route)]() mutable {
        auto outcome = impl->post_now(summary, body, std::move(route));
        if (outcome) {
            auto last = impl->last_success.load();
            while (last < sent && !impl->last_success.compare_exchange_weak(last, sent)) {
            }
        } else if (sent < impl->last_success.load()) {
            return;
        }
        if (impl->on_posted && !impl->stopping.load()) impl->on_posted(std::move(outcome));
    });
}

void Service::install_listener() {
    if (impl_->listener_started.exchange(true)) return;
    impl_->runtime.post_blocking([impl = impl_] {
        if (auto listening = impl->listen(); !listening)
            log::warn(log_target, "notify: no click listener ({})", listening.error());
    });
}

boost::asio::awaitable<std::expected<void, NoService>> Service::available() {
    auto impl = impl_;
    // The job is named before the await: GCC 12 miscopies temporaries with
    // non-trivial members inside a co_await expression.
    auto ask = [impl] {
        auto bus = impl->connect();
        if (!bus) return false;
        ErrorPtr error;
        rt::note_blocking("g_dbus_connection_call_sync");
        VariantPtr reply{g_dbus_connection_call_sync((*bus)->get(), destination, object_path, interface_name,
                                                     "GetServerInformation", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, sys::bus::timeout_ms(sys::bus::call_limit),
                                                     nullptr, &error.error)};
        return reply.value != nullptr;
    };
    const bool present = co_await rt::blocking(impl->runtime, std::move(ask));
    if (!present) co_return std::unexpected(NoService{});
    co_return std::expected<void, NoService>{};
}

boost::asio::awaitable<std::expected<Settings, SettingsError>> Service::settings() {
    auto impl = impl_;
    Settings read{};
    auto job = [this] {
        const std::string application = fmt::format(
            "org.gnome.desktop.notifications.application:/org/gnome/desktop/notifications/application/{}/",
            "my-corvane");
        Settings answer{};
        answer.app_enabled = gsettings_bool({"get", application, "enable"});
        answer.banners_shown = gsettings_bool({"get", "org.gnome.desktop.notifications", "show-banners"});
        return answer;
    };
    try {
        read = co_await rt::blocking(impl->runtime, std::move(job));
    } catch (const std::exception& error) {
        co_return std::unexpected(SettingsError{error.what()});
    }
    co_return read;
}

std::optional<bool> Service::gsettings_bool(const std::vector<std::string>& arguments) const {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(impl_->options.gsettings.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    // The pipes must not outlive the exec of a child another thread starts
    // meanwhile (the web views start theirs at any time): one that kept the
    // write end open would leave this read waiting for good.
    rt::note_blocking("gsettings run");
    const gboolean ran = g_spawn_sync(nullptr, argv.data(), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CLOEXEC_PIPES), nullptr,
                                      nullptr, &out, &err, &status, nullptr);
    g_free(err);
    if (ran == FALSE) return std::nullopt;
    gchar* valid = g_utf8_make_valid(out != nullptr ? out : "", -1);
    g_free(out);
    const std::string text = g_strstrip(valid);
    g_free(valid);
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::expected<void, OpenSettingsError> Service::open_settings() const {
    char* argv[] = {const_cast<char*>(impl_->options.control_center.c_str()), const_cast<char*>("notifications"),
                    nullptr};
    ErrorPtr error;
    // Without a child watch GLib spawns through an intermediate child, so the
    // settings window runs on its own and leaves no zombie behind.
    if (g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error.error) == FALSE)
        return std::unexpected(OpenSettingsError{error.text()});
    return {};
}

std::expected<void, ConnectionError> Service::connect() {
    auto bus = impl_->connect();
    if (!bus) return std::unexpected(bus.error());
    return {};
}

Routes& Service::routes() { return impl_->routes; }

bool Service::is_listening() const {
    const auto bus = impl_->link.current();
    return impl_->listening.load() && bus && !g_dbus_connection_is_closed(bus->get());
}

}  // namespace corvane::notify::linux
