/*
 * Checks the lock that lets one sign-in commit run at a time, through its blocking form
 * (with_context, fenced) and its awaited form (fenced_async). A test usually parks a thread inside
 * the lock with Holder, queues awaited callers on the fixture's runtime, frees the lock and
 * collects the results from futures. A caller's AuthContext must still match the sign-in once its
 * turn comes, or it is refused with changed_text; one whose wait runs out is refused with
 * busy_text. Refused actions must not run, which the tests follow through flags and counters
 * captured by reference.
 */
#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/state.h"
#include "fixture.h"
#include "rt/clock.h"
#include "rt/spawn.h"
#include "support/tasks.h"

namespace corvane::auth::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Text = std::expected<std::string, std::string>;

constexpr std::string_view busy_text = "another change is being committed — try again";
constexpr std::string_view changed_text = "sign-in changed — reload Agents and try again";

// Holds the commit lock from a plain thread, through the blocking form,
// until released; `before_leaving` runs under the lock once released.
class Holder {
public:
    // Returns once the thread is inside the lock, so whatever a test queues next is sure to find
    // it taken. The context must be current: a refused action would never set entered_, and this
    // constructor would go on waiting.
    Holder(AuthState& state, const AuthContext& context, std::function<void()> before_leaving = [] {})
        : thread_{[this, &state, context, before_leaving = std::move(before_leaving)] {
              static_cast<void>(state.with_context(context, [&] {
                  entered_.set_value();
                  released_.wait();
                  before_leaving();
                  return Text{"held"};
              }));
          }} {
        entered_.get_future().wait();
    }
    ~Holder() { release(); }
    // The thread captures `this`, so the object has to stay at one address; deleting the copies
    // rules out moves as well.
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // Once the thread is joined a further call does nothing, so a test can release early and leave
    // the destructor to call this again. On return before_leaving has finished and the lock is
    // free.
    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::shared_future<void> released_{release_.get_future().share()};
    // Declared last because members are initialised in this order and the new thread uses entered_
    // and released_ at once.
    std::thread thread_;
};

class AwaitedFenceTest : public AuthFixture {
protected:
    AwaitedFenceTest() { set_session(*state, Session{.token = "tok", .user = Json{{"id", 1}}}); }
    // A snapshot of the sign-in at the time of the call. A later set_session makes it stale, which
    // is how the tests provoke a refusal.
    AuthContext current() { return *state->context(); }

    // Starts the fenced call and returns its future at once, so the test thread can queue more
    // callers. `wait` limits the time spent waiting for the lock, not the action: a holder with a
    // wait of zero may still run for as long as it likes.
    template <typename F>
    auto awaited(const AuthContext& context, std::chrono::nanoseconds wait, F action) {
        return support::start(runtime, state->fenced_async(runtime, context, wait, std::move(action)));
    }
};

// Bounds a hang to ten seconds; get() alone would block without limit, so the tests ask here
// first.
template <typename T>
bool finishes(std::future<T>& future) {
    return future.wait_for(10s) == std::future_status::ready;
}

rt::asio::awaitable<std::chrono::steady_clock::duration> timed_sleep(std::chrono::milliseconds duration) {
    // The fixture's own clock moves only when a test advances it, so a sleep on that one would not
    // end by itself.
    rt::SystemClock real;
    const auto begun = std::chrono::steady_clock::now();
    co_await real.sleep(duration);
    co_return std::chrono::steady_clock::now() - begun;
}

TEST_F(AwaitedFenceTest, WaitersHoldNoThreadAndRunInTurnOffTheWorkers) {
    const auto context = current();
    // More waiters than the runtime has workers and pool threads together.
    constexpr int waiters = 16;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> misplaced{0};
    std::atomic<int> ran{0};
    std::vector<std::future<Text>> queued;
    {
        Holder holder{*state, context};
        for (int i = 0; i < waiters; ++i) {
            queued.push_back(awaited(context, 10s, [&] {
                // fetch_add returns the count before the increment, so anything but 0 means
                // another action has entered and not yet left.
                if (inside.fetch_add(1) != 0) overlapped = true;
                // The action has to run off the runtime's workers, at a fence depth of exactly 1;
                // outside the fence the depth is 0.
                if (runtime.in_worker() || detail::fence_depth() != 1) ++misplaced;
                ++ran;
                --inside;
                return Text{"ran"};
            }));
        }
        // With every waiter queued, a timer still fires on time and the pool
        // still takes a job: no waiter holds a worker or a pool thread.
        auto slept = support::start(runtime, timed_sleep(50ms));
        ASSERT_TRUE(finishes(slept));
        EXPECT_LT(slept.get(), 1s);
        EXPECT_EQ(support::run_task(runtime, rt::blocking(runtime, [] { return 7; })), 7);
        // The holder still has the lock here, so no action may have run. Leaving this scope
        // releases it and lets the queue move.
        EXPECT_EQ(ran.load(), 0);
    }
    for (auto& waiter : queued) {
        ASSERT_TRUE(finishes(waiter));
        EXPECT_EQ(waiter.get(), Text{"ran"});
    }
    EXPECT_EQ(ran.load(), waiters);
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(misplaced.load(), 0);
}

