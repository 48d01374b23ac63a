/*
 * Reacts to page loads and to pages asking for new windows. Each load passes through the
 * full-screen step, then the browser-view step, and a finished load in "main" releases the work
 * queued in AfterFirstLoad. That release comes either from the load or from a GLib timeout,
 * whichever is first.
 */
#include "app/page_hooks.h"

#include <utility>

#include <glib.h>

#include <boost/url/parse.hpp>

#include "auth/system_browser.h"
#include "browser_view/hooks.h"
#include "log/log.h"
#include "fullscreen/fullscreen.h"

namespace corvane::app {

namespace {

constexpr std::string_view page_hooks_log = "corvane::app";

bool is_http_scheme(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    // The parser keeps the scheme's case; the scheme id compares it lowered.
    const auto scheme = parsed->scheme_id();
    return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

}  // namespace

AfterFirstLoad::AfterFirstLoad(std::chrono::milliseconds bound) {
    bound_source_ = g_timeout_add(static_cast<guint>(bound.count()), +[](gpointer self) -> gboolean {
        auto* waiting = static_cast<AfterFirstLoad*>(self);
        // Returning G_SOURCE_REMOVE drops this source, so its id is cleared first; otherwise
        // release() would remove it as well.
        waiting->bound_source_ = 0;
        waiting->release();
        return G_SOURCE_REMOVE;
    }, this);
}

AfterFirstLoad::~AfterFirstLoad() {
    // The timeout holds a raw pointer to this object and must not fire after it is gone.
    if (bound_source_ != 0) g_source_remove(bound_source_);
}

void AfterFirstLoad::add(std::move_only_function<void()> work) {
    if (released_) {
        work();
        return;
    }
    waiting_.push_back(std::move(work));
}

void AfterFirstLoad::release() {
    if (released_) return;
    released_ = true;
    if (bound_source_ != 0) g_source_remove(std::exchange(bound_source_, 0));
    // The list is moved out and released_ is already set, so work that calls add() runs its
    // addition at once instead of growing the vector being iterated.
    auto waiting = std::move(waiting_);
    for (auto& work : waiting) work();
}

void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load) {
    fullscreen::on_page_load(app, window, load);
    browser_view::on_page_load(app, window, load);
    // Later loads of "main" also get here; release() ignores them.
    if (load.stage == framework::PageLoadStage::finished && window.label() == "main")
        if (auto* waiting = app.try_state<AfterFirstLoad>()) waiting->release();
}

void deny_new_window(const std::string& url) {
    // The framework refuses the window itself once this returns.
    if (is_http_scheme(url) && !auth::open_in_system_browser(url))
        log::warn(page_hooks_log, "window.open: system browser could not open the link");
}

}  // namespace corvane::app
