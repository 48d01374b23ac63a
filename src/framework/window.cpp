#include "framework/window.h"

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "framework/assets.h"
#include "framework/core.h"
#include "log/log.h"
#include "web/origin.h"

namespace corvane::framework {

namespace {

constexpr std::string_view window_log = "corvane::framework";

GdkRGBA to_gdk(const Rgba& colour) {
    return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

Window::Impl& impl_of(gpointer data) { return *static_cast<Window::Impl*>(data); }

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& impl = impl_of(data);
    const bool moved = !impl.placed || event->x != impl.x || event->y != impl.y;
    const bool resized = !impl.placed || event->width != impl.width || event->height != impl.height;
    impl.placed = true;
    impl.x = event->x;
    impl.y = event->y;
    impl.width = event->width;
    impl.height = event->height;
    if (resized) {
        WindowEvent resize{WindowEvent::Kind::resized, impl.x, impl.y, impl.width, impl.height};
        impl.fire(resize);
    }
    if (moved) {
        WindowEvent move{WindowEvent::Kind::moved, impl.x, impl.y, impl.width, impl.height};
        impl.fire(move);
    }
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::focused};
    impl_of(data).fire(event);
    return FALSE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer window) {
    const gchar* title = webkit_web_view_get_title(view);
    if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::unfocused};
    impl_of(data).fire(event);
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    WindowEvent event{WindowEvent::Kind::close_requested};
    impl_of(data).fire(event);
    return event.is_close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto& impl = impl_of(data);
    if (impl.destroyed) return;
    impl.destroyed = true;
    WindowEvent event{WindowEvent::Kind::destroyed};
    impl.fire(event);
    impl.core->window_destroyed(impl.label);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto& impl = impl_of(data);
    switch (load) {
        case WEBKIT_LOAD_STARTED: promote_staged(impl, true); break;
        case WEBKIT_LOAD_REDIRECTED:
        case WEBKIT_LOAD_COMMITTED: promote_staged(impl, false); break;
        case WEBKIT_LOAD_FINISHED: break;
    }
    if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
    if (impl.core->page_load_hooks.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri != nullptr ? uri : "";
    if (load == WEBKIT_LOAD_STARTED && (url.empty() || url == "about:blank") &&
        !impl.last_allowed_navigation.empty())
        url = impl.last_allowed_navigation;
    const PageLoad page{.url = std::move(url),
                        .stage = load == WEBKIT_LOAD_STARTED ? PageLoadStage::started : PageLoadStage::finished};
    // A copy, so a hook that registers another does not upset the loop.
    const auto hooks = impl.core->page_load_hooks;
    for (const auto& hook : hooks) hook(*impl.self, page);
}

bool main_frame_denied(Window::Impl& impl, const char* uri) {
    const auto& hook = impl.core->main_frame_load;
    return hook && hook(*impl.self, uri != nullptr ? uri : "") == NavigationPolicy::deny;
}

// The main document's response: the address is final and nothing of the
// document has been parsed yet.
gboolean on_response(WebKitPolicyDecision* decision, Window::Impl& impl) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response) == FALSE) return FALSE;
    if (!main_frame_denied(impl, webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response))))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& impl = impl_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response(decision, impl);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri != nullptr ? uri : "";
    if (impl.core->navigation && impl.core->navigation(*impl.self, url) == NavigationPolicy::deny) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Before answering: the new scripts must reach the web process ahead of
    // the answer that lets it make the new document.
    stage_document(impl);
    impl.last_allowed_navigation = url;
    webkit_policy_decision_use(decision);
    return TRUE;
}

// A main-frame load that failed before its response (refused, unknown host,
// a scheme nothing shows). Stopped loads and the ones a response decision
// ended are not asked again. True: no error page replaces the document.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    return main_frame_denied(impl_of(data), uri) ? TRUE : FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto& impl = impl_of(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (impl.on_new_window) impl.on_new_window(uri != nullptr ? uri : "");
    return nullptr;
}

}  // namespace

std::string Document::address() const {
    if (kind_ == Kind::asset) return asset_url(text_);
    return web::http_origin(text_) ? text_ : std::string{};
}

Window::Impl::~Impl() {
    if (view) g_signal_handlers_disconnect_by_data(view.get(), this);
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    if (window) {
        g_signal_handlers_disconnect_by_data(window.get(), this);
        if (!destroyed) gtk_widget_destroy(window.get());
    }
}

