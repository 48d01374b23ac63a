#pragma once

// Where the assistant window goes, in logical units: the screens' order,
// the frame of a new window, the switch between narrow and wide, the refit
// onto the screens, and the routes it hands the main window. Pure.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/state.h"
#include "window_geometry/window_geometry.h"

namespace corvane::assistant {

using window_geometry::Frame;

inline constexpr double edge_margin = 24;  // from the work area's right edge
inline constexpr double narrow_min_width = 380;
inline constexpr double wide_min_width = 760;
inline constexpr double min_height = 480;
inline constexpr std::size_t route_limit = 512;  // characters

// The monitors' work areas as listed, with the primary's first and every
// frame equal to it removed; the listed order when no primary is known.
[[nodiscard]] std::vector<Frame> order_screens(std::vector<Frame> listed, std::optional<Frame> primary);

// A new window's frame: its stored place, else at the first screen's right
// edge, vertically centred; then fitted onto the screens.
[[nodiscard]] Frame starting_frame(const Prefs& prefs, std::span<const Frame> screens);

struct ModeChange {
    Frame frame;
    double shift = 0;
};

// Widening grows to the right and moves left by what would run off the
// screen it overlaps most; the amount is the shift. Not fitted: a wide
// width beyond the work area stays.
[[nodiscard]] ModeChange widen(const Frame& current, double wide_w, std::span<const Frame> screens);
// Narrowing moves back right by the shift and fits onto the screens.
[[nodiscard]] ModeChange narrow(const Frame& current, double narrow_w, double shift, std::span<const Frame> screens);

// The frame an existing window is moved to; none when it is already there
// or no screen is usable.
[[nodiscard]] std::optional<Frame> refit(const Frame& current, std::span<const Frame> screens);

enum class RouteError { too_long };
[[nodiscard]] std::string_view to_message(RouteError error);

// The route trimmed of white space, at most 512 characters.
[[nodiscard]] std::expected<std::string, RouteError> check_route(std::string_view route);

}  // namespace corvane::assistant
