#pragma once

// The person's text size: a zoom of every shell window's web view, kept in
// the one-word file "text_size" in the application data folder.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "durable/durable.h"
#include "framework/app.h"
#include "framework/window.h"

namespace corvane::text_size {

enum class TextSize { standard, large, extra };

inline constexpr std::string_view file_name = "text_size";
inline constexpr std::string_view changed_event = "text-size:changed";

// "standard", "large", "extra".
[[nodiscard]] std::string_view word(TextSize size);
// 1.0, 1.1, 1.2.
[[nodiscard]] double zoom_of(TextSize size);
// Whitespace around the word is ignored; the word must match exactly.
[[nodiscard]] std::optional<TextSize> parse(std::string_view text);

class TextSizeState {
public:
    TextSizeState(TextSize initial, std::optional<std::filesystem::path> data_folder)
        : data_folder_{std::move(data_folder)}, size_{initial} {}

    [[nodiscard]] TextSize current() const;
    void set(TextSize size);
    // Where the file lives; none when no data folder could be resolved.
    [[nodiscard]] const std::optional<std::filesystem::path>& data_folder() const { return data_folder_; }

private:
    const std::optional<std::filesystem::path> data_folder_;
    mutable std::mutex mutex_;
    TextSize size_;  // guarded by mutex_
};

struct InitOptions {
    std::optional<bool> headless{};  // unset: the process's headless switch
};

// Reads the file (not in headless mode) and registers the TextSizeState;
// anything but a known word, a missing file or no folder starts at
// standard, silently. Once, before any shell window is built.
void init(framework::App& app, std::optional<std::filesystem::path> data_folder, InitOptions options = {});

struct TextSizeError {
    enum class Kind { unknown_size, not_initialised, no_data_folder, io };
    Kind kind = Kind::unknown_size;
    durable::IoError io{};  // for io
};

// "unknown text size" for a word that is none of the three; the I/O error's
// own text for a failed folder creation or write.
[[nodiscard]] std::string to_message(const TextSizeError& error);

// The `text_size` command: with no size, the word in force; with one, stores
// it, zooms every open shell window (browser-view windows keep their own
// zoom) and announces it to the pages. Asking for the size in force writes
// and announces nothing. A failed write leaves the size in force unchanged.
// GUI thread (window zoom); the file write is small and synchronous.
[[nodiscard]] std::expected<std::string, TextSizeError> text_size(framework::App& app,
                                                                  std::optional<std::string_view> size);

// Prepares a newly built shell window: pinch-zoom off, and the zoom of the
// size in force unless that is standard. GUI thread.
void apply_to(framework::App& app, framework::Window& window);

// The zoom factor in force; 1.0 without a TextSizeState. Any thread.
[[nodiscard]] double current_zoom(const framework::App& app);

// Touchpad pinch gestures on this window's web view are swallowed; all other
// input passes. GUI thread.
void block_pinch_zoom(framework::Window& window);

}  // namespace corvane::text_size
