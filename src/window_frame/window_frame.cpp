#include "window_frame/window_frame.h"

namespace corvane::window_frame {

std::string_view to_message(WindowControlError error) {
    switch (error) {
        case WindowControlError::unknown_action: return "unknown window action";
    }
    return "unknown window action";
}

std::expected<void, WindowControlError> window_control(framework::Window& window, std::string_view action) {
    if (action == "close") {
        // Queued like the system close button's request, so the window's own
        // close handling (the main window's quit question) runs after the
        // page has its answer.
        window.post([](framework::Window& target) { target.close(); });
        return {};
    }
    if (action == "minimize") {
        window.minimize();
        return {};
    }
    if (action == "toggle_maximize") {
        if (window.is_maximized()) window.unmaximize();
        else window.maximize();
        return {};
    }
    return std::unexpected(WindowControlError::unknown_action);
}

}  // namespace corvane::window_frame
