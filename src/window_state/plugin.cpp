/*
 * Keeps the placements of windows as one JSON object in memory, loaded once by install and written
 * back as a whole. Creating a window leads to restore, which reads that object; collect updates it
 * from the open windows, and write puts the resulting bytes on disk. One mutex guards the object
 * and another the file, and the two are not held together.
 */
#include "window_state/plugin.h"

#include "window_state/window_state.h"

#include "durable/durable.h"
#include "log/log.h"

namespace corvane::window_state {

namespace {

constexpr std::string_view log_target = "corvane::window_state";

nlohmann::ordered_json parse_object(std::string_view bytes) {
    // Parsing without exceptions gives a discarded value for bad input. That is not an object, so
    // an empty or damaged file starts with no entries.
    auto parsed = nlohmann::ordered_json::parse(bytes, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::ordered_json::object();
}

template <typename T>
std::optional<T> member(const nlohmann::ordered_json& entry, const char* key) {
    // A member that is missing or has another type counts as absent: a width of 800.5 or "800" is
    // ignored, and the rest of the entry still applies.
    const auto found = entry.find(key);
    if (found == entry.end()) return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) return std::nullopt;
    } else {
        if (!found->is_number_integer()) return std::nullopt;
    }
    return found->template get<T>();
}

}  // namespace

// install passes this as the filter, so it governs both recording and restoring.
bool is_tracked(std::string_view label) {
    return label != "assistant" && label != "assistant-browser" && label != "panel-browser" &&
           !label.starts_with("agent-view-");
}

WindowStatePlugin::WindowStatePlugin(std::filesystem::path folder, StateFlags flags, WindowFilter filter,
                                     std::string_view stored)
    : folder_{std::move(folder)}, flags_{flags}, filter_{std::move(filter)}, windows_(parse_object(stored)) {}  // braces would wrap it in an array

// `flags` chooses what is updated in this call, while restore goes by the flags given at
// construction. Members whose flag is off keep their earlier stored value.
std::string WindowStatePlugin::collect(framework::App& app, StateFlags flags) {
    framework::expect_gui_thread();
    std::lock_guard lock{mutex_};
    for (const auto& label : app.window_labels()) {
        if (!filter_(label)) continue;
        framework::Window* window = app.window(label);
        if (window == nullptr) continue;
        const auto frame = window->outer_frame();
        const auto inner = window->inner_size();
        if (!frame || !inner) continue;  // not realised yet: nothing to record
        auto& entry = windows_[label];
        // A new label starts as null, and a stored entry may be of another type; both become an
        // object before members are set.
        if (!entry.is_object()) entry = nlohmann::ordered_json::object();
        const bool maximized = window->is_maximized();
        const bool fullscreen = window->is_fullscreen();
        // The restored geometry of a maximised or full-screen window is the
        // one it had before, or it could never be made smaller again.
        const bool keep_geometry = (maximized || fullscreen) && entry.contains("width");
        // A window first seen maximised has no stored width, so its current size is recorded for
        // want of a better one. From then on that geometry is kept until it is seen in its normal
        // state.
        if (flags.size && !keep_geometry) {
            entry["width"] = inner->width;
            entry["height"] = inner->height;
        }
        if (flags.position && !keep_geometry) {
            entry["x"] = frame->x;
            entry["y"] = frame->y;
        }
        if (flags.maximized) entry["maximized"] = maximized;
        if (flags.visible) entry["visible"] = window->is_visible();
        if (flags.fullscreen) entry["fullscreen"] = fullscreen;
    }
    // Dumps entries of closed windows too, since the loop only touches open ones.
    return windows_.dump();
}

// collect has released its lock by the time the write starts, so a slow disk does not hold up
// readers of the object.
std::expected<void, std::string> WindowStatePlugin::save_all(framework::App& app, StateFlags flags) {
    const std::string bytes = collect(app, flags);
    return write(bytes);
}

std::expected<void, std::string> WindowStatePlugin::write(std::string_view bytes) const {
    const std::lock_guard lock{write_mutex_};
    if (auto written = write_atomic(folder_, file_name, bytes); !written) return std::unexpected(written.error().text);
    return {};
}

void WindowStatePlugin::restore(framework::Window& window) const {
    framework::expect_gui_thread();
    if (!filter_(window.label())) return;
    // The entry is copied under the lock and applied after it is released, so the window calls
    // below run without the mutex.
    nlohmann::ordered_json entry;
    {
        std::lock_guard lock{mutex_};
        const auto found = windows_.find(window.label());
        if (found == windows_.end() || !found->is_object()) return;
        entry = *found;
    }
    const auto x = member<int>(entry, "x");
    const auto y = member<int>(entry, "y");
    const auto width = member<int>(entry, "width");
    const auto height = member<int>(entry, "height");
    // Size and position need both of their values; half a pair is skipped, as is a size that is
    // not positive.
    if (flags_.size && width && height && *width > 0 && *height > 0) window.set_inner_size({*width, *height});
    if (flags_.position && x && y) window.set_position({*x, *y});
    // Maximising comes after the normal geometry is set, so the window has that size and place to
    // return to.
    if (flags_.maximized && member<bool>(entry, "maximized").value_or(false)) window.maximize();
    if (flags_.fullscreen && member<bool>(entry, "fullscreen").value_or(false)) window.set_fullscreen(true);
    // Windows are shown when built: a stored "not visible" hides nothing.
    log::debug(log_target, "window state: restored {}", window.label());
}

void install(framework::App& app, std::filesystem::path folder) {
    std::string stored;
    // An unreadable or absent file leaves `stored` empty, which the plugin takes as no entries.
    if (auto bytes = durable::read(folder / file_name)) stored = std::move(*bytes);
    // The creation handler is added only when the plugin was registered.
    if (!app.manage<WindowStatePlugin>(std::move(folder), all_flags, is_tracked, stored)) return;
    app.on_window_created([&app](framework::Window& window) {
        if (const auto* plugin = app.try_state<WindowStatePlugin>()) plugin->restore(window);
    });
}

}  // namespace corvane::window_state
