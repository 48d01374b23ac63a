/*
 * Checks single steps of tick_toward, which sleeps toward a wall-clock deadline and answers Due,
 * Slept, Jumped or Woken. Steps run on a real runtime's worker threads while the test thread moves
 * a manual clock, so a test first waits until the step is asleep, then moves time, then collects
 * the future. Sleeps are planned on the monotonic clock and jumps show on the wall clock, and the
 * cases move the two apart to tell a suspend from a late wake-up.
 */
#include "clock/clock.h"

#include <future>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/timeout.h"
#include "support/core.h"
#include "support/tasks.h"

namespace corvane::clock {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stay outside it.
void PrintTo(const Tick& tick, std::ostream* out) {
    // Indexed by the variant's alternative, so the names must keep the order in which Tick lists
    // its types.
    static constexpr const char* names[] = {"Due", "Slept", "Jumped", "Woken"};
    *out << names[tick.index()];
    if (const auto* jumped = std::get_if<Jumped>(&tick)) *out << " " << jumped->elapsed.count() << "ns";
}

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class TickTowardTest : public ::testing::Test {
protected:
    // The step holds on to the fixture's clock and the notifier, so a test should collect the
    // future before it ends.
    std::future<Tick> start_step(std::chrono::system_clock::time_point deadline, rt::Notify* notifier) {
        return support::start(runtime, tick_toward(manual, deadline, notifier));
    }
    // The length of the sleep the step is in, once it sleeps.
    std::optional<nanoseconds> planned_step() {
        // The worker may not have reached its sleep yet, and next_wake has something to point at
        // once a sleeper exists. A step that answers without sleeping uses up the whole wait and
        // gives nullopt.
        if (!support::wait_until([&] { return manual.sleepers() == 1; })) return std::nullopt;
        return *manual.next_wake() - manual.monotonic_now();
    }
    // Real time, not manual time: it bounds how long a broken step can hold up the test.
    static bool finishes(std::future<Tick>& step) { return step.wait_for(10s) == std::future_status::ready; }

    rt::Runtime runtime{{.workers = 4, .blocking_threads = 1}};
    rt::ManualClock manual;
    rt::Notify notifier;
};

// When the notifier fires: not at all, ahead of the call, or once the step is asleep.
enum class Wake { none, before, during };

TEST_F(TickTowardTest, TakesOneStep) {
    struct Case {
        std::string_view name;
        nanoseconds ahead;                 // deadline minus the wall clock at the call
        std::optional<nanoseconds> step;   // the sleep it takes; none: answers at once
        nanoseconds wall_jump{};           // the wall clock alone moves while asleep
        nanoseconds sleep_for{};           // then both clocks move
        Wake wake = Wake::none;
        bool with_notifier = false;
        Tick expected;
    };
    // A jump is wall time beyond the planned sleep by more than 60 s. With a 10 s step, a wall
    // jump of 300 s and then 10 s on both clocks gives 310 s elapsed, 300 s too many, so
    // Jumped{310s}. At 70 s elapsed the excess is exactly 60 s and the answer stays Slept.
    const Case cases[] = {
        {"deadline passed", -1s, std::nullopt, {}, {}, Wake::none, false, Due{}},
        {"deadline now", 0s, std::nullopt, {}, {}, Wake::none, true, Due{}},
        {"short wait sleeps all of it", 3500ms, 3500ms, {}, 3500ms, Wake::none, false, Slept{}},
        {"one nanosecond left", 1ns, 1ns, {}, 1ns, Wake::none, false, Slept{}},
        {"long wait sleeps the longest step", 1h, longest_step, {}, 10s, Wake::none, true, Slept{}},
        {"deadline passing in the step is not Due", 5s, 5s, {}, 20s, Wake::none, false, Slept{}},
        {"suspend of five minutes", 1h, 10s, 300s, 10s, Wake::none, false, Jumped{310s}},
        {"suspend seen with a notifier", 1h, 10s, 300s, 10s, Wake::none, true, Jumped{310s}},
        {"busy machine 50 s late", 1h, 10s, {}, 60s, Wake::none, false, Slept{}},
        {"exactly the threshold beyond", 1h, 10s, 60s, 10s, Wake::none, false, Slept{}},
        {"a nanosecond past the threshold", 1h, 10s, 60s + 1ns, 10s, Wake::none, false, Jumped{70s + 1ns}},
        {"threshold counts from the planned step", 3500ms, 3500ms, 60s + 1ns, 3500ms, Wake::none, false,
         Jumped{63500ms + 1ns}},
        {"wall clock set back an hour", 1h, 10s, -1h, 10s, Wake::none, false, Slept{}},
        {"notifier during the step", 1h, 10s, {}, {}, Wake::during, true, Woken{}},
        {"notifier during a suspend", 1h, 10s, 300s, {}, Wake::during, true, Woken{}},
        {"notifier fired before the step", 1h, std::nullopt, {}, {}, Wake::before, true, Woken{}},
        {"passed deadline wins over a notifier", -1s, std::nullopt, {}, {}, Wake::before, true, Due{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::ManualClock clock;
        rt::Notify notify;
        // Nobody is waiting yet, so the notification has to be kept until the step looks for it.
        if (c.wake == Wake::before) notify.notify_one();
        auto step = support::start(runtime, tick_toward(clock, clock.wall_now() + c.ahead, c.with_notifier ? &notify : nullptr));
        if (c.step) {
            // Moving the clocks before the step sleeps would change the plan itself, and the
            // expected length would no longer hold.
            ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
            EXPECT_EQ(*clock.next_wake() - clock.monotonic_now(), *c.step);
            // The wall clock moves first, because advancing ends the sleep and the step then reads
            // the wall clock to measure what passed.
            clock.set_wall(clock.wall_now() + c.wall_jump);
            if (c.wake == Wake::during) notify.notify_one();
            // Rows with a zero sleep_for leave the monotonic clock alone, so the notifier is what
            // ends those steps.
            if (c.sleep_for > 0s) clock.advance(c.sleep_for);
        }
        ASSERT_TRUE(finishes(step));
        EXPECT_EQ(step.get(), c.expected);
        // After Woken the planned sleep was cut short, and its timer must be gone too.
        EXPECT_EQ(clock.sleepers(), 0u);
    }
}

TEST_F(TickTowardTest, StepsTowardTheDeadlineUntilDue) {
    const auto deadline = manual.wall_now() + 25s;
    std::vector<nanoseconds> steps;
    // Four rounds are expected, three sleeps and then Due; the bound stops a step that keeps
    // sleeping from looping forever.
    for (int i = 0; i < 10; ++i) {
        auto step = start_step(deadline, nullptr);
        // The last round finishes without sleeping, so waiting for a sleeper alone would time out
        // there.
        ASSERT_TRUE(support::wait_until([&] {
            return manual.sleepers() == 1 || step.wait_for(0s) == std::future_status::ready;
        }));
        if (manual.sleepers() == 0) {
            ASSERT_TRUE(finishes(step));
            EXPECT_EQ(step.get(), Tick{Due{}});
            break;
        }
        const auto planned = planned_step();
        ASSERT_TRUE(planned);
        steps.push_back(*planned);
        // Moves both clocks by exactly the planned sleep, so 25 s left becomes 15 s, 5 s and then
        // zero.
        manual.advance(*planned);
        ASSERT_TRUE(finishes(step));
        EXPECT_EQ(step.get(), Tick{Slept{}});
    }
    EXPECT_EQ(steps, (std::vector<nanoseconds>{10s, 10s, 5s}));
}

TEST_F(TickTowardTest, KeepsSteppingAfterTheClockIsSetBack) {
    const auto deadline = manual.wall_now() + 15s;
    auto first = start_step(deadline, nullptr);
    ASSERT_EQ(planned_step(), nanoseconds{10s});
    // The sleep is counted on the monotonic clock, so setting the wall clock back does not
    // lengthen it: 10 s more still ends it.
    manual.set_wall(manual.wall_now() - 1h);
    manual.advance(10s);
    ASSERT_TRUE(finishes(first));
    EXPECT_EQ(first.get(), Tick{Slept{}});

    // The same deadline is now an hour and five seconds away.
    auto second = start_step(deadline, nullptr);
    ASSERT_EQ(planned_step(), nanoseconds{10s});
    manual.advance(10s);
    ASSERT_TRUE(finishes(second));
    EXPECT_EQ(second.get(), Tick{Slept{}});
    // The wall clock went back 1 h and forward twice 10 s, so the deadline, first 15 s ahead, is
    // 15 s + 1 h - 20 s away.
    EXPECT_EQ(deadline - manual.wall_now(), 1h - 5s);
}

TEST_F(TickTowardTest, CancellingTheStepCancelsItsSleep) {
    // A clock of its own for the time limit lets the limit run out while the step's clock stands
    // still.
    rt::ManualClock limit_time;
    auto step = support::start(runtime, rt::timeout(limit_time, 1s, tick_toward(manual, manual.wall_now() + 1h, &notifier)));
    ASSERT_EQ(planned_step(), nanoseconds{10s});
    // The limit must be asleep as well before its clock moves, or the second would pass before it
    // started counting.
    ASSERT_TRUE(support::wait_until([&] { return limit_time.sleepers() == 1; }));
    limit_time.advance(1s);
    ASSERT_EQ(step.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(step.get().has_value());
    EXPECT_EQ(manual.sleepers(), 0u);

    // The abandoned step took no wake-up: the next one still gets it.
    notifier.notify_one();
    // Nothing advances the clock here, so this step can finish through the notification alone.
    auto next = start_step(manual.wall_now() + 1h, &notifier);
    ASSERT_TRUE(finishes(next));
    EXPECT_EQ(next.get(), Tick{Woken{}});
}

}  // namespace
}  // namespace corvane::clock