// The holder's action needs no pool thread: the pool may be full of threads
// that wait for this very lock, which would keep it held until they gave up.
TEST_F(AwaitedFenceTest, AFullPoolDoesNotHoldUpTheHoldersAction) {
    constexpr int pool = 4;  // the fixture's bound
    std::latch started{pool};
    std::promise<void> open;
    // Each job copies this shared future, so a single set_value frees all four.
    const std::shared_future<void> opened = open.get_future().share();
    std::vector<std::future<bool>> busy;
    for (int i = 0; i < pool; ++i)
        busy.push_back(support::start(runtime, rt::blocking(runtime, [&started, opened] {
                                          started.count_down();
                                          opened.wait();
                                          return true;
                                      })));
    // The pool counts as full only when all four jobs have started. With fewer than four pool
    // threads this wait would not end.
    started.wait();
    auto holder = awaited(current(), 10s, [] { return Text{"committed"}; });
    // Kept and asserted later: returning here would skip the set_value that frees the pool and the
    // checks on its jobs.
    const bool in_time = finishes(holder);
    open.set_value();
    for (auto& job : busy) ASSERT_TRUE(finishes(job));
    ASSERT_TRUE(in_time);
    EXPECT_EQ(holder.get(), Text{"committed"});
}

TEST_F(AwaitedFenceTest, RefusesBusyAtTheDeadlineAndLeavesTheQueueWorking) {
    const auto context = current();
    bool ran = false;
    const auto action = [&ran] {
        ran = true;
        return Text{"second"};
    };
    Holder holder{*state, context};
    // A wait of zero must give the same refusal as one that runs out after 20 ms.
    for (const auto wait : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds{20ms}}) {
        auto refused = awaited(context, wait, action);
        ASSERT_TRUE(finishes(refused));
        EXPECT_EQ(refused.get(), Text{std::unexpected(std::string{busy_text})});
    }
    // The wait is real time: it ends late rather than early.
    const auto begun = std::chrono::steady_clock::now();
    auto timed = awaited(context, 100ms, action);
    ASSERT_TRUE(finishes(timed));
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
    EXPECT_FALSE(timed.get());
    // Checked before the release, because the waiter queued below sets the same flag.
    EXPECT_FALSE(ran);

    // A timed-out waiter left the queue: the next one gets the lock once free.
    auto waiter = awaited(context, 10s, action);
    holder.release();
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), Text{"second"});
    EXPECT_TRUE(ran);
}

TEST_F(AwaitedFenceTest, RefusesASignInThatChangedWhileItWaited) {
    const auto before = current();
    // Both futures are declared outside the holder's scope because their results come only after
    // the lock is freed.
    auto waiter = std::future<Text>{};
    auto typed = std::future<std::expected<int, FenceRefusal>>{};
    bool ran = false;
    {
        // The change is made under the lock the waiters queue for, so it
        // lands before either of them holds it.
        Holder holder{*state, before, [&] { set_session(*state, Session{.token = "next", .user = Json{{"id", 1}}}); }};
        waiter = awaited(before, 10s, [&] {
            ran = true;
            return Text{"late"};
        });
        // An action whose error type is FenceRefusal gets the reason as a value, where a Text
        // action gets its wording.
        typed = awaited(before, 10s, [] { return std::expected<int, FenceRefusal>{1}; });
    }
    ASSERT_TRUE(finishes(waiter));
    EXPECT_EQ(waiter.get(), Text{std::unexpected(std::string{changed_text})});
    ASSERT_TRUE(finishes(typed));
    EXPECT_EQ(typed.get().error(), FenceRefusal::sign_in_changed);
    EXPECT_FALSE(ran);

    // A context taken after the change is accepted, and with the lock free a wait of zero is
    // enough.
    auto fresh = awaited(current(), 0ns, [] { return Text{"fresh"}; });
    ASSERT_TRUE(finishes(fresh));
    EXPECT_EQ(fresh.get(), Text{"fresh"});
}

