#pragma once

// Tells the platform whether the person is looking at the program here,
// between beats: posted at once while the realtime link is up under a
// socket contract, otherwise carried by the next beat.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::framework {
class App;
}

namespace corvane::machine {

inline constexpr std::string_view focus_path = "/api/corvane/device/focus";
// Window events settle this long before the focus is read.
inline constexpr std::chrono::milliseconds focus_settle{200};

// The focus post's address and body ({device_id, focused}).
[[nodiscard]] std::pair<std::string, std::string> focus_request(std::string_view api_origin, std::string_view machine_uid,
                                                                bool focused);

// For every resize, move, destroy and focus change of any window: a short
// task reads the focus after the settle and acts on a change. Does nothing
// before machine presence is registered.
void observe_focus(framework::App& app);

}  // namespace corvane::machine
