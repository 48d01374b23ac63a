#include "assistant/status.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "assistant/state.h"
#include "framework/app.h"
#include "framework/gui_call.h"
#include "framework/window.h"
#include "notify/windows.h"

namespace corvane::assistant {

namespace {

bool has_focus(framework::Window& window) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(window.native_web_view()));
    return GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top)) == TRUE;
}

notify::AssistantPresence presence_here(framework::App& app) {
    framework::Window* window = app.window(window_label);
    if (window == nullptr || !window->is_visible() || window->is_minimized()) return {};
    return notify::AssistantPresence{.shown = true, .focused = has_focus(*window)};
}

}  // namespace

nlohmann::ordered_json to_json(const Status& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["wide"] = status.wide;
    out["onTop"] = status.on_top;
    out["shortcut"] = status.shortcut;
    out["shortcutError"] =
        status.shortcut_error ? nlohmann::ordered_json(*status.shortcut_error) : nlohmann::ordered_json(nullptr);
    out["visible"] = status.visible;
    return out;
}

Status status(framework::App& app) {
    auto& state = app.state<AssistantState>();
    Status out;
    {
        std::lock_guard lock{state.prefs_mutex};
        out.wide = state.prefs.wide;
        out.on_top = state.prefs.on_top;
        out.shortcut = state.prefs.shortcut;
    }
    {
        std::lock_guard lock{state.shortcut_error_mutex};
        out.shortcut_error = state.shortcut_error;
    }
    out.visible = presence(app).shown;
    return out;
}

notify::AssistantPresence presence(framework::App& app) {
    return framework::wait_on_gui([&app] { return presence_here(app); }, notify::AssistantPresence{});
}

}  // namespace corvane::assistant
