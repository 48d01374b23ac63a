#pragma once

// The states the pop-out windows share: the call and mockup flags that the
// shell windows' host facts report, and the pop-out state with the opening
// lock and the call window's leave handshake.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/window.h"
#include "rt/mutex.h"

namespace corvane::framework {
class App;
}

namespace corvane::popout {

// Registered by init_calls; all false on this platform.
struct CallsState {
    bool window = false;  // the native call window may be opened
    bool camera = false;
    bool screen = false;
};

// Registered by init_mockups.
struct MockupState {
    bool available = false;
};

inline constexpr std::chrono::seconds call_leave_wait{3};

// Whether the call window is gone. Any thread.
class CallLeave {
public:
    // True notifies every waiter.
    void set_left(bool left);
    // Waits until the window is gone or `timeout` has passed on the
    // monotonic clock; answers whether it is gone.
    [[nodiscard]] bool wait(std::chrono::milliseconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool left_ = false;  // guarded by mutex_
};

// What the agent side knows of a session id; set by the agent side once it
// runs. Without it no session is known. Any thread.
class AppSessions {
public:
    virtual ~AppSessions() = default;
    // "unknown session" or "this session belongs to a different sign-in".
    [[nodiscard]] virtual std::optional<std::string> require_visible_sid(std::string_view sid) const = 0;
    // A live session or an entry of the session index with this id.
    [[nodiscard]] virtual bool session_known(std::string_view sid) const = 0;
};

struct PopoutOptions {
    // The shell's new-window refusal, given to every pop-out.
    framework::NewWindowHandler on_new_window{};
    // How long a closing call window and the quit wait for the call page.
    std::chrono::milliseconds leave_wait{call_leave_wait};
};

class PopoutState {
public:
    explicit PopoutState(PopoutOptions options = {}) : options_{std::move(options)} {}

    [[nodiscard]] CallLeave& leave() { return leave_; }
    // True from the call window's first close request until it is destroyed.
    [[nodiscard]] std::atomic<bool>& closing() { return closing_; }
    // One pop-out command at a time from the window look-up to its end.
    [[nodiscard]] rt::AsyncMutex& opening() { return opening_; }
    [[nodiscard]] const PopoutOptions& options() const { return options_; }

    void set_sessions(std::shared_ptr<const AppSessions> sessions);
    [[nodiscard]] std::shared_ptr<const AppSessions> sessions() const;

private:
    const PopoutOptions options_;
    CallLeave leave_;
    std::atomic<bool> closing_{false};
    rt::AsyncMutex opening_;
    mutable std::mutex sessions_mutex_;
    std::shared_ptr<const AppSessions> sessions_;  // guarded by sessions_mutex_
};

// Registers CallsState: no call window, camera or screen on this platform.
void init_calls(framework::App& app);
// Registers MockupState: available when the document is the embedded one
// and the bundle under `asset_root` (a resource path) holds
// "redezidid/mockup.html".
void init_mockups(framework::App& app, std::string_view asset_root);

// The call window's event handler: the leave handshake on a close request,
// the relay message on its destruction. GUI thread.
void on_call_window_event(framework::App& app, framework::WindowEvent& event);

// For the quit's clean-up, on a thread of its own: returns when the call
// window is gone, after the leave wait, or at once when there is none.
void wait_for_call_leave(framework::App& app);

// Posts a close request to every pop-out window, then destroys every browser
// view (sign-out). The main window stays. Any thread; only posts requests.
void close_all(framework::App& app);

[[nodiscard]] bool is_popout_label(std::string_view label);

}  // namespace corvane::popout
