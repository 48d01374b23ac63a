#pragma once

// Keeps each page's full-screen hook in step with its window's native full
// screen: the root element's data-shell-fullscreen attribute follows it.
// Browser-view windows are never touched.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::fullscreen {

// The last state sent per window label; registered by the setup step.
class FullscreenState {
public:
    // Stores the value; true when the label was unknown or its value differed.
    [[nodiscard]] bool record(std::string_view label, bool fullscreen);
    void forget(std::string_view label);

private:
    std::mutex mutex_;
    std::map<std::string, bool, std::less<>> windows_;  // guarded by mutex_
};

// "window.__CORVANE_SHELL__ && window.__CORVANE_SHELL__.fullscreen(true);"
[[nodiscard]] std::string script(bool fullscreen);

// The first window-event hook: a resize, move or focus change tells the
// page when the window's full screen changed; destruction forgets the
// window. GUI thread.
void on_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event);

// The first step of the page-load hook: every finished load is told the
// window's state, changed or not. GUI thread.
void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load);

}  // namespace corvane::fullscreen
