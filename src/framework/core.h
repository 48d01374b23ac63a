#pragma once

// The framework's inner state, shared by its own sources only: this header
// brings GTK and WebKit, so nothing outside src/framework includes it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/app.h"
#include "framework/message.h"
#include "web/origin.h"

namespace corvane::framework {

// Owns one reference of a GObject.
template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (floating ones are sunk).
    static GObjectPtr adopt(T* object) {
        GObjectPtr ptr;
        ptr.object_ = object;
        if (object != nullptr && g_object_is_floating(object)) g_object_ref_sink(object);
        return ptr;
    }
    static GObjectPtr share(T* object) {
        GObjectPtr ptr;
        ptr.object_ = object != nullptr ? static_cast<T*>(g_object_ref_sink(object)) : nullptr;
        return ptr;
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_{std::exchange(other.object_, nullptr)} {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    void reset() {
        if (object_ != nullptr) g_object_unref(std::exchange(object_, nullptr));
    }
    [[nodiscard]] T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

struct AppCore {
    explicit AppCore(AppConfig config_in) : config{std::move(config_in)} {}

    AppConfig config;
    App* app = nullptr;
    // Made with the first window: creating it starts WebKit's display,
    // which loads the GL drivers, and a program that shows no page (the
    // agent side on a machine without windows) never needs it.
    GObjectPtr<WebKitWebContext> context;
    [[nodiscard]] WebKitWebContext* web_context();

    mutable std::mutex state_mutex;
    std::unordered_map<std::type_index, void*> states;  // guarded by state_mutex
    std::vector<std::unique_ptr<void, void (*)(void*)>> owned_states;  // guarded by state_mutex

    // GUI thread only from here on.
    std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
    std::vector<std::unique_ptr<Window>> graveyard;  // destroyed windows, freed on the next idle
    bool graveyard_scheduled = false;

    CommandHandler command_handler;
    std::vector<PageLoadHook> page_load_hooks;
    std::vector<WindowEventHook> window_hooks;
    std::vector<WindowCreatedHook> window_created;
    NavigationHook navigation;
    NavigationHook main_frame_load;
    RunEventHandler run_event;
    SetupHook setup;

    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool exited = false;
    bool restart_on_exit = false;

    [[nodiscard]] Window* find_window(std::string_view label) {
        auto found = windows.find(label);
        return found == windows.end() ? nullptr : found->second.get();
    }
    void request_exit(std::optional<int> code);
    void window_destroyed(std::string_view label);
};

struct Window::Impl {
    AppCore* core = nullptr;
    Window* self = nullptr;
    std::string label;

    GObjectPtr<GtkWidget> window;
    GObjectPtr<WebKitUserContentManager> content;
    GObjectPtr<WebKitWebView> view;

    std::string initialization_script;
    NewWindowHandler on_new_window;
    std::vector<WindowEventHook> hooks;

    // Tokens written into the scripts since the last main-frame load
    // started, and the tokens the current document may hold.
    std::deque<DocumentToken> staged;
    std::vector<DocumentToken> valid;
    // Tokens of the documents before the current one: their late messages
    // are expected and dropped quietly.
    std::deque<std::string> retired;
    std::uint64_t next_document = 1;
    // event name -> listener id -> document that listens
    std::map<std::string, std::map<std::uint64_t, std::uint64_t>, std::less<>> listeners;
    // The calling page as judged from the web view's address; judged again
    // only when the address changes, not on every call.
    struct CallerPage {
        std::string url;
        PageKind kind = PageKind::remote;
        web::Origin origin;
    };
    std::optional<CallerPage> caller_page;

    int x = 0, y = 0, width = 0, height = 0;
    bool placed = false;
    // The address of the last navigation let through: at the start of a load
    // in a fresh web process the view still reports "about:blank".
    std::string last_allowed_navigation;
    bool destroyed = false;

    ~Impl();
    void fire(WindowEvent& event);
};

// bridge.cpp
void install_bridge(Window::Impl& impl);
void stage_document(Window::Impl& impl);
void promote_staged(Window::Impl& impl, bool new_document);
void deliver(Window::Impl& impl, std::uint64_t document, const nlohmann::ordered_json& message);
void deliver_event(Window::Impl& impl, std::string_view event, const nlohmann::ordered_json& payload);
[[nodiscard]] bool is_valid_document(const Window::Impl& impl, std::uint64_t document);

// assets_scheme.cpp
void register_asset_scheme(AppCore& core);

// window.cpp
[[nodiscard]] std::expected<std::unique_ptr<Window>, WindowError> build_window(AppCore& core, WindowBuilder builder);

}  // namespace corvane::framework
