/*
 * Keeps the chosen text size as app state, backed by one word in a file of the data folder, and
 * turns it into a web view zoom. init() reads the file and registers the state; before that
 * text_size() returns an error and current_zoom() gives 1.0. A change is written to disk before it
 * is stored in memory, applied to windows and announced, so a failed write leaves the old size in
 * force.
 */
#include "text_size/text_size.h"

#include <array>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "flags/flags.h"
#include "log/log.h"
#include "text/trim.h"
#include "text/words.h"
#include "web/text.h"

namespace corvane::text_size {

namespace {

constexpr std::string_view log_target = "corvane::text_size";

struct SizeRow {
    TextSize size;
    std::string_view word;
    double zoom;
};

constexpr std::array<SizeRow, 3> sizes{{
    {TextSize::standard, "standard", 1.0},
    {TextSize::large, "large", 1.1},
    {TextSize::extra, "extra", 1.2},
}};
static_assert(text::one_row_per_value(sizes, &SizeRow::size), "sizes holds one row for each text size, in their order");

// Indexes without a search, relying on the static_assert above that row i belongs to value i.
const SizeRow& row(TextSize size) { return sizes[static_cast<std::size_t>(size)]; }

// Browser-view windows zoom themselves.
bool is_browser_view(std::string_view label) {
    // The first two labels must match whole, the last by prefix: "agent-view-3" counts,
    // "panel-browser-2" does not.
    return label == "assistant-browser" || label == "panel-browser" || label.starts_with("agent-view-");
}

// TRUE ends delivery of a pinch event before the view's own handling; FALSE lets every other event
// through.
gboolean swallow_pinch(GtkWidget*, GdkEvent* event, gpointer) {
    return gdk_event_get_event_type(event) == GDK_TOUCHPAD_PINCH ? TRUE : FALSE;
}

}  // namespace

std::string_view word(TextSize size) { return row(size).word; }
double zoom_of(TextSize size) { return row(size).zoom; }

// Trimming lets a stored "large\n" match; case still counts, so "Large" gives none.
std::optional<TextSize> parse(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    for (const auto& entry : sizes)
        if (entry.word == trimmed) return entry.size;
    return std::nullopt;
}

TextSize TextSizeState::current() const {
    std::lock_guard lock{mutex_};
    return size_;
}

void TextSizeState::set(TextSize size) {
    std::lock_guard lock{mutex_};
    size_ = size;
}

void init(framework::App& app, std::optional<std::filesystem::path> data_folder, InitOptions options) {
    TextSize initial = TextSize::standard;
    // A value in options.headless outranks the process flag. Headless runs leave the file unread,
    // and a failed read or unknown word also means the standard size.
    if (!options.headless.value_or(headless::flags().headless) && data_folder) {
        if (auto bytes = durable::read(*data_folder / file_name); bytes)
            initial = parse(*bytes).value_or(TextSize::standard);
    }
    app.manage<TextSizeState>(initial, std::move(data_folder));
}

std::string to_message(const TextSizeError& error) {
    switch (error.kind) {
        case TextSizeError::Kind::unknown_size: return "unknown text size";
        case TextSizeError::Kind::not_initialised: return "text size: not set up yet";
        case TextSizeError::Kind::no_data_folder: return "no data folder: neither XDG_DATA_HOME nor HOME is absolute";
        case TextSizeError::Kind::io: return error.io.text;
    }
    return "unknown text size error";
}

std::expected<std::string, TextSizeError> text_size(framework::App& app, std::optional<std::string_view> size) {
    auto* state = app.try_state<TextSizeState>();
    if (state == nullptr) return std::unexpected(TextSizeError{.kind = TextSizeError::Kind::not_initialised});
    if (!size) return std::string{word(state->current())};

    const auto wanted = parse(*size);
    if (!wanted) return std::unexpected(TextSizeError{.kind = TextSizeError::Kind::unknown_size});
    // An unchanged size succeeds with no write, zoom or event, even when there is no data folder.
    if (state->current() == *wanted) return std::string{word(*wanted)};

    const auto& folder = state->data_folder();
    if (!folder) return std::unexpected(TextSizeError{.kind = TextSizeError::Kind::no_data_folder});
    if (durable::system_ops().create_directories(*folder) != 0)
        return std::unexpected(TextSizeError{.kind = TextSizeError::Kind::io, .io = durable::IoError::from_errno(errno)});
    if (auto written = durable::write_atomic(*folder / file_name, word(*wanted), durable::Private::no); !written)
        return std::unexpected(TextSizeError{.kind = TextSizeError::Kind::io, .io = written.error()});
    state->set(*wanted);

    const double zoom = zoom_of(*wanted);
    // `zoom` is copied but `app` is held by reference, so the app must outlive this task. Windows
    // are looked up when it runs, and a label without a window is skipped.
    framework::run_on_gui([&app, zoom] {
        for (const auto& label : app.window_labels()) {
            if (is_browser_view(label)) continue;
            if (framework::Window* window = app.window(label)) window->set_zoom(zoom);
        }
    });
    app.emit(std::string{changed_event}, nlohmann::ordered_json(std::string{word(*wanted)}));
    return std::string{word(*wanted)};
}

void apply_to(framework::App& app, framework::Window& window) {
    framework::expect_gui_thread();
    // Comes before the state check, so pinching is blocked even if init() has not run.
    block_pinch_zoom(window);
    const auto* state = app.try_state<TextSizeState>();
    if (state == nullptr) return;
    const TextSize size = state->current();
    // A new web view already has zoom 1.0.
    if (size != TextSize::standard) window.set_zoom(zoom_of(size));
}

double current_zoom(const framework::App& app) {
    const auto* state = app.try_state<TextSizeState>();
    return state != nullptr ? zoom_of(state->current()) : 1.0;
}

void block_pinch_zoom(framework::Window& window) {
    framework::expect_gui_thread();
    WebKitWebView* view = window.native_web_view();
    if (view == nullptr) {
        log::warn(log_target, "text size: pinch block failed: {} has no web view", window.label());
        return;
    }
    // Each call connects one more handler, and apply_to() already makes this call for its window.
    g_signal_connect(view, "event", G_CALLBACK(swallow_pinch), nullptr);
}

}  // namespace corvane::text_size
