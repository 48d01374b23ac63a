/*
 * Checks the manual clock, the system clock and the timeout built on them. With ManualClock a test
 * starts its sleeps, waits until sleepers() shows them registered, and only then advances time, so
 * no real delay is involved. The system clock test uses real sleeps of a millisecond against
 * limits that must be cancelled or run out.
 */
#include "rt/clock.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "rt/notify.h"
#include "rt/timeout.h"
#include "support/core.h"
#include "tasks.h"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;
using tasks::finishes;
using ClockTest = tasks::Tasks;
using TimeoutTest = tasks::Tasks;

TEST_F(ClockTest, ManualClockWakesSleepersOnlyWhenMonotonicTimeComes) {
    ManualClock clock;
    const auto wall_start = clock.wall_now();
    const auto mono_start = clock.monotonic_now();
    auto short_sleep = start(clock.sleep(5s));
    auto long_sleep = start(clock.sleep(10s));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    EXPECT_EQ(clock.next_wake(), mono_start + 5s);

    // Wall-clock jumps either way wake no one.
    clock.set_wall(wall_start + 1h);
    clock.set_wall(wall_start - 1h);
    EXPECT_EQ(clock.sleepers(), 2u);

    // Reaches the 5s deadline exactly, which is enough to wake that sleeper; the 10s one needs the
    // second advance.
    clock.advance(5s);
    ASSERT_TRUE(finishes(short_sleep));
    EXPECT_EQ(clock.sleepers(), 1u);
    // Advancing moves wall time along with monotonic time, on top of the last set_wall.
    EXPECT_EQ(clock.wall_now(), wall_start - 1h + 5s);
    clock.advance(5s);
    ASSERT_TRUE(finishes(long_sleep));
    EXPECT_EQ(clock.sleepers(), 0u);
    EXPECT_EQ(clock.next_wake(), std::nullopt);
}

asio::awaitable<int> answer_after(Clock& clock, std::chrono::nanoseconds delay) {
    co_await clock.sleep(delay);
    co_return 42;
}

// The co_return is never reached but makes this a coroutine. Without it the throw would happen at
// the call, before timeout had an operation to run.
asio::awaitable<int> fail_at_once() {
    throw std::runtime_error("failed");
    co_return 0;
}

TEST_F(TimeoutTest, AnswersTheResultOrCancelsTheOperation) {
    ManualClock clock;

    auto finished = start(timeout(clock, 5s, answer_after(clock, 1s)));
    // Two sleepers: the 5s limit and the operation's own 1s.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    clock.advance(1s);
    ASSERT_TRUE(finishes(finished));
    EXPECT_EQ(finished.get(), 42);
    EXPECT_EQ(clock.sleepers(), 0u);  // the limit's own sleep was cancelled

    auto timed_out = start(timeout(clock, 1s, answer_after(clock, 1h)));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 2; }));
    clock.advance(1s);
    ASSERT_TRUE(finishes(timed_out));
    EXPECT_FALSE(timed_out.get().has_value());
    EXPECT_EQ(clock.sleepers(), 0u);  // the operation was cancelled

    // A failure ends the race at once instead of waiting out the limit.
    auto failed = start(timeout(clock, 1h, fail_at_once()));
    // The clock is not advanced, so the task can finish only through the failure itself.
    ASSERT_TRUE(finishes(failed));
    EXPECT_THROW(failed.get(), std::runtime_error);
}

TEST_F(ClockTest, SystemClockSleepsOnTheRuntimeAndCancels) {
    SystemClock clock;
    const auto before = std::chrono::system_clock::now();
    EXPECT_GE(clock.wall_now(), before);

    Notify never;
    auto limited = start(timeout(clock, 1ms, never.notified()));
    ASSERT_TRUE(finishes(limited));
    EXPECT_FALSE(limited.get().has_value());

    // The hour-long limit is cancelled when the short sleep ends first.
    auto quick = start(timeout(clock, 1h, answer_after(clock, 1ms)));
    ASSERT_TRUE(finishes(quick));
    EXPECT_EQ(quick.get(), 42);
}

}  // namespace
}  // namespace corvane::rt
