/*
 * Works out where a window must go to lie on a screen, then asks the window to go there. fit picks
 * a screen and computes the outer frame, placement turns that into a position and an inner size,
 * and fit_on_screen feeds them from a live window and rounds the result to pixels. The arithmetic
 * stays in doubles until that last step.
 */
#include "window_geometry/window_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "framework/app.h"
#include "log/log.h"

namespace corvane::window_geometry {

namespace {

constexpr std::string_view log_target = "corvane::window_geometry";

// Length shared by two spans on one axis; spans that only touch, or lie apart, give 0.
double overlap(double start_a, double length_a, double start_b, double length_b) {
    return std::max(0.0, std::min(start_a + length_a, start_b + length_b) - std::max(start_a, start_b));
}

// Rounded half away from zero, saturated; not-a-number becomes 0.
template <typename Int>
Int to_pixels(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);
    // The limits are tested before the cast, because converting a double outside the integer's
    // range is undefined behaviour.
    if (rounded <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(rounded);
}

// GTK takes sizes as int: an unsigned side beyond that is what GTK can take.
int to_side(double value) {
    // A side is at least 1: both 0.4 and -20 come out of to_pixels as 0 and are raised here.
    const std::uint32_t side = std::max<std::uint32_t>(1, to_pixels<std::uint32_t>(value));
    return static_cast<int>(std::min<std::uint32_t>(side, std::numeric_limits<int>::max()));
}

}  // namespace

bool is_usable(const Frame& frame) {
    return std::isfinite(frame.x) && std::isfinite(frame.y) && std::isfinite(frame.width) &&
           std::isfinite(frame.height) && frame.width > 0 && frame.height > 0;
}

std::optional<Frame> fit(const Frame& wanted, std::span<const Frame> screens) {
    const auto first = std::ranges::find_if(screens, is_usable);
    if (first == screens.end()) return std::nullopt;

    const Frame frame = is_usable(wanted) ? wanted : Frame{first->x, first->y, fallback_width, fallback_height};
    const Frame* chosen = &*first;
    double best = 0;
    for (const Frame& screen : screens) {
        if (!is_usable(screen)) continue;
        const double area = overlap(frame.x, frame.width, screen.x, screen.width) *
                            overlap(frame.y, frame.height, screen.y, screen.height);
        // Strictly greater, so the earlier screen wins a tie and `best` stays 0 when nothing
        // overlaps.
        if (area > best) {
            best = area;
            chosen = &screen;
        }
    }

    Frame result{.x = 0, .y = 0, .width = std::min(frame.width, chosen->width),
                 .height = std::min(frame.height, chosen->height)};
    if (best == 0) {
        result.x = chosen->x + (chosen->width - result.width) / 2;
        result.y = chosen->y + (chosen->height - result.height) / 2;
    } else {
        // The size is cut first, so the clamp has room: x 1800 with width 400 on a screen from 0
        // to 1920 moves to 1520.
        result.x = std::clamp(frame.x, chosen->x, chosen->x + chosen->width - result.width);
        result.y = std::clamp(frame.y, chosen->y, chosen->y + chosen->height - result.height);
    }
    return result;
}

std::optional<Placement> placement(const Frame& outer, const Frame& screen, double inner_width, double inner_height) {
    const auto fitted = fit(outer, std::span{&screen, 1});
    // An exact comparison works here because fit returns the input values unchanged when the frame
    // already lies inside.
    if (!fitted || *fitted == outer) return std::nullopt;
    // Outer minus inner is the decoration. Outer 1300x840 around inner 1280x800, on a 1280x800
    // screen, gives an inner size of 1260x760.
    return Placement{.x = fitted->x,
                     .y = fitted->y,
                     .inner_width = fitted->width - (outer.width - inner_width),
                     .inner_height = fitted->height - (outer.height - inner_height)};
}

void fit_on_screen(framework::Window& window) {
    framework::expect_gui_thread();
    // In these states the frame is not the window's normal one, so fitting it would be pointless.
    if (window.is_maximized() || window.is_minimized() || window.is_fullscreen()) return;
    const auto outer = window.outer_frame();
    const auto inner = window.inner_size();
    if (!outer || !inner) return;
    const auto area = window.work_area();
    if (!area) return;

    const Frame outer_frame{static_cast<double>(outer->x), static_cast<double>(outer->y),
                            static_cast<double>(outer->width), static_cast<double>(outer->height)};
    const Frame screen{static_cast<double>(area->x), static_cast<double>(area->y), static_cast<double>(area->width),
                       static_cast<double>(area->height)};
    const auto place = placement(outer_frame, screen, inner->width, inner->height);
    if (!place) return;
    // GTK's move and resize do not fail; they are requests the window
    // manager answers later.
    window.set_position({to_pixels<std::int32_t>(place->x), to_pixels<std::int32_t>(place->y)});
    // The inner size can reach zero or less when the decoration is larger than the screen; to_side
    // raises it to 1.
    window.set_inner_size({to_side(place->inner_width), to_side(place->inner_height)});
    log::debug(log_target, "window geometry: fitted {} on screen", window.label());
}

void queue_fit_on_screen(framework::Window& window) {
    window.post([](framework::Window& posted) { fit_on_screen(posted); });
}

}  // namespace corvane::window_geometry
