#include "popout/states.h"

#include <nlohmann/json.hpp>

#include "assistant/state.h"
#include "framework/gui_call.h"
#include "browser_view/registry.h"
#include "framework/app.h"
#include "log/log.h"
#include "popout/app_document.h"
#include "rt/runtime.h"
#include "shutdown/shutdown.h"

namespace corvane::popout {

namespace {

constexpr std::string_view log_target = "corvane::popout";
constexpr std::string_view call_label = "call";
constexpr std::string_view leaving_hook = "window.__CORVANE_LEAVING__ && window.__CORVANE_LEAVING__()";
constexpr std::string_view mockup_page = "redezidid/mockup.html";

bool quitting(const framework::App& app) {
    const auto* quit = app.try_state<shutdown::ShutdownState>();
    return quit != nullptr && quit->is_cleaning_up();
}

void close_requested(framework::App& app, framework::WindowEvent& event) {
    event.prevent_close();
    if (quitting(app)) return;  // the window stays until the program exits
    auto& state = app.state<PopoutState>();
    if (state.closing().exchange(true)) return;  // a handshake is already running
    framework::Window* window = app.window(call_label);
    if (window == nullptr) return;
    state.leave().set_left(false);
    window->evaluate_script(leaving_hook);
    auto* runtime = app.try_state<rt::Runtime>();
    // Without a pool to wait on, the window stays held until something
    // else destroys it.
    if (runtime == nullptr) return;
    runtime->post_blocking([&app, &state] {
        if (!state.leave().wait(state.options().leave_wait))
            log::info(log_target, "calls: the call page did not answer in time; closing its window");
        framework::run_on_gui([&app] {
            if (framework::Window* call = app.window(call_label)) call->destroy();
        });
    });
}

void destroyed(framework::App& app) {
    auto& state = app.state<PopoutState>();
    state.closing().store(false);
    state.leave().set_left(true);
    app.emit("call:relay", nlohmann::ordered_json{{"channel", "mc-call"},
                                                  {"from", "shell"},
                                                  {"msg", nlohmann::ordered_json{{"v", 1}, {"type", "closed"}}}});
}

}  // namespace

void CallLeave::set_left(bool left) {
    {
        std::lock_guard lock{mutex_};
        left_ = left;
    }
    if (left) changed_.notify_all();
}

bool CallLeave::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock{mutex_};
    changed_.wait_for(lock, timeout, [this] { return left_; });
    return left_;
}

void PopoutState::set_sessions(std::shared_ptr<const AppSessions> sessions) {
    std::lock_guard lock{sessions_mutex_};
    sessions_ = std::move(sessions);
}

std::shared_ptr<const AppSessions> PopoutState::sessions() const {
    std::lock_guard lock{sessions_mutex_};
    return sessions_;
}

void init_calls(framework::App& app) { app.manage<CallsState>(); }

void init_mockups(framework::App& app, std::string_view asset_root) {
    const auto* document = app.try_state<AppDocument>();
    bool available = false;
    if (document != nullptr && document->is_embedded()) {
        available = assistant::bundle_has(assistant::bundle_entries(asset_root), mockup_page);
        if (!available) log::info(log_target, "mockups: the bundle has no mockup page — mockups open in the chat window");
    }
    app.manage<MockupState>(MockupState{.available = available});
}

void on_call_window_event(framework::App& app, framework::WindowEvent& event) {
    switch (event.kind()) {
        case framework::WindowEvent::Kind::close_requested: close_requested(app, event); return;
        case framework::WindowEvent::Kind::destroyed: destroyed(app); return;
        case framework::WindowEvent::Kind::resized:
        case framework::WindowEvent::Kind::moved:
        case framework::WindowEvent::Kind::focused:
        case framework::WindowEvent::Kind::unfocused: return;
    }
}

void wait_for_call_leave(framework::App& app) {
    auto* state = app.try_state<PopoutState>();
    if (state == nullptr) return;
    const bool open = framework::wait_on_gui([&app] { return app.window(call_label) != nullptr; }, false);
    if (!open) return;
    if (!state->leave().wait(state->options().leave_wait))
        log::info(log_target, "calls: the call page did not answer before the exit");
}

bool is_popout_label(std::string_view label) {
    return label == call_label || label.starts_with("session-") || label.starts_with("item-") ||
           label.starts_with("mockup-");
}

void close_all(framework::App& app) {
    framework::run_on_gui([&app] {
        for (const auto& label : app.window_labels()) {
            if (!is_popout_label(label)) continue;
            if (framework::Window* window = app.window(label))
                window->post([](framework::Window& popout) { popout.close(); });
        }
    });
    browser_view::close_all(app);
}

}  // namespace corvane::popout
