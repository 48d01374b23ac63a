#pragma once

// The window-state plugin: restores each tracked window's placement as it
// is built and writes the placements of all tracked windows when asked.
// The file ".window-state.json" in the configuration folder is one JSON
// object, a member per window label; entries of windows that are not open
// are kept.

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/window.h"

namespace corvane::window_state {

inline constexpr std::string_view file_name = ".window-state.json";

// What is saved and restored. Decorations never are.
struct StateFlags {
    bool size = false;
    bool position = false;
    bool maximized = false;
    bool visible = false;
    bool fullscreen = false;
};

inline constexpr StateFlags all_flags{
    .size = true, .position = true, .maximized = true, .visible = true, .fullscreen = true};

using WindowFilter = std::function<bool(std::string_view label)>;

// Every window but the assistant and the browser-view windows.
[[nodiscard]] bool is_tracked(std::string_view label);

class WindowStatePlugin {
public:
    // `stored`: the file's bytes; anything but a JSON object starts empty.
    WindowStatePlugin(std::filesystem::path folder, StateFlags flags, WindowFilter filter, std::string_view stored);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    // The configured file name.
    [[nodiscard]] std::string_view filename() const { return file_name; }

    // Records the placement of every tracked open window and answers the
    // whole file's bytes. A maximised or full-screen window keeps the
    // position and size it had before, so it comes back there when
    // restored. GUI thread.
    [[nodiscard]] std::string collect(framework::App& app, StateFlags flags);

    // collect() and write the file now. GUI thread; the write blocks it.
    [[nodiscard]] std::expected<void, std::string> save_all(framework::App& app, StateFlags flags);

    // Writes the file's bytes, one writer at a time: the saves share one
    // temporary file. Any thread.
    [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes) const;

    // Applies the stored placement to a window being built. GUI thread.
    void restore(framework::Window& window) const;

private:
    const std::filesystem::path folder_;
    const StateFlags flags_;
    const WindowFilter filter_;
    mutable std::mutex mutex_;
    nlohmann::ordered_json windows_;  // guarded by mutex_
    mutable std::mutex write_mutex_;  // guards the file, no data
};

// Reads the file, registers the plugin with the program's flags and filter
// and has every tracked window restored as it is built. Before the first
// window; desktop mode only.
void install(framework::App& app, std::filesystem::path folder);

}  // namespace corvane::window_state
