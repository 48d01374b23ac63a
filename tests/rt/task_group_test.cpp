/*
 * Checks how a task group stops, joins and reports its tasks, alone, as the owner of work
 * abandoned by all_within, and through stop_all for a whole runtime. The helper coroutines count
 * their starts, cancellations and frame ends in a shared Ends. A test first waits until the
 * expected number has started, then stops the group, joins it and compares the counters. Blocking
 * jobs are held at a Barrier, so a join can be seen waiting before the test opens it. Captured log
 * lines show which endings count as errors.
 */
#include "rt/task_group.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "rt/all_within.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "support/core.h"
#include "support/log_capture.h"
#include "tasks.h"

namespace corvane::rt {
namespace {

using tasks::bound;

// Counts its tasks' ends and how each ended; it outlives the group's join.
struct Ends {
    // Tests wait on this before a stop, so that the cancellation reaches bodies already running.
    std::atomic<int> started = 0;
    // Raised where a wait ends with a system_error, which is how a cancelled wait reports itself.
    std::atomic<int> aborted = 0;
    std::atomic<int> guards = 0;  // frames gone, whatever the ending
};

// Counts in its destructor, so a normal return, an exception and a destroyed frame all register.
struct Guard {
    Ends* ends;
    ~Guard() { ++ends->guards; }
};

asio::awaitable<void> wait_forever(Ends& ends, Notify& never) {
    // Declared outside the try block, so it is destroyed after the handler has run. Once guards
    // has counted this task, aborted is already up to date and can be read without another wait.
    const Guard guard{&ends};
    ++ends.started;
    try {
        co_await never.notified();
    } catch (const boost::system::system_error&) {
        ++ends.aborted;
        // Rethrown so that the task really ends with the cancellation and the group has to judge
        // it.
        throw;
    }
}

asio::awaitable<void> sleep_long(Ends& ends) {
    const Guard guard{&ends};
    ++ends.started;
    SystemClock clock;
    try {
        // An hour is far beyond every bound used here, so only a cancellation can end this sleep
        // in time.
        co_await clock.sleep(std::chrono::hours{1});
    } catch (const boost::system::system_error&) {
        ++ends.aborted;
        throw;
    }
}

// A blocking job cannot be cancelled: the join waits for it and the task's
// end after it.
struct Barrier {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;  // guarded by mutex
};

// The job refers to the gate, so the gate must outlive it. The runtime has a single blocking
// thread, which this job occupies until the gate opens.
asio::awaitable<void> on_pool(Runtime& runtime, Ends& ends, Barrier& gate) {
    const Guard guard{&ends};
    ++ends.started;
    co_await blocking(runtime, [&gate] {
        std::unique_lock lock{gate.mutex};
        gate.opened.wait(lock, [&gate] { return gate.open; });
    });
}

asio::awaitable<int> fails(std::string what) {
    throw std::runtime_error(what);
    // Never reached, but it makes the function a coroutine. Without it the throw would happen in
    // the caller while it builds the argument for spawn, not inside the task.
    co_return 0;
}

asio::awaitable<void> fails_after(std::chrono::milliseconds wait, std::string what) {
    SystemClock clock;
    co_await clock.sleep(wait);
    throw std::runtime_error(what);
}

asio::awaitable<void> both_fail() {
    using namespace asio::experimental::awaitable_operators;
    // A failed branch does not cancel the other, because the operator waits for one success. The
    // first fails at once and the second after 20ms, so both failures are collected, "no token"
    // first.
    co_await (fails_after(std::chrono::milliseconds{0}, "no token") || fails_after(std::chrono::milliseconds{20}, "no route"));
}

// One task with two waiting branches: it adds 2 to started, and a stop adds 2 to aborted.
asio::awaitable<void> race_forever(Ends& ends, Notify& never) {
    using namespace asio::experimental::awaitable_operators;
    co_await (wait_forever(ends, never) || sleep_long(ends));
}

// These members are destroyed before the runtime in the base class, so tasks that use them must
// have ended when a test returns.
class TaskGroupTest : public tasks::Tasks {
protected:
    Notify never;
    Ends ends;
};

TEST_F(TaskGroupTest, StopCancelsEveryTaskAndTheJoinWaitsForTheirEnds) {
    TaskGroup group{runtime};
    Barrier gate;
    EXPECT_TRUE(group.spawn("waits", wait_forever(ends, never)));
    EXPECT_TRUE(group.spawn("sleeps", sleep_long(ends)));
    EXPECT_TRUE(group.spawn("pool", on_pool(runtime, ends, gate)));
    ASSERT_TRUE(support::wait_until([&] { return ends.started == 3; }));
    EXPECT_EQ(group.running(), 3u);

    // A join awaited by another task ends with the group's last task.
    auto joined = start(group.join());
    group.stop();
    EXPECT_TRUE(group.stopped());
    // The two cancellable tasks end, while the third still sits in its blocking job. That is why
    // the next join must time out and the awaited join must still be pending.
    ASSERT_TRUE(support::wait_until([&] { return ends.guards == 2; }));
    EXPECT_EQ(ends.aborted, 2);
    EXPECT_FALSE(group.join_for(std::chrono::milliseconds{50}));
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);

    {
        // Setting the flag under the mutex keeps the change from falling between the job's check
        // and its sleep, where the notification would be missed.
        std::lock_guard lock{gate.mutex};
        gate.open = true;
    }
    gate.opened.notify_all();
    EXPECT_TRUE(group.join_for(bound));
    // No extra wait is needed: the join ends only after the last task's frame is gone.
    EXPECT_EQ(ends.guards, 3);
    EXPECT_EQ(group.running(), 0u);
    ASSERT_TRUE(tasks::finishes(joined));

