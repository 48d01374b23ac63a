#pragma once

// What the pages learn of the assistant window, and whether it is on
// screen and focused.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane::framework {
class App;
}
namespace corvane::notify {
struct AssistantPresence;  // notify/windows.h
}

namespace corvane::assistant {

struct Status {
    bool wide = false;
    bool on_top = false;
    std::string shortcut{};
    std::optional<std::string> shortcut_error{};
    bool visible = false;

    friend bool operator==(const Status&, const Status&) = default;
};

// Compact, `shortcutError` always present (null when none).
[[nodiscard]] nlohmann::ordered_json to_json(const Status& status);

// The live state. Requires the registered AssistantState.
[[nodiscard]] Status status(framework::App& app);

// Shown: the window exists, is visible and not minimised; focused: shown
// and holding the keyboard focus. A failed question counts as no. Answers
// at once on the GUI thread; elsewhere it asks there and waits.
[[nodiscard]] notify::AssistantPresence presence(framework::App& app);

}  // namespace corvane::assistant