TEST_F(AwaitedFenceTest, ASignInChangeFromATaskWaitsForTheCommitWithoutAThread) {
    const auto generation = state->generation();
    std::future<void> changed;
    {
        Holder holder{*state, current()};
        changed = support::start(runtime, set_session_async(*state, Session{.token = "next", .user = nullptr}));
        // Both workers stay free while the change waits.
        auto slept = support::start(runtime, timed_sleep(20ms));
        ASSERT_TRUE(finishes(slept));
        // At least 20 ms have passed by now, time in which a change that ignored the lock could
        // have gone through.
        EXPECT_EQ(changed.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(state->generation(), generation);
    }
    ASSERT_TRUE(finishes(changed));
    EXPECT_EQ(state->generation(), generation + 1);
    EXPECT_EQ(state->current_token(), "next");
}

TEST_F(AwaitedFenceTest, NestedCallsInsideTheActionRunAtOnce) {
    const auto context = current();
    // Base and token are the current ones, so the generation alone has to get this context
    // refused.
    const auto stale = AuthContext{.api_base = context.api_base, .token = context.token, .generation = 0};
    auto outer = awaited(context, 0ns, [&]() -> Text {
        // The lock is already held by the outer call, so a nested call that queued would come back
        // with busy_text after its wait of zero.
        const auto inner = state->fenced(context, 0ns, [] { return Text{"inner"}; });
        EXPECT_EQ(inner, Text{"inner"});
        // Nesting skips the wait but not the check of the context.
        EXPECT_EQ(state->with_context(stale, [] { return Text{"stale"}; }),
                  Text{std::unexpected(std::string{changed_text})});
        // A sign-in change from inside the commit does not wait for itself.
        set_session(*state, Session{.token = "inside", .user = nullptr});
        // The outer result still arrives although the sign-in has changed meanwhile: the context
        // is not checked again after the action.
        return Text{"outer"};
    });
    ASSERT_TRUE(finishes(outer));
    EXPECT_EQ(outer.get(), Text{"outer"});
    EXPECT_EQ(state->current_token(), "inside");

    // A throwing action lowers the pool thread's depth and frees the lock.
    auto thrown = awaited(current(), 0ns, []() -> Text { throw std::runtime_error("boom"); });
    ASSERT_TRUE(finishes(thrown));
    EXPECT_THROW(thrown.get(), std::runtime_error);
    EXPECT_EQ(support::run_task(runtime, rt::blocking(runtime, [] { return detail::fence_depth(); })), 0);
    EXPECT_EQ(state->fenced(current(), 0ns, [] { return Text{"again"}; }), Text{"again"});
}

TEST_F(AwaitedFenceTest, BlockingAndAwaitedCallersExcludeEachOther) {
    const auto context = current();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // Each action returns its caller's name, so a result that went to the wrong caller would show.
    // `name` is captured by copy because the parameter is gone when the action runs; the yield
    // invites other threads in between the two counter steps.
    const auto exclusive = [&](std::string name) {
        return [&, name] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            std::this_thread::yield();
            --inside;
            return Text{name};
        };
    };

    // An awaited holder keeps the blocking form out...
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto holder = awaited(context, 0ns, [&] {
        entered.set_value();
        released.wait();
        return Text{"held"};
    });
    // Without this wait the blocking call below could get the lock first.
    entered.get_future().wait();
    EXPECT_EQ(state->fenced(context, 20ms, exclusive("sync")), Text{std::unexpected(std::string{busy_text})});

    // ...and both kinds queue behind it and behind each other.
    std::vector<std::future<Text>> blocking;
    std::vector<std::future<Text>> tasks;
    for (int i = 0; i < 4; ++i) {
        // A deferred call would never report ready to wait_for, so each blocking caller needs a
        // thread of its own from the start.
        blocking.push_back(std::async(std::launch::async, [&] { return state->fenced(context, 10s, exclusive("sync")); }));
        tasks.push_back(awaited(context, 10s, exclusive("async")));
    }
    release.set_value();
    ASSERT_TRUE(finishes(holder));
    EXPECT_EQ(holder.get(), Text{"held"});
    for (auto& waiter : blocking) {
        ASSERT_TRUE(finishes(waiter));
        EXPECT_EQ(waiter.get(), Text{"sync"});
    }
    for (auto& waiter : tasks) {
        ASSERT_TRUE(finishes(waiter));
        EXPECT_EQ(waiter.get(), Text{"async"});
    }
    EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace corvane::auth::test