void Window::Impl::fire(WindowEvent& event) {
    for (const auto& hook : core->window_hooks) hook(*self, event);
    for (const auto& hook : hooks) hook(*self, event);
}

std::expected<std::unique_ptr<Window>, WindowError> build_window(AppCore& core, WindowBuilder builder) {
    if (core.windows.contains(builder.label)) return std::unexpected(WindowError::duplicate_label);
    const std::string address = builder.document.address();
    if (address.empty()) return std::unexpected(WindowError::bad_document);

    auto impl = std::make_unique<Window::Impl>();
    impl->core = &core;
    impl->label = builder.label;
    impl->initialization_script = std::move(builder.initialization_script);
    impl->on_new_window = std::move(builder.on_new_window);

    impl->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    impl->view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context(), "user-content-manager", impl->content.get(), nullptr)));
    WebKitWebView* view = impl->view.get();
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (!builder.user_agent.empty()) webkit_settings_set_user_agent(settings, builder.user_agent.c_str());
    // A document brought back from the back-forward cache would hold a token
    // that no longer counts; without the cache, going back loads it anew.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    impl->window = GObjectPtr<GtkWidget>::share(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = GTK_WINDOW(impl->window.get());
    gtk_window_set_title(window, builder.title.c_str());
    gtk_window_set_default_size(window, builder.size.width, builder.size.height);
    if (builder.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = builder.min_size->width;
        geometry.min_height = builder.min_size->height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, builder.decorations == Decorations::on ? TRUE : FALSE);
    if (builder.background) {
        const GdkRGBA colour = to_gdk(*builder.background);
        webkit_web_view_set_background_color(view, &colour);
        const std::string css =
            fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", builder.background->red,
                        builder.background->green, builder.background->blue, builder.background->alpha / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        // The style context keeps its own reference.
        gtk_style_context_add_provider(gtk_widget_get_style_context(impl->window.get()), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    install_bridge(*impl);
    Window::Impl* raw = impl.get();
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
    g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
    if (builder.follow_page_title) g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), window);

    auto result = std::make_unique<Window>(std::move(impl));
    raw->self = result.get();
    for (const auto& hook : core.window_created) hook(*result);
    gtk_widget_show_all(GTK_WIDGET(window));
    webkit_web_view_load_uri(view, address.c_str());
    log::debug(window_log, "window: {} opened", raw->label);
    return result;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_{std::move(impl)} {}
Window::~Window() = default;

const std::string& Window::label() const { return impl_->label; }

void Window::show() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_widget_show(impl_->window.get());
}

void Window::hide() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_widget_hide(impl_->window.get());
}

void Window::minimize() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_iconify(GTK_WINDOW(impl_->window.get()));
}

void Window::maximize() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_maximize(GTK_WINDOW(impl_->window.get()));
}

void Window::unmaximize() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_unmaximize(GTK_WINDOW(impl_->window.get()));
}

bool Window::is_visible() const {
    expect_gui_thread();
    return !impl_->destroyed && gtk_widget_get_visible(impl_->window.get()) == TRUE;
}

bool Window::is_minimized() const {
    expect_gui_thread();
    if (impl_->destroyed) return false;
    GdkWindow* surface = gtk_widget_get_window(impl_->window.get());
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

void Window::begin_move_drag() {
    expect_gui_thread();
    if (impl_->destroyed) return;
    GtkWidget* widget = impl_->window.get();
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(widget), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

bool Window::is_maximized() const {
    expect_gui_thread();
    return !impl_->destroyed && gtk_window_is_maximized(GTK_WINDOW(impl_->window.get())) == TRUE;
}

void Window::unminimize() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_deiconify(GTK_WINDOW(impl_->window.get()));
}

void Window::focus() {
    expect_gui_thread();
    if (impl_->destroyed) return;
    gtk_window_present(GTK_WINDOW(impl_->window.get()));
    gtk_widget_grab_focus(GTK_WIDGET(impl_->view.get()));
}

void Window::set_title(std::string_view title) {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_set_title(GTK_WINDOW(impl_->window.get()), std::string{title}.c_str());
}

std::optional<unsigned long> Window::x11_window_id() const {
    expect_gui_thread();
    if (impl_->destroyed) return std::nullopt;
    GdkWindow* native = gtk_widget_get_window(impl_->window.get());
    if (native == nullptr || !GDK_IS_X11_WINDOW(native)) return std::nullopt;
    return static_cast<unsigned long>(gdk_x11_window_get_xid(native));
}

std::string Window::title() const {
    expect_gui_thread();
    if (impl_->destroyed) return {};
    const gchar* title = gtk_window_get_title(GTK_WINDOW(impl_->window.get()));
    return title != nullptr ? title : "";
}

void Window::navigate(std::string_view url) {
    expect_gui_thread();
    if (!impl_->destroyed) webkit_web_view_load_uri(impl_->view.get(), std::string{url}.c_str());
}

std::string Window::url() const {
    expect_gui_thread();
    const char* uri = webkit_web_view_get_uri(impl_->view.get());
    return uri != nullptr ? uri : "";
}

void Window::evaluate_script(std::string_view script) {
    expect_gui_thread();
    if (impl_->destroyed) return;
    webkit_web_view_evaluate_javascript(impl_->view.get(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void Window::clear_browsing_data(std::function<void(std::optional<std::string> error)> done) {
    expect_gui_thread();
    using Done = std::function<void(std::optional<std::string>)>;
    if (impl_->destroyed) {
        done("the window is gone");
        return;
    }
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(impl_->view.get());
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> finish{static_cast<Done*>(data)};
            GError* error = nullptr;
            if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
                (*finish)(std::nullopt);
                return;
            }
            std::string text = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            (*finish)(std::move(text));
        },
        new Done{std::move(done)});
}

void Window::close() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_close(GTK_WINDOW(impl_->window.get()));
}

