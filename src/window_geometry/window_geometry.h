#pragma once

// Keeping windows on screen: the rectangle arithmetic, and moving a pop-out
// onto the work area of its monitor.

#include <optional>
#include <span>

#include "framework/window.h"

namespace corvane::window_geometry {

// In whatever units the caller uses (the windowing system's pixels for
// fit_on_screen, logical units for the assistant window). Usable when all
// four are finite and both sides are greater than 0.
struct Frame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Frame&, const Frame&) = default;
};

[[nodiscard]] bool is_usable(const Frame& frame);

// The size a never-placed (unusable) frame gets, at the first usable
// screen's origin.
inline constexpr double fallback_width = 1280;
inline constexpr double fallback_height = 800;

// The frame to use for `wanted` on `screens` (work areas): inside the
// usable screen it overlaps most (the earliest on a tie), shrunk to fit and
// moved no more than needed; centred on the first usable screen when it
// overlaps none. None only when no screen is usable. Pure.
[[nodiscard]] std::optional<Frame> fit(const Frame& wanted, std::span<const Frame> screens);

struct Placement {
    double x = 0;
    double y = 0;
    double inner_width = 0;
    double inner_height = 0;

    friend bool operator==(const Placement&, const Placement&) = default;
};

// The new outer position and inner size that put a window with this outer
// frame and inner size onto `screen`, keeping its decoration allowance;
// none when it already fits (or the screen is unusable). Pure.
[[nodiscard]] std::optional<Placement> placement(const Frame& outer, const Frame& screen, double inner_width,
                                                 double inner_height);

// Moves and shrinks the window onto its monitor's work area (the primary
// monitor's when it is on none). Leaves maximised, minimised and full-screen
// windows alone; failures are only logged. GUI thread.
void fit_on_screen(framework::Window& window);

// Queues fit_on_screen for this window on the GUI loop and returns at once,
// so a pop-out is fitted once it has been built. GUI thread.
void queue_fit_on_screen(framework::Window& window);

}  // namespace corvane::window_geometry
