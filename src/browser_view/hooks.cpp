/*
 * Reacts to host and pop-out window events by hiding, focusing or re-showing the browser views
 * concerned. The functions find the registry through the app's state, change or read entries under
 * views_mutex, and call window operations only after releasing it. Two flags carry the state
 * between them: fronted means on screen now, visible means wanted there. host_hidden clears only
 * fronted, so host_shown can bring back what is still visible, while a page load clears both.
 */
#include "browser_view/hooks.h"

#include <string>
#include <tuple>
#include <vector>

#include "browser_view/registry.h"
#include "log/log.h"

namespace corvane::browser_view {

namespace {

constexpr std::string_view hooks_log = "corvane::browser_view";

// "call" must match exactly; the other kinds carry a suffix after their prefix, so "item-7" is a
// pop-out and "item" is not.
bool is_popout(std::string_view label) {
    return label == "call" || label.starts_with("item-") || label.starts_with("session-") ||
           label.starts_with("mockup-");
}

}  // namespace

void on_page_load(framework::App& app, const framework::Window& window, const framework::PageLoad& load) {
    if (load.stage != framework::PageLoadStage::started) return;
    const std::string& label = window.label();
    if (label != "main" && label != "assistant") return;  // browser views' own pages included
    auto* host = app.try_state<BrowserHost>();
    if (host == nullptr) return;
    Inner& inner = *host->inner();
    std::vector<std::string> hosted;
    {
        // The one place holding two registry locks: wants first, then views.
        std::lock_guard wants{inner.wants_mutex};
        // Done even when no view exists, so that an open still creating one finds no wish and
        // leaves it hidden. It also restarts the numbering: with 40 on record, a reloaded page
        // that counts from 1 again would have its wishes refused.
        inner.forget_locked(person_of(label));
        std::lock_guard views{inner.views_mutex};
        for (auto& [view, entry] : inner.views) {
            if (entry.host != label) continue;
            inner.forget_locked(view);
            // With visible cleared, neither host_shown nor restore re-places the view from its old
            // rectangle; the new page has to ask again.
            entry.state.visible = false;
            entry.state.fronted = false;
            hosted.push_back(view);
        }
    }
    // The labels were copied so that the windows are hidden with no lock held.
    for (const auto& view : hosted) inner.windows->hide(view);
}

void on_window_event(framework::App& app, const framework::Window& window, const framework::WindowEvent& event) {
    if (event.kind() != framework::WindowEvent::Kind::destroyed) return;
    if (!is_popout(window.label())) return;
    auto* host = app.try_state<BrowserHost>();
    if (host == nullptr) return;
    Inner& inner = *host->inner();
    std::optional<std::string> target;
    {
        std::lock_guard lock{inner.views_mutex};
        for (const auto& [view, entry] : inner.views) {
            if (!entry.state.fronted) continue;
            // Any fronted view supplies a first candidate and one hosted by main replaces it. With
            // assistant-browser and panel-browser both fronted, the map gives assistant first,
            // then main overrides it and ends the search.
            if (!target || entry.host == "main") target = entry.host;
            if (*target == "main") break;
        }
    }
    if (target) inner.windows->focus(*target);
}

void host_hidden(framework::App& app, std::string_view host_label) {
    auto* host = app.try_state<BrowserHost>();
    if (host == nullptr) return;
    Inner& inner = *host->inner();
    std::vector<std::string> fronted;
    {
        std::lock_guard lock{inner.views_mutex};
        for (auto& [view, entry] : inner.views) {
            if (entry.host != host_label || !entry.state.fronted) continue;
            // visible and the placement stay as they are, since host_shown selects by them.
            entry.state.fronted = false;
            fronted.push_back(view);
        }
    }
    for (const auto& view : fronted) inner.windows->hide(view);
}

void host_shown(framework::App& app, std::string_view host_label) {
    auto* host = app.try_state<BrowserHost>();
    if (host == nullptr) return;
    Inner& inner = *host->inner();
    {
        // A modal dialog is up; its restore re-places the views.
        std::lock_guard lock{inner.suspension_mutex};
        if (inner.suspension_depth > 0) return;
    }
    std::vector<std::tuple<std::string, PageRect, double>> placed;
    {
        std::lock_guard lock{inner.views_mutex};
        // Rectangles are copied out because show locks views_mutex itself, and locking a
        // std::mutex twice on one thread is undefined.
        for (const auto& [view, entry] : inner.views)
            if (entry.host == host_label && entry.state.visible && entry.state.placement)
                placed.emplace_back(view, entry.state.placement->first, entry.state.placement->second);
    }
    for (const auto& [view, rect, zoom] : placed) {
        // The view may have been destroyed since the list was made, so it is looked up again.
        auto handle = host->get(view);
        if (!handle) continue;
        if (auto shown = handle->show(rect, zoom); !shown)
            log::warn(hooks_log, "browser view: re-showing failed: {}", shown.error());
    }
}

}  // namespace corvane::browser_view
