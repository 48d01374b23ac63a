#include "fullscreen/fullscreen.h"

#include <fmt/format.h>

namespace corvane::fullscreen {

namespace {

bool is_browser_view(std::string_view label) {
    return label == "assistant-browser" || label == "panel-browser" || label.starts_with("agent-view-");
}

}  // namespace

bool FullscreenState::record(std::string_view label, bool fullscreen) {
    std::lock_guard lock{mutex_};
    auto found = windows_.find(label);
    if (found == windows_.end()) {
        windows_.emplace(std::string{label}, fullscreen);
        return true;
    }
    return std::exchange(found->second, fullscreen) != fullscreen;
}

void FullscreenState::forget(std::string_view label) {
    std::lock_guard lock{mutex_};
    if (auto found = windows_.find(label); found != windows_.end()) windows_.erase(found);
}

std::string script(bool fullscreen) {
    return fmt::format("window.__CORVANE_SHELL__ && window.__CORVANE_SHELL__.fullscreen({});", fullscreen);
}

void on_window_event(framework::App& app, framework::Window& window, const framework::WindowEvent& event) {
    if (is_browser_view(window.label())) return;
    auto* state = app.try_state<FullscreenState>();
    if (state == nullptr) return;
    switch (event.kind()) {
        case framework::WindowEvent::Kind::resized:
        case framework::WindowEvent::Kind::moved:
        case framework::WindowEvent::Kind::focused:
        case framework::WindowEvent::Kind::unfocused: {
            const bool fullscreen = window.is_fullscreen();
            if (state->record(window.label(), fullscreen)) window.evaluate_script(script(fullscreen));
            return;
        }
        case framework::WindowEvent::Kind::destroyed: state->forget(window.label()); return;
        case framework::WindowEvent::Kind::close_requested: return;
    }
}

void on_page_load(framework::App& app, framework::Window& window, const framework::PageLoad& load) {
    if (load.stage != framework::PageLoadStage::finished || is_browser_view(window.label())) return;
    auto* state = app.try_state<FullscreenState>();
    if (state == nullptr) return;
    const bool fullscreen = window.is_fullscreen();
    static_cast<void>(state->record(window.label(), fullscreen));
    window.evaluate_script(script(fullscreen));
}

}  // namespace corvane::fullscreen
