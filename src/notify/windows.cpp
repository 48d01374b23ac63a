#include "notify/windows.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "rt/blocking_call.h"
#include "sys/bus.h"

namespace corvane::notify {

namespace {

// A GUI loop that does not answer within this bound (the program is ending)
// counts as having no windows.
constexpr auto gui_answer_bound = std::chrono::seconds(5);

class FrameworkWindows final : public AppWindows, public std::enable_shared_from_this<FrameworkWindows> {
public:
    explicit FrameworkWindows(framework::App& app) : app_{app} {}

    std::vector<ViewFacts> views() override {
        return on_gui<std::vector<ViewFacts>>({}, [](FrameworkWindows& self) {
            std::vector<ViewFacts> out;
            for (const auto& label : self.app_.window_labels()) {
                framework::Window* window = self.app_.window(label);
                if (window == nullptr) continue;
                out.push_back(ViewFacts{.label = label,
                                        .visible = window->is_visible(),
                                        .minimized = window->is_minimized(),
                                        .focused = self.is_focused(label)});
            }
            return out;
        });
    }

    bool has_window(std::string_view label) override {
        return on_gui<bool>(false, [label = std::string{label}](FrameworkWindows& self) {
            return self.app_.window(label) != nullptr;
        });
    }

    void bring_forward(std::string_view label) override {
        (void)on_gui<bool>(false, [label = std::string{label}](FrameworkWindows& self) {
            framework::Window* window = self.app_.window(label);
            if (window == nullptr) return false;
            window->unminimize();
            window->show();
            window->focus();
            return true;
        });
    }

    std::expected<void, std::string> emit(std::string_view event, nlohmann::ordered_json payload) override {
        app_.emit(std::string{event}, std::move(payload));
        return {};
    }

    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             nlohmann::ordered_json payload) override {
        app_.emit_to(std::string{label}, std::string{event}, std::move(payload));
        return {};
    }

    // The launcher-entry signal that docks (and libunity's clients) listen
    // for; the object path is ours, receivers match on the interface.
    std::expected<void, std::string> set_badge(std::string_view, std::optional<std::uint32_t> count,
                                               std::string_view entry) override {
        // Held with exit-on-close off: a bus restart during the signal must
        // not end the program.
        const sys::bus::SharedSession hold;
        GError* error = nullptr;
        rt::note_blocking("g_bus_get_sync");
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) return fail(error);
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
        const std::string uri = fmt::format("application://{}", entry);
        const gboolean sent = g_dbus_connection_emit_signal(
            bus, nullptr, "/com/canonical/unity/launcherentry/my_corvane", "com.canonical.Unity.LauncherEntry",
            "Update", g_variant_new("(sa{sv})", uri.c_str(), &properties), &error);
        g_object_unref(bus);
        if (sent == FALSE) return fail(error);
        return {};
    }

    void note_event(std::string_view label, WindowEventKind kind) override {
        std::lock_guard lock{mutex_};
        if (kind == WindowEventKind::focused)
            focused_.emplace(label);
        else if (kind == WindowEventKind::unfocused || kind == WindowEventKind::destroyed)
            focused_.erase(std::string{label});
    }

private:
    static std::expected<void, std::string> fail(GError* error) {
        std::string text = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(text));
    }

    // The toolkit reports focus only by its events, so the windows that hold
    // it are kept from them.
    bool is_focused(const std::string& label) {
        std::lock_guard lock{mutex_};
        return focused_.contains(label);
    }

    // Runs `query` on the GUI thread (at once when already there) and waits
    // for its answer. A busy GUI thread may run it after the wait gave up and
    // this object is gone: it holds only a weak reference, and then answers
    // the fallback.
    template <typename T, typename F>
    T on_gui(T fallback, F query) {
        auto answer = std::make_shared<std::promise<T>>();
        auto future = answer->get_future();
        framework::run_on_gui([answer, fallback, weak = weak_from_this(), query = std::move(query)]() mutable {
            const auto self = weak.lock();
            answer->set_value(self ? query(*self) : std::move(fallback));
        });
        if (future.wait_for(gui_answer_bound) != std::future_status::ready) return fallback;
        return future.get();
    }

    framework::App& app_;
    std::mutex mutex_;
    std::set<std::string, std::less<>> focused_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<AppWindows> app_windows(framework::App& app) { return std::make_shared<FrameworkWindows>(app); }

}  // namespace corvane::notify