void Window::destroy() {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_widget_destroy(impl_->window.get());
}

namespace {

struct PostedAction {
    std::weak_ptr<AppCore> core;
    std::string label;
    std::function<void(Window&)> action;
};

gboolean run_posted(gpointer data) {
    auto& posted = *static_cast<PostedAction*>(data);
    if (auto core = posted.core.lock())
        if (Window* window = core->find_window(posted.label)) posted.action(*window);
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedAction*>(data); }

}  // namespace

void Window::post(std::function<void(Window&)> action) {
    expect_gui_thread();
    // An idle source, not run_on_gui: that runs at once on the GUI thread.
    auto* posted = new PostedAction{impl_->core->app->core(), impl_->label, std::move(action)};
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

bool Window::is_fullscreen() const {
    expect_gui_thread();
    if (impl_->destroyed) return false;
    GdkWindow* surface = gtk_widget_get_window(impl_->window.get());
    return surface != nullptr && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void Window::set_fullscreen(bool fullscreen) {
    expect_gui_thread();
    if (impl_->destroyed) return;
    if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(impl_->window.get()));
    else
        gtk_window_unfullscreen(GTK_WINDOW(impl_->window.get()));
}

std::optional<Rect> Window::outer_frame() const {
    expect_gui_thread();
    if (impl_->destroyed) return std::nullopt;
    GdkWindow* surface = gtk_widget_get_window(impl_->window.get());
    if (surface == nullptr) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    return Rect{frame.x, frame.y, frame.width, frame.height};
}

std::optional<Size> Window::inner_size() const {
    expect_gui_thread();
    if (impl_->destroyed || gtk_widget_get_window(impl_->window.get()) == nullptr) return std::nullopt;
    Size size;
    gtk_window_get_size(GTK_WINDOW(impl_->window.get()), &size.width, &size.height);
    return size;
}

void Window::set_position(Position position) {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_move(GTK_WINDOW(impl_->window.get()), position.x, position.y);
}

void Window::set_inner_size(Size size) {
    expect_gui_thread();
    if (!impl_->destroyed) gtk_window_resize(GTK_WINDOW(impl_->window.get()), size.width, size.height);
}

std::optional<Rect> Window::work_area() const {
    expect_gui_thread();
    if (impl_->destroyed) return std::nullopt;
    GtkWidget* widget = impl_->window.get();
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkWindow* surface = gtk_widget_get_window(widget);
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    return Rect{area.x, area.y, area.width, area.height};
}

double Window::zoom() const {
    expect_gui_thread();
    return webkit_web_view_get_zoom_level(impl_->view.get());
}

void Window::set_zoom(double factor) {
    expect_gui_thread();
    if (!impl_->destroyed) webkit_web_view_set_zoom_level(impl_->view.get(), factor);
}

_WebKitWebView* Window::native_web_view() {
    expect_gui_thread();
    return impl_->view.get();
}

void Window::on_event(WindowEventHook hook) {
    expect_gui_thread();
    impl_->hooks.push_back(std::move(hook));
}

}  // namespace corvane::framework
