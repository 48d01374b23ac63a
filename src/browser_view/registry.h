#pragma once

// The registry of browser views: native web views in windows of their own
// that the shell lays over a placeholder rectangle of a page in their host
// window. This program never creates one on Linux (create refuses), so the
// registry stays empty; every operation still runs and takes its path for a
// missing view.
//
// Threads: any. Each lock is held for one step's map or field work only,
// never across a window operation, a wait or another registry operation.
// The open lock is the one held across waits (one creation at a time).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json_fwd.hpp>

#include "browser_view/address_rule.h"
#include "rt/mutex.h"

namespace corvane::framework {
class App;
}

namespace corvane::browser_view {

inline constexpr std::string_view panel_label = "panel-browser";
inline constexpr std::string_view assistant_label = "assistant-browser";
inline constexpr std::string_view agent_prefix = "agent-view-";

inline constexpr std::string_view creation_refused = "the browser view is available on macOS only";
inline constexpr std::string_view not_main_window = "the browser view belongs to the main window";
inline constexpr std::string_view not_a_placement = "the rectangle is not a placement";

// A placeholder's rectangle in the host page's CSS pixels, from the top-left
// corner of the host window's content area.
struct PageRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const PageRect&, const PageRect&) = default;
};

struct Place {
    PageRect rect;
    friend bool operator==(const Place&, const Place&) = default;
};
struct Hide {
    friend bool operator==(const Hide&, const Hide&) = default;
};
using Want = std::variant<Place, Hide>;

struct Notice {
    std::string kind;
    std::optional<std::string> url;
    std::optional<std::string> words;
};

// A view's state as pages and the agent tools see it; to_json writes all
// eight keys in their fixed order.
struct Status {
    std::string label;
    bool agent = false;  // "kind": "agent", else "person"
    std::optional<std::string> url;
    std::optional<std::string> title;
    bool loading = false;
    bool can_back = false;
    bool can_forward = false;
    std::optional<Notice> notice;
};
[[nodiscard]] nlohmann::ordered_json to_json(const Status& status);

inline constexpr std::size_t max_pending = 8;

struct ViewState {
    std::optional<std::pair<PageRect, double>> placement;  // rectangle and zoom of the last show
    std::deque<std::string> pending;                       // oldest first, no repeats, at most 8
    std::optional<std::string> agent;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<Notice> notice;
    bool loading = false;
    bool can_back = false;
    bool can_forward = false;
    bool visible = false;  // wanted on screen
    bool fronted = false;  // brought on screen and not hidden since

    void remember_pending(std::string address);
    [[nodiscard]] Status status(std::string_view label) const;
};

// The gate the agent browser tools install; stored only, nothing here calls it.
struct GateDecision {
    std::optional<std::string> stop;  // none: the navigation goes on
};
using Gate = std::function<GateDecision(const boost::urls::url& url, bool typed)>;

// The host window's content area: where it starts on screen in physical
// pixels, and the window's scale factor.
struct ContentFrame {
    double x = 0;
    double y = 0;
    double scale = 1.0;
};

