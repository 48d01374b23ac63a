#pragma once

// Runs ours and the floor once each, the one that went first last round
// going second now, so neither always meets the other's warm caches.

namespace corvane::bench {

template <typename Ours, typename Floor>
void in_turn(bool& ours_first, Ours&& ours, Floor&& floor) {
    if (ours_first) {
        ours();
        floor();
    } else {
        floor();
        ours();
    }
    ours_first = !ours_first;
}

}  // namespace corvane::bench
