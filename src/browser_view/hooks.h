#pragma once

// Keeps the browser views in step with their host windows. Each entry point
// does nothing when the registry is not registered, and reports nothing.

#include <string_view>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::browser_view {

// A page of `main` or `assistant` starts loading: the views it hosts are
// hidden and their wish records forgotten. GUI thread.
void on_page_load(framework::App& app, const framework::Window& window, const framework::PageLoad& load);
// A pop-out window is destroyed: focus the host of a fronted view, `main`
// first. GUI thread.
void on_window_event(framework::App& app, const framework::Window& window, const framework::WindowEvent& event);
// The assistant window hides and comes back.
void host_hidden(framework::App& app, std::string_view host);
void host_shown(framework::App& app, std::string_view host);

}  // namespace corvane::browser_view
