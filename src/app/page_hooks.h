#pragma once

// The hooks that watch where the web views go: the one page-load hook of
// the application and the new-window handler of every shell window. Both
// run on the GUI thread and never fail their caller.

#include <string>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::app {

// For every web view, at the start and at the end of each page load: the
// full-screen step, the browser-view step, then the main window's
// navigation guard.
void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load);

// Refuses every new window a page asks for; an http(s) address goes to the
// person's browser instead.
void deny_new_window(const std::string& url);

}  // namespace corvane::app