    // Stopped: a new task is refused and its body never runs.
    EXPECT_FALSE(group.spawn("late", wait_forever(ends, never)));
    EXPECT_EQ(ends.started, 3);
}

// Past its budget all_within abandons what still runs; with an owner, the
// owner's join still waits for an abandoned operation that ignores the
// cancellation (a blocking job) before the state it uses may go.
TEST_F(TaskGroupTest, AllWithinLeavesWhatItAbandonsToItsOwnersJoin) {
    TaskGroup owner{runtime};
    Barrier gate;
    SystemClock clock;
    std::vector<asio::awaitable<void>> ops;
    // Creating an awaitable does not start it; the bodies run once all_within starts them.
    ops.push_back(on_pool(runtime, ends, gate));
    ops.push_back(wait_forever(ends, never));
    auto within = start(all_within(std::move(ops), std::chrono::milliseconds{20}, clock, &owner));
    ASSERT_TRUE(tasks::finishes(within));
    // False reports that the 20ms budget ran out. The call returns even though the blocking job
    // cannot finish yet.
    EXPECT_FALSE(within.get());
    // The cancelled wait may end slightly after all_within has returned, hence the wait for its
    // guard. The blocked job has not counted yet.
    ASSERT_TRUE(support::wait_until([&] { return ends.guards == 1; }));
    EXPECT_EQ(ends.aborted, 1);

    owner.stop();
    EXPECT_FALSE(owner.join_for(std::chrono::milliseconds{50}));
    {
        std::lock_guard lock{gate.mutex};
        gate.open = true;
    }
    gate.opened.notify_all();
    EXPECT_TRUE(owner.join_for(bound));
    EXPECT_EQ(ends.guards, 2);
}

TEST_F(TaskGroupTest, AnEscapedErrorIsLoggedWithTheNameAndTheStopsCancellationIsNot) {
    auto& logs = support::LogCapture::install();
    // Drops lines captured earlier, since the test expects exactly one.
    logs.clear();
    TaskGroup group{runtime};
    ASSERT_TRUE(group.spawn("mail watch bob", fails("no token")));
    // The failing task is over before the next one starts, so the stop below can only cancel the
    // second.
    ASSERT_TRUE(support::wait_until([&] { return group.running() == 0; }));
    ASSERT_TRUE(group.spawn("waits", wait_forever(ends, never)));
    ASSERT_TRUE(support::wait_until([&] { return ends.started == 1; }));
    group.stop();
    ASSERT_TRUE(group.join_for(bound));
    EXPECT_EQ(ends.aborted, 1);
    const auto lines = logs.take();
    // Two tasks ended by exception, but only the runtime_error left a line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::error);
    EXPECT_EQ(lines[0].message, "rt: task mail watch bob ended with an error: no token");
}

// Empty tag types: tasks_of picks one group for each type and runtime, as the two address checks
// in the test confirm.
struct Mail {};
struct Status {};

TEST_F(TaskGroupTest, StopAllEndsEveryGroupOfTheRuntimeAndLaterOnesStartStopped) {
    TaskGroup own{runtime};
    ASSERT_EQ(&tasks_of<Mail>(runtime), &tasks_of<Mail>(runtime));
    ASSERT_NE(&tasks_of<Mail>(runtime), &tasks_of<Status>(runtime));
    ASSERT_TRUE(tasks_of<Mail>(runtime).spawn("mail", sleep_long(ends)));
    ASSERT_TRUE(tasks_of<Status>(runtime).spawn("status", wait_forever(ends, never)));
    ASSERT_TRUE(own.spawn("own", wait_forever(ends, never)));
    ASSERT_TRUE(support::wait_until([&] { return ends.started == 3; }));

    // True means that every group ended within the bound. The stop reaches the two groups made by
    // tasks_of as well as the local one, so all three tasks are cancelled.
    EXPECT_TRUE(stop_all(runtime, bound));
    EXPECT_EQ(ends.aborted, 3);
    EXPECT_EQ(ends.guards, 3);
    EXPECT_TRUE(own.stopped());
    EXPECT_FALSE(tasks_of<Mail>(runtime).spawn("again", wait_forever(ends, never)));
    // Created after the stop, yet it must refuse tasks at once; otherwise work could start on a
    // runtime that is shutting down.
    TaskGroup later{runtime};
    EXPECT_TRUE(later.stopped());
    EXPECT_FALSE(later.spawn("later", wait_forever(ends, never)));
    EXPECT_EQ(ends.started, 3);
}

// Where every branch of a race failed, the line names the first failure
// and counts the others; a stop that cancels every branch is no error.
TEST_F(TaskGroupTest, ARaceWhoseBranchesAllFailIsLoggedByItsFirstFailure) {
    auto& logs = support::LogCapture::install();
    logs.clear();
    TaskGroup group{runtime};
    ASSERT_TRUE(group.spawn("sign-in", both_fail()));
    ASSERT_TRUE(support::wait_until([&] { return group.running() == 0; }));
    ASSERT_TRUE(group.spawn("races", race_forever(ends, never)));
    // Both branches belong to the single task "races"; waiting for 2 makes sure the stop finds
    // both of them waiting.
    ASSERT_TRUE(support::wait_until([&] { return ends.started == 2; }));
    group.stop();
    ASSERT_TRUE(group.join_for(bound));
    EXPECT_EQ(ends.aborted, 2);
    const auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::error);
    // The name comes from spawn and the text from the branch that failed first; "no route" appears
    // only in the count.
    EXPECT_EQ(lines[0].message, "rt: task sign-in ended with an error: no token (and 1 more failure)");
}

}  // namespace
}  // namespace corvane::rt
