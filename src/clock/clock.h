#pragma once

// Waiting for an instant of the day's clock rather than for an amount of
// running time. The runtime's timers stand still while the computer is
// suspended, so a long wait is taken in short steps, each re-reading the wall
// clock: a deadline that passed during a suspend is noticed within one step
// of waking, and a jump of the wall clock is reported.

#include <chrono>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "rt/clock.h"
#include "rt/notify.h"

namespace corvane::clock {

namespace asio = boost::asio;

// The longest single sleep: bounds how late a deadline is noticed after a
// resume, and costs one wake-up per step.
inline constexpr std::chrono::seconds longest_step{10};
// A step whose wall-clock duration exceeds its planned length by strictly
// more than this reports a jump (typically a suspend and resume).
inline constexpr std::chrono::seconds jump_threshold{60};

// The deadline is not in the future; the wait is over.
struct Due {
    bool operator==(const Due&) const = default;
};
// One sleep ended normally; the deadline may have passed meanwhile.
struct Slept {
    bool operator==(const Slept&) const = default;
};
// The wall clock advanced more than the step plus jump_threshold during the
// step; `elapsed` is the step's duration on the wall clock.
struct Jumped {
    std::chrono::nanoseconds elapsed;
    bool operator==(const Jumped&) const = default;
};
// The caller's notifier fired before the step ended.
struct Woken {
    bool operator==(const Woken&) const = default;
};

using Tick = std::variant<Due, Slept, Jumped, Woken>;

// One step toward `deadline`: answers Due at once when it is not in the
// future; otherwise sleeps at most longest_step on `time`'s monotonic clock
// (or until `notifier`, when given, fires) and answers what happened. Never
// answers Due after sleeping: the caller loops until the next call does.
// Cancelling the awaiting task cancels the sleep. `time` and `notifier` are
// registered state that outlives the call.
[[nodiscard]] asio::awaitable<Tick> tick_toward(rt::Clock& time, std::chrono::system_clock::time_point deadline,
                                                rt::Notify* notifier = nullptr);

}  // namespace corvane::clock
