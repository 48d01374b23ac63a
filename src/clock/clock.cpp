/*
 * Sleeps once toward a wall-clock deadline, for at most longest_step, and compares wall-clock
 * readings taken before and after, so that a caller looping on the result learns of a jump.
 */
#include "clock/clock.h"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvane::clock {

asio::awaitable<Tick> tick_toward(rt::Clock& time, std::chrono::system_clock::time_point deadline,
                                  rt::Notify* notifier) {
    const auto now = time.wall_now();
    if (deadline <= now) co_return Due{};
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(deadline - now, longest_step);

    const auto start = time.wall_now();
    if (notifier != nullptr) {
        auto first = co_await asio::experimental::awaitable_operators::operator||(time.sleep(step),
                                                                                  notifier->notified());
        // Index 1 is the notifier's side of the race; the sleep that lost is cancelled.
        if (first.index() == 1) co_return Woken{};
    } else {
        co_await time.sleep(step);
    }
    const auto end = time.wall_now();

    // A clock set back makes the elapsed time meaningless; the caller simply
    // steps again toward the same deadline.
    if (end < start) co_return Slept{};
    const std::chrono::nanoseconds elapsed = end - start;
    // For a full 10 s step, 70 s of wall time still answers Slept.
    if (elapsed > step + jump_threshold) co_return Jumped{elapsed};
    co_return Slept{};
}

}  // namespace corvane::clock
