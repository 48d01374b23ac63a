#include "assistant/placement.h"

#include <algorithm>
#include <cmath>

#include "assistant/chars.h"
#include "text/trim.h"
#include "web/text.h"

namespace corvane::assistant {

namespace {

double overlap_area(const Frame& a, const Frame& b) {
    const double across = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const double down = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    return across * down;
}

// The first usable screen, replaced by a later one only with a strictly larger overlap.
std::optional<Frame> most_overlapped(const Frame& frame, std::span<const Frame> screens) {
    std::optional<Frame> best;
    double best_area = 0;
    for (const auto& screen : screens) {
        if (!window_geometry::is_usable(screen)) continue;
        const double area = overlap_area(frame, screen);
        if (!best || area > best_area) {
            best = screen;
            best_area = area;
        }
    }
    return best;
}

}  // namespace

std::vector<Frame> order_screens(std::vector<Frame> listed, std::optional<Frame> primary) {
    if (!primary) return listed;
    std::erase(listed, *primary);
    listed.insert(listed.begin(), *primary);
    return listed;
}

Frame starting_frame(const Prefs& prefs, std::span<const Frame> screens) {
    Frame frame{.x = 0, .y = 0, .width = prefs.wide ? prefs.wide_w : prefs.narrow_w, .height = prefs.h};
    if (prefs.x && prefs.y) {
        frame.x = *prefs.x;
        frame.y = *prefs.y;
    } else if (!screens.empty()) {
        const Frame& screen = screens.front();
        frame.x = std::max(screen.x + screen.width - frame.width - edge_margin, screen.x);
        frame.y = std::max(screen.y + (screen.height - frame.height) / 2, screen.y);
    }
    return window_geometry::fit(frame, screens).value_or(frame);
}

ModeChange widen(const Frame& current, double wide_w, std::span<const Frame> screens) {
    Frame frame{.x = current.x, .y = current.y, .width = wide_w, .height = current.height};
    if (const auto screen = most_overlapped(current, screens)) {
        const double overflow = (current.x + wide_w) - (screen->x + screen->width);
        if (overflow > 0) frame.x = std::max(current.x - overflow, screen->x);
    }
    return ModeChange{.frame = frame, .shift = std::max(0.0, current.x - frame.x)};
}

ModeChange narrow(const Frame& current, double narrow_w, double shift, std::span<const Frame> screens) {
    const Frame wanted{.x = current.x + std::max(0.0, shift), .y = current.y, .width = narrow_w, .height = current.height};
    return ModeChange{.frame = window_geometry::fit(wanted, screens).value_or(wanted), .shift = 0};
}

std::optional<Frame> refit(const Frame& current, std::span<const Frame> screens) {
    const auto fitted = window_geometry::fit(current, screens);
    if (!fitted || *fitted == current) return std::nullopt;
    return fitted;
}

std::string_view to_message(RouteError error) {
    switch (error) {
        case RouteError::too_long: return "that route is too long";
    }
    return "that route is too long";
}

std::expected<std::string, RouteError> check_route(std::string_view route) {
    const std::string_view trimmed = text::trim(route, text::separator_space);
    if (char_count(trimmed) > route_limit) return std::unexpected(RouteError::too_long);
    return std::string{trimmed};
}

}  // namespace corvane::assistant
