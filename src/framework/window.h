#pragma once

// Top-level windows, each holding one web view with the same fixed label.
// Every member of Window runs on the GUI thread only; a Window reference is
// valid until the window is destroyed, so hold a label across callbacks,
// never the reference.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// WebKitGTK's view type, for the few callers that must reach it directly.
struct _WebKitWebView;

namespace corvane::framework {

struct AppCore;

// What a web view loads first: a path inside the embedded assets (relative
// to their root, may carry a fragment) or an absolute http(s) address.
class Document {
public:
    [[nodiscard]] static Document asset(std::string path) { return Document{Kind::asset, std::move(path)}; }
    [[nodiscard]] static Document url(std::string address) { return Document{Kind::url, std::move(address)}; }

    [[nodiscard]] bool is_asset() const { return kind_ == Kind::asset; }
    [[nodiscard]] const std::string& text() const { return text_; }
    // The address the web view loads; empty when an outside address is not
    // absolute http or https.
    [[nodiscard]] std::string address() const;

private:
    enum class Kind { asset, url };
    Document(Kind kind, std::string text) : kind_{kind}, text_{std::move(text)} {}
    Kind kind_;
    std::string text_;
};

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

// A rectangle in the windowing system's (logical) pixels.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct Rgba {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
};

enum class Decorations { on, off };

// A page asked for a new window (window.open, target=_blank). The framework
// never opens one: the handler sees the address and the request is refused.
using NewWindowHandler = std::function<void(const std::string& url)>;

// The prepared window; callers fill it and give it to App::create_window.
// The web view never handles drops itself (the framework has no drop
// handler), so drops are always left to the page.
struct WindowBuilder {
    std::string label;
    Document document;
    std::string title{};
    Size size{800, 600};
    std::optional<Size> min_size{};
    Decorations decorations = Decorations::on;
    std::optional<Rgba> background{};  // window and web view
    // Runs in the top frame only, at document start, after the framework's
    // own script, on every document load.
    std::string initialization_script{};
    std::string user_agent{};  // empty keeps WebKit's own
    NewWindowHandler on_new_window{};
    // The window's title follows the page's document title whenever the
    // page sets one.
    bool follow_page_title = false;
};

class Window;

class WindowEvent {
public:
    enum class Kind { resized, moved, focused, unfocused, close_requested, destroyed };

    explicit WindowEvent(Kind kind, int x = 0, int y = 0, int width = 0, int height = 0)
        : kind_{kind}, x_{x}, y_{y}, width_{width}, height_{height} {}

    [[nodiscard]] Kind kind() const { return kind_; }
    // moved: the new position; resized: the new size (logical pixels).
    [[nodiscard]] int x() const { return x_; }
    [[nodiscard]] int y() const { return y_; }
    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }

    // Only for close_requested: the window stays open. Later hooks still run.
    void prevent_close() { close_prevented_ = true; }
    [[nodiscard]] bool is_close_prevented() const { return close_prevented_; }

private:
    Kind kind_;
    int x_, y_, width_, height_;
    bool close_prevented_ = false;
};

using WindowEventHook = std::function<void(Window&, WindowEvent&)>;

class Window {
public:
    struct Impl;
    explicit Window(std::unique_ptr<Impl> impl);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    [[nodiscard]] const std::string& label() const;

    void show();
    void hide();
    void minimize();
    void unminimize();
    void maximize();
    void unmaximize();
    // Starts moving the window with the pointer, as a press on a title bar would.
    void begin_move_drag();
    void focus();
    // As the windowing system last reported them.
    [[nodiscard]] bool is_visible() const;
    [[nodiscard]] bool is_minimized() const;
    [[nodiscard]] bool is_maximized() const;
    void set_title(std::string_view title);
    [[nodiscard]] std::string title() const;

    // Loads an address in the web view (an asset address or any URL).
    void navigate(std::string_view url);
    // The web view's current address.
    [[nodiscard]] std::string url() const;
    // Runs script in the top frame's document; the result is dropped.
    void evaluate_script(std::string_view script);

    // Empties every store of the web view's engine (cookies, caches, local
    // storage …); `done` gets the engine's error text, or none, on the GUI
    // thread.
    void clear_browsing_data(std::function<void(std::optional<std::string> error)> done);

    // As the system close button: the close-requested hooks may keep it open.
    void close();
    // Removes the window without asking.
    void destroy();

    // Queues `action` on the GUI loop, behind whatever is already queued; it
    // never runs at once, even when called on the GUI thread. When it runs it
    // gets the window with this label, and is dropped when there is none.
    void post(std::function<void(Window&)> action);

    // A hook for this window's events alone, after the application's hooks.
    void on_event(WindowEventHook hook);

    // Placement, in the windowing system's pixels. The queries answer none
    // once the window is destroyed, and before it is realised.
    [[nodiscard]] bool is_fullscreen() const;
    void set_fullscreen(bool fullscreen);
    // The frame, window-manager decorations included.
    [[nodiscard]] std::optional<Rect> outer_frame() const;
    // The content area, without window-manager decorations.
    [[nodiscard]] std::optional<Size> inner_size() const;
    // Moves the frame's top-left corner; also before the window is shown.
    void set_position(Position position);
    void set_inner_size(Size size);
    // The work area (panels and docks left out) of the monitor showing the
    // window, else of the primary monitor; none when there is neither.
    [[nodiscard]] std::optional<Rect> work_area() const;

    // The web view's zoom factor (1.0 for none).
    [[nodiscard]] double zoom() const;
    void set_zoom(double factor);

    // The X11 window id, for outside programs that place a dialog over this
    // window; none on other display servers or before the window is realised.
    [[nodiscard]] std::optional<unsigned long> x11_window_id() const;

    // The WebKitGTK view itself, for GTK signals the framework does not
    // wrap; owned by the window.
    [[nodiscard]] _WebKitWebView* native_web_view();

    [[nodiscard]] Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::framework
