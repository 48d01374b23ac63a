#pragma once

// The title-bar buttons that frameless windows' pages draw act on their own
// window through this one command.

#include <expected>
#include <string_view>

#include "framework/window.h"

namespace corvane::window_frame {

enum class WindowControlError { unknown_action };

// "unknown window action"
[[nodiscard]] std::string_view to_message(WindowControlError error);

// `action` is exactly "close", "minimize" or "toggle_maximize". close is
// queued as the system close button's request (the window's close handling
// runs later, after the reply); the others act at once. Anything else leaves
// the window untouched. GUI thread; `window` is the calling window.
[[nodiscard]] std::expected<void, WindowControlError> window_control(framework::Window& window, std::string_view action);

}  // namespace corvane::window_frame
