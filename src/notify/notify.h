#pragma once

// Desktop notifications: whether a banner is shown at all, the click that
// brings the right window forward, the taskbar badge and the status of what
// the desktop allows, sent to the pages as "notify:changed".
//
// One NotifyState per program, registered empty at setup and switched on by
// init(). Headless, banners are inert from the start (the badge still works).
// The app-handle functions fetch the state by type; the state's methods are
// the same operations for callers that hold it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "notify/linux.h"
#include "notify/status.h"
#include "notify/windows.h"

namespace corvane::framework {
class App;
class Window;
class WindowEvent;
}  // namespace corvane::framework

namespace corvane::rt {
class Runtime;
}

namespace corvane::notify {

inline constexpr std::size_t title_limit = 120;
inline constexpr std::size_t body_limit = 240;
inline constexpr std::size_t route_limit = 512;
// The launcher entry the taskbar badge is shown on.
inline constexpr std::string_view desktop_entry = "My Corvane.desktop";

// Splits at line breaks, trims each piece, drops empty ones, joins with one
// space and keeps at most `max_chars` characters (Unicode scalar values).
[[nodiscard]] std::string clean(std::string_view text, std::size_t max_chars);

// One notification launch through the program's link scheme.
struct Launch {
    std::string id;
    std::optional<std::string> route;
    bool for_assistant = false;
};

enum class ShowError { empty_title };
[[nodiscard]] std::string_view to_message(ShowError error);

struct ShowRequest {
    std::string title;
    std::optional<std::string> body{};
    std::optional<std::string> route{};
    std::optional<bool> elsewhere{};  // only true counts
    std::optional<std::string> target{};
};

// What the assistant window offers; the assistant is never available on
// this desktop, so every member may stay empty (then: not available).
struct AssistantPort {
    std::function<bool()> available{};
    std::function<AssistantPresence()> presence{};
    std::function<void(std::string event, std::optional<std::string> route)> open_for_click{};
};

struct NotifyDeps {
    std::shared_ptr<AppWindows> windows;
    rt::Runtime* runtime = nullptr;  // probes and posts run there
    linux::ServiceOptions service{};
    AssistantPort assistant{};
    // Machine presence's focus observer, started once per window event that
    // may change what the person sees; empty until presence connects it.
    std::function<void()> observe_focus{};
    // Runs a click's effect on the GUI thread.
    std::function<void(std::function<void()>)> run_on_gui{};
};

// The production dependencies: the framework's windows, the App's runtime,
// the GUI thread of the framework.
[[nodiscard]] NotifyDeps app_deps(framework::App& app);

enum class Mode { desktop, headless };

class NotifyState {
public:
    explicit NotifyState(NotifyDeps deps);
    ~NotifyState();
    NotifyState(const NotifyState&) = delete;
    NotifyState& operator=(const NotifyState&) = delete;

    // Once, right after registration: switches banners on unless headless,
    // and on the desktop starts the click listener and the first probe.
    void init(Mode mode);

    // Probes the desktop; records the status and announces a change.
    [[nodiscard]] boost::asio::awaitable<std::expected<NotifyStatus, ProbeError>> refresh();
    // True when it differs from the recorded status (which it then replaces).
    bool record_status(const NotifyStatus& status);
    [[nodiscard]] std::optional<NotifyStatus> status() const;

    // A page's banner: true when handed to the service, false when none is
    // shown. GUI thread (it reads the windows).
    [[nodiscard]] std::expected<bool, ShowError> show(const ShowRequest& request);
    // A native part's banner; posted only when the recorded status says
    // banners are shown.
    bool host_banner(std::string_view title, std::optional<std::string_view> body);
    // The outcome of one post.
    void posted(const std::expected<std::uint32_t, linux::PostError>& outcome);

    // A clicked banner. GUI thread.
    void activate_target(std::optional<std::string> route, bool assistant);
    [[nodiscard]] bool in_view_now() const;
    [[nodiscard]] bool app_is_active() const;

    void set_badge(std::uint32_t count);
    [[nodiscard]] std::uint32_t badge() const;
    void on_signed_out();
    void on_window_event(std::string_view label, WindowEventKind kind);

    // Removes and answers the launch with this id.
    [[nodiscard]] std::optional<Launch> take_launch(std::string_view id);
    // Adds a launch; nothing in the program posts launches yet.
    void add_launch(Launch launch);

    [[nodiscard]] std::expected<void, linux::OpenSettingsError> open_settings() const;
    [[nodiscard]] bool banners_possible() const { return banners_possible_.load(); }
    [[nodiscard]] linux::Service& service() { return *service_; }
    [[nodiscard]] const NotifyDeps& deps() const { return deps_; }

private:
    [[nodiscard]] bool assistant_available() const;
    void warn_banner_once(std::string_view line);
    void post(std::string title, std::optional<std::string> body, std::optional<std::string> route);

    NotifyDeps deps_;

    mutable std::mutex status_mutex_;
    std::optional<NotifyStatus> status_;  // guarded by status_mutex_
    std::mutex launches_mutex_;
    std::deque<Launch> launches_;  // guarded by launches_mutex_
    mutable std::mutex badge_mutex_;
    std::uint32_t badge_ = 0;  // guarded by badge_mutex_
    std::atomic<bool> badge_warned_{false};
    std::atomic<bool> banner_warned_{false};
    std::atomic<bool> banners_possible_{false};
    // Last, so the click listener and the posts' reports stop before the
    // fields they touch go.
    std::unique_ptr<linux::Service> service_;
};

// The app-handle forms; each fetches NotifyState.
void init(framework::App& app);
void on_window_event(framework::App& app, framework::Window& window, framework::WindowEvent& event);
[[nodiscard]] boost::asio::awaitable<std::expected<NotifyStatus, ProbeError>> refresh(framework::App& app);
[[nodiscard]] std::expected<bool, ShowError> notify_show(framework::App& app, const ShowRequest& request);
bool host_banner(framework::App& app, std::string_view title, std::optional<std::string_view> body);
void activate_target(framework::App& app, std::optional<std::string> route, bool assistant);
[[nodiscard]] bool in_view_now(framework::App& app);
[[nodiscard]] bool app_is_active(framework::App& app);
void set_badge(framework::App& app, std::uint32_t count);
void on_signed_out(framework::App& app);

}  // namespace corvane::notify
