/*
 * Exercises the awaitable mutex, semaphore, notification, one-shot channel and watched value from
 * coroutines on a runtime with four workers. Tests start the coroutines as futures and wait
 * through finishes, which gives up after a bound, so a lost wake-up shows as a failed assertion.
 * Where queue order matters, the coroutines share one strand, and after_started posts the next
 * step behind them so that it runs once they have reached their first wait. Limits set through
 * timeout run on a ManualClock, which a test advances by hand.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/semaphore.h"
#include "rt/timeout.h"
#include "rt/watch.h"
#include "support/core.h"
#include "tasks.h"

namespace corvane::rt {
namespace {

using namespace std::chrono_literals;
using tasks::finishes;
using tasks::Tasks;
using tasks::yield;

// Detects two holders at once in two ways: a holder that finds inside already set records an
// overlap, and increments lost on the plain count leave the total short.
struct Exclusion {
    AsyncMutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    int count = 0;  // guarded by mutex, deliberately not atomic
};

asio::awaitable<void> lock_many(Exclusion& shared, int times) {
    for (int i = 0; i < times; ++i) {
        auto guard = co_await shared.mutex.lock();
        // exchange returns the old value, so true here means that another holder has not yet left.
        if (shared.inside.exchange(true)) shared.overlapped = true;
        co_await yield();  // held across a suspension, resumed on any worker
        ++shared.count;
        // Cleared while the guard still holds the mutex. After the release, the next holder could
        // enter first and report an overlap that never happened.
        shared.inside = false;
    }
}

using AsyncMutexTest = Tasks;
using SemaphoreTest = Tasks;
using NotifyTest = Tasks;
using OneshotTest = Tasks;
using WatchTest = Tasks;

TEST_F(AsyncMutexTest, ExcludesAcrossWorkers) {
    Exclusion shared;
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(start(lock_many(shared, 200)));
    for (auto& task : tasks) ASSERT_TRUE(finishes(task));
    EXPECT_FALSE(shared.overlapped);
    // 8 tasks of 200 rounds give 1600. The plain read is in order because every task's future has
    // become ready.
    EXPECT_EQ(shared.count, 8 * 200);
    EXPECT_TRUE(shared.mutex.try_lock().has_value());
}

asio::awaitable<std::expected<AsyncMutex::Guard, TimedOut>> lock_within(Clock& clock, AsyncMutex& mutex) {
    co_return co_await timeout(clock, 1s, mutex.lock());
}

asio::awaitable<bool> lock_and_hold(AsyncMutex& mutex) {
    auto guard = co_await mutex.lock();
    // Evaluated before the guard is destroyed, so the result tells whether the lock was owned
    // while the coroutine ran.
    co_return guard.owns_lock();
}

TEST_F(AsyncMutexTest, CancelledLockNeverHoldsTheMutex) {
    ManualClock clock;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);

    // The this-> is needed: in its own initializer the plain name would mean the variable being
    // declared, not the fixture's method.
    auto strand = this->strand();
    auto cancelled = start_on(strand, lock_within(clock, mutex));
    auto queued_behind = start_on(strand, lock_and_hold(mutex));
    // Both lock attempts are queued by the time this job runs, and only the first has a limit.
    // Advancing by its full 1s ends that wait while the holder still has the mutex.
    after_started(strand, [&] { clock.advance(1s); });
    ASSERT_TRUE(finishes(cancelled));
    EXPECT_FALSE(cancelled.get().has_value());

    holder.reset();  // passes to the waiter behind the cancelled one
    ASSERT_TRUE(finishes(queued_behind));
    EXPECT_TRUE(queued_behind.get());
    // The coroutine's guard is destroyed before its future becomes ready, so the mutex must be
    // free again here.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// Takes its number while holding the mutex, so the numbers follow the order in which the lock was
// granted.
asio::awaitable<int> lock_and_count(AsyncMutex& mutex, std::atomic<int>& turns) {
    auto guard = co_await mutex.lock();
    co_return ++turns;
}

TEST_F(AsyncMutexTest, BlockingLockQueuesWithTheTasks) {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    // Times out without the mutex and leaves the queue as it was.
    const auto begun = std::chrono::steady_clock::now();
    // The deadline is an absolute time point. The check after it proves that the call waited the
    // 20ms out and did not fail at once.
    EXPECT_FALSE(mutex.lock_until(begun + 20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 20ms);

    // A task queued first gets the mutex first; the blocked thread follows.
    std::atomic<int> turns{0};
    auto strand = this->strand();
    auto task = start_on(strand, lock_and_count(mutex, turns));
    int thread_turn = 0;
    std::thread blocked;
    // The thread is created inside the posted job, when the task is already waiting, so it can
    // only queue behind the task. after_started returns after the job, so blocked is assigned
    // before the join below.
    after_started(strand, [&] {
        blocked = std::thread([&] {
            auto guard = mutex.lock_until(std::chrono::steady_clock::time_point::max());
            // The guard is held while the turn is taken; -1 would mark a lock that was not
            // obtained.
            thread_turn = guard ? ++turns : -1;
        });
    });
    // The thread may not have reached lock_until yet. That does not matter, since the task was
    // waiting before the thread existed.
    holder.reset();
    blocked.join();
    ASSERT_TRUE(finishes(task));
    EXPECT_EQ(task.get(), 1);
    EXPECT_EQ(thread_turn, 2);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// active counts the current permit holders and most keeps the highest count seen, which must not
// exceed the permits.
struct Bounded {
    explicit Bounded(std::size_t permits) : semaphore{permits} {}
    Semaphore semaphore;
    std::atomic<int> active{0};
    std::atomic<int> most{0};
};

asio::awaitable<void> acquire_many(Bounded& shared, int times) {
    for (int i = 0; i < times; ++i) {
        auto permit = co_await shared.semaphore.acquire();
        const int now = ++shared.active;
        // Raises most to now without ever lowering it. A failed exchange reloads seen: with now 3
        // and seen 1, another task storing 2 makes it fail, and 3 > 2 tries again; had the other
        // stored 3, the loop would end. Spurious failures of the weak form only cost another pass.
        for (int seen = shared.most; now > seen && !shared.most.compare_exchange_weak(seen, now);) {
        }
        co_await yield();
        // Counted down before the permit is released at the end of the round; otherwise a new
        // holder could raise active to 4 with 3 permits.
        --shared.active;
    }
}

TEST_F(SemaphoreTest, BoundsConcurrency) {
    Bounded shared{3};
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < 12; ++i) tasks.push_back(start(acquire_many(shared, 100)));
    for (auto& task : tasks) ASSERT_TRUE(finishes(task));
    EXPECT_LE(shared.most, 3);
    // How many tasks overlap depends on scheduling, so a peak of 3 is not required.
    EXPECT_GE(shared.most, 1);
    EXPECT_EQ(shared.semaphore.available(), 3u);
}

// True if a notification arrived, false if the clock reached the 1s limit first.
asio::awaitable<bool> notified_within(Clock& clock, Notify& notify) {
    co_return (co_await timeout(clock, 1s, notify.notified())).has_value();
}

TEST_F(NotifyTest, StoresOnePermitForTheNextWaiter) {
    ManualClock clock;
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not add up
    auto first = start(notified_within(clock, notify));
    ASSERT_TRUE(finishes(first));
    EXPECT_TRUE(first.get());

    auto second = start(notified_within(clock, notify));
    // The clock may move only once the task sleeps on it. An earlier advance would not count
    // towards the limit, and the wait would stay open.
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(finishes(second));
    EXPECT_FALSE(second.get());
}

TEST_F(NotifyTest, WakesWaitersInOrderAndBroadcastStoresNothing) {
    ManualClock clock;
    Notify notify;
    auto strand = this->strand();
    auto oldest = start_on(strand, notify.notified());
    auto newest = start_on(strand, notify.notified());
    after_started(strand, [&] { notify.notify_one(); });
    // Waiting for oldest before the second notify_one checks the order: had newest been woken
    // first, this would run into the bound.
    ASSERT_TRUE(finishes(oldest));
    notify.notify_one();
    ASSERT_TRUE(finishes(newest));

    std::vector<std::future<void>> everyone;
    for (int i = 0; i < 3; ++i) everyone.push_back(start_on(strand, notify.notified()));
    after_started(strand, [&] { notify.notify_waiters(); });
    for (auto& waiter : everyone) ASSERT_TRUE(finishes(waiter));

    // No waiter is left after the broadcast, so a permit stored by it would let this one succeed
    // instead of timing out.
    auto late = start(notified_within(clock, notify));
    ASSERT_TRUE(support::wait_until([&] { return clock.sleepers() == 1; }));
    clock.advance(1s);
    ASSERT_TRUE(finishes(late));
    EXPECT_FALSE(late.get());
}

TEST_F(NotifyTest, WakeUpReachingACancelledWaiterPassesOn) {
    ManualClock clock;
    Notify notify;
    auto strand = this->strand();
    auto gave_up = start_on(strand, notified_within(clock, notify));
    // The limit's wake-up is queued first, so the waiter is cancelled while
    // the notification is already on its way to it.
    after_started(strand, [&] {
        clock.advance(1s);
        notify.notify_one();
    });
    ASSERT_TRUE(finishes(gave_up));
    EXPECT_FALSE(gave_up.get());

    // The clock is not advanced again, so only the notification handed on by the cancelled waiter
    // can finish this wait.
    auto next = start(notified_within(clock, notify));
    ASSERT_TRUE(finishes(next));
    EXPECT_TRUE(next.get());
}

// Takes the receiver by value, so it lives in the coroutine's frame for as long as the wait lasts.
asio::awaitable<std::expected<std::string, SenderDropped>> receive_one(OneshotReceiver<std::string> receiver) {
    co_return co_await receiver.receive();
}

TEST_F(OneshotTest, DeliversOrReportsTheDroppedSide) {
    {
        auto [sender, receiver] = oneshot<std::string>();
        auto received = start(receive_one(std::move(receiver)));
        EXPECT_TRUE(sender.send("value").has_value());
        ASSERT_TRUE(finishes(received));
        EXPECT_EQ(received.get(), "value");
    }
    {
        auto [sender, receiver] = oneshot<std::string>();
        auto strand = this->strand();
        auto received = start_on(strand, receive_one(std::move(receiver)));
        // Dropped while the receiver waits.
        after_started(strand, [moved = std::move(sender)]() mutable { auto dropped = std::move(moved); });
        ASSERT_TRUE(finishes(received));
        EXPECT_FALSE(received.get().has_value());
    }
    {
        auto [sender, receiver] = oneshot<std::string>();
        { auto dropped = std::move(receiver); }
        // A refused send hands the value back as the error, so the caller does not lose it.
        auto refused = sender.send("back");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "back");
    }
}

// The signal is ready first and wins; the losing branch must not have taken
// the value with it.
asio::awaitable<std::expected<std::string, SenderDropped>> race_then_receive(OneshotReceiver<std::string> receiver,
                                                                             Notify& signal) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the losing branch. ready() must therefore only wait, leaving the value
    // for the receive() that follows.
    co_await (signal.notified() || receiver.ready());
    co_return co_await receiver.receive();
}

TEST_F(OneshotTest, AReadyWaitThatLosesARaceLeavesTheValue) {
    for (int round = 0; round < 50; ++round) {
        Notify signal;
        // Both branches are ready before the race begins: the permit is stored here and the value
        // is sent below.
        signal.notify_one();
        auto [sender, receiver] = oneshot<std::string>();
        ASSERT_TRUE(sender.send("value").has_value());
        auto received = start(race_then_receive(std::move(receiver), signal));
        ASSERT_TRUE(finishes(received));
        EXPECT_EQ(received.get(), "value");
    }
}

// Collects values until last arrives or changed() reports that the watch is gone. Testing for
// empty first keeps back() from being called on an empty vector.
asio::awaitable<std::vector<int>> watch_until(WatchReceiver<int> receiver, int last) {
    std::vector<int> seen;
    while (seen.empty() || seen.back() != last) {
        auto value = co_await receiver.changed();
        if (!value) break;
        seen.push_back(*value);
    }
    co_return seen;
}

asio::awaitable<void> send_all(Watch<int>& watch, int last) {
    for (int i = 1; i <= last; ++i) {
        watch.send(i);
        // Sends in bursts of seven, so receivers may run between bursts and may miss values within
        // one.
        if (i % 7 == 0) co_await yield();
    }
}

TEST_F(WatchTest, ReceiversSeeOnlyNewerValues) {
    Watch<int> watch{0};
    auto slow = watch.subscribe();
    std::vector<std::future<std::vector<int>>> receivers;
    // subscribe() runs here, before the sender starts, so each receiver begins at the initial
    // value. Skipping values is allowed; repeats and steps backwards are not.
    for (int i = 0; i < 3; ++i) receivers.push_back(start(watch_until(watch.subscribe(), 2000)));
    auto sending = start(send_all(watch, 2000));
    ASSERT_TRUE(finishes(sending));
    for (auto& receiver : receivers) {
        ASSERT_TRUE(finishes(receiver));
        const auto seen = receiver.get();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 2000);
        for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
    }

    // A receiver that waited through every send gets the newest value once.
    auto newest = start(watch_until(std::move(slow), 2000));
    ASSERT_TRUE(finishes(newest));
    EXPECT_EQ(newest.get(), std::vector<int>{2000});
}

TEST_F(WatchTest, EndsAfterTheLastValueOnceGone) {
    auto watch = std::make_unique<Watch<int>>(0);
    auto receiver = watch->subscribe();
    watch->send(5);
    watch.reset();
    // -1 is never sent, so the loop can end only through the missing value after 5. The receiver
    // must still deliver that 5 although the watch was destroyed before the first wait.
    auto rest = start(watch_until(std::move(receiver), -1));
    ASSERT_TRUE(finishes(rest));
    EXPECT_EQ(rest.get(), std::vector<int>{5});
}

}  // namespace
}  // namespace corvane::rt