struct LogicalRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// The window and web view operations the registry needs, by label. Any
// thread; failures are the framework's error texts.
class AppWindows {
public:
    virtual ~AppWindows() = default;
    [[nodiscard]] virtual bool has_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<ContentFrame, std::string> content_frame(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> place(std::string_view label, LogicalRect rect) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual void hide(std::string_view label) = 0;
    virtual void focus(std::string_view label) = 0;
    virtual void request_close(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> load(std::string_view label, std::string_view url) = 0;
    virtual void reload(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> clear_data(std::string_view label) = 0;
    [[nodiscard]] virtual std::optional<std::string> current_url(std::string_view label) = 0;
};

// The framework's windows of `app`, which must outlive the result.
[[nodiscard]] std::shared_ptr<AppWindows> framework_windows(framework::App& app);

// Why no view was made: its host window is not open, or another reason,
// in words either way.
struct ViewRefusal {
    enum class Code : std::uint8_t { no_host_window, failed };
    Code code = Code::failed;
    std::string message;
};

// Makes a view's window and web view. This platform has none: the default
// refuses with the creation text. Tests give their own.
using ViewMaker = std::function<std::expected<void, ViewRefusal>(std::string_view label, std::string_view host)>;

struct Entry {
    ViewState state;
    std::string host;  // "main" or "assistant"
};

struct Inner {
    Inner(HostFacts own_in, std::shared_ptr<AppWindows> windows_in, ViewMaker make_view_in)
        : own{std::move(own_in)}, windows{std::move(windows_in)}, make_view{std::move(make_view_in)} {}

    const HostFacts own;
    const std::shared_ptr<AppWindows> windows;
    const ViewMaker make_view;

    std::mutex views_mutex;
    std::map<std::string, Entry, std::less<>> views;  // guarded by views_mutex
    std::mutex gate_mutex;
    Gate gate;  // guarded by gate_mutex
    std::mutex presented_mutex;
    std::string presented{panel_label};  // guarded by presented_mutex
    std::mutex wants_mutex;
    std::map<std::string, std::pair<std::optional<std::uint64_t>, Want>, std::less<>> wants;  // guarded by wants_mutex
    std::atomic<std::uint64_t> agent_views{0};
    std::mutex suspension_mutex;
    std::uint32_t suspension_depth = 0;  // guarded by suspension_mutex

    // Forgets the label's wish record; the caller holds wants_mutex.
    void forget_locked(std::string_view label) {
        if (auto found = wants.find(label); found != wants.end()) wants.erase(found);
    }
};

// A view by label; holds copies and no lock. Each operation looks its entry
// up again and, when it has gone, acts on the view's window alone.
class BrowserView {
public:
    BrowserView(std::shared_ptr<Inner> inner, std::string label, std::string host, std::optional<std::string> agent)
        : inner_{std::move(inner)}, label_{std::move(label)}, host_{std::move(host)}, agent_{std::move(agent)} {}

    [[nodiscard]] const std::string& label() const { return label_; }
    [[nodiscard]] const std::string& host() const { return host_; }

    [[nodiscard]] std::expected<void, std::string> show(PageRect rect, double zoom) const;
    void hide() const;
    [[nodiscard]] std::expected<void, std::string> navigate(const boost::urls::url& url, const HostFacts& own) const;
    void reload() const;
    [[nodiscard]] std::expected<void, std::string> clear() const;
    [[nodiscard]] Status status() const;
    [[nodiscard]] std::optional<boost::urls::url> current_url() const;

private:
    std::shared_ptr<Inner> inner_;
    std::string label_;
    std::string host_;
    std::optional<std::string> agent_;
};

struct BrowserHostOptions {
    ViewMaker make_view{};  // empty: every creation is refused
    // How long `person` waits for a closing window of the same label.
    std::chrono::milliseconds closing_poll{100};
    int closing_checks = 20;
};

class BrowserHost {
public:
    BrowserHost(HostFacts own, std::shared_ptr<AppWindows> windows, BrowserHostOptions options = {});

    [[nodiscard]] const HostFacts& own() const { return inner_->own; }

    [[nodiscard]] std::optional<BrowserView> get(std::string_view label) const;
    // The person view of `window` ("main" or "assistant"), created when missing.
    [[nodiscard]] boost::asio::awaitable<std::expected<BrowserView, std::string>> person(std::string window);
    [[nodiscard]] std::expected<BrowserView, ViewRefusal> create(std::string_view label, std::string_view host,
                                                                 std::optional<std::string> agent,
                                                                 std::optional<std::string> extra);
    void close(std::string_view label);
    void destroy(std::string_view label);
    void present(std::string_view label);
    [[nodiscard]] std::string presented() const;
    // The sequence rule: a numbered wish below the recorded number is refused.
    [[nodiscard]] bool note(std::string_view label, std::optional<std::uint64_t> seq, Want want);
    [[nodiscard]] std::optional<Want> latest(std::string_view label) const;
    void forget(std::string_view label);
    void set_gate(Gate gate);
    // Around a modal dialog: nested calls count; restore re-places views.
    void hide_all();
    void restore();

    [[nodiscard]] std::uint64_t next_agent_view() { return ++inner_->agent_views; }
    [[nodiscard]] rt::AsyncMutex& open_lock() { return open_lock_; }
    [[nodiscard]] const std::shared_ptr<Inner>& inner() const { return inner_; }

private:
    std::shared_ptr<Inner> inner_;
    BrowserHostOptions options_;
    rt::AsyncMutex open_lock_;
};

// Destroys every view (sign-out); nothing when the registry is not registered.
void close_all(framework::App& app);

// "assistant" gives "assistant-browser", anything else "panel-browser".
[[nodiscard]] std::string_view person_of(std::string_view window_label);

[[nodiscard]] std::expected<void, std::string> order_front(AppWindows& windows, std::string_view label);

}  // namespace corvane::browser_view
