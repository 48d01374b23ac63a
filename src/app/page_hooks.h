#pragma once

// The hooks that watch where the web views go: the one page-load hook of
// the application and the new-window handler of every shell window. Both
// run on the GUI thread and never fail their caller.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::app {

// Start-up work held back until the main window's first page load has
// finished, so that none of it competes with the first paint. It starts
// anyway once `bound` has passed without that load. GUI thread only.
class AfterFirstLoad {
public:
    explicit AfterFirstLoad(std::chrono::milliseconds bound = std::chrono::seconds{10});
    ~AfterFirstLoad();
    AfterFirstLoad(const AfterFirstLoad&) = delete;
    AfterFirstLoad& operator=(const AfterFirstLoad&) = delete;

    // Runs `work` at once when the wait is over.
    void add(std::move_only_function<void()> work);
    // Ends the wait and runs what waited, in the order it came. Idempotent.
    void release();

private:
    std::vector<std::move_only_function<void()>> waiting_;
    bool released_ = false;
    unsigned bound_source_ = 0;  // the GLib timeout of the bound; 0 once gone
};

// For every web view, at the start and at the end of each page load: the
// full-screen step and the browser-view step; the main window's first
// finished load ends the wait of AfterFirstLoad. (The main window's
// navigation guard decides on each main-frame load itself:
// main_nav::on_main_frame_load.)
void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load);

// Refuses every new window a page asks for; an http(s) address goes to the
// person's browser instead.
void deny_new_window(const std::string& url);

}  // namespace corvane::app
