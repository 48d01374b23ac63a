#pragma once

// The one builder of windows that show the program's own pages, and the
// operation that brings a window to the front.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::popout {

struct ShellWindowOptions {
    // The program's deny_new_window; passed in because the page hooks
    // themselves read this module's state.
    framework::NewWindowHandler on_new_window{};
    std::optional<bool> headless{};  // unset: the process's headless switch
};

// The host facts of a shell window, members in their fixed order: the call
// facts from popout::CallsState (all 0 when headless or not registered),
// `mockupWindow` from popout::MockupState, `assistant` 1 only with
// assistant::AssistantState registered and available. Any thread.
[[nodiscard]] nlohmann::ordered_json host_facts(const framework::App& app, bool headless);

// A prepared shell window: the page bridge in the top frame only (frameless
// true, the headless switch), background rgb(10,13,17), no decorations, the
// given new-window handler and the web views' user agent. The caller adds title and sizes
// and builds it with App::create_window. Never fails; any thread.
[[nodiscard]] framework::WindowBuilder shell_window(framework::App& app, std::string label,
                                                    framework::Document document, std::string_view api_origin,
                                                    ShellWindowOptions options = {});

// Queues show, unminimise and focus for the window, in that order; each is
// dropped when the window has gone by then. GUI thread.
void focus_window(framework::Window& window);

}  // namespace corvane::popout
