#include "rt/runtime.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "rt/spawn.h"
#include "support/core.h"

namespace corvane::rt {
namespace {

asio::awaitable<int> add_on_pool(Runtime& runtime, std::thread::id* pool_thread) {
    const int sum = co_await blocking(runtime, [pool_thread] {
        *pool_thread = std::this_thread::get_id();
        return 40 + 2;
    });
    co_return sum;
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndResumesTheTask) {
    Runtime runtime{{.workers = 2, .blocking_threads = 1}};
    std::promise<std::pair<int, bool>> done;
    std::thread::id pool_thread;
    spawn(runtime, "test", [](Runtime& rt, std::thread::id* id, std::promise<std::pair<int, bool>>* out)
                               -> asio::awaitable<void> {
        const int value = co_await add_on_pool(rt, id);
        out->set_value({value, rt.in_worker()});
    }(runtime, &pool_thread, &done));
    auto [value, resumed_on_worker] = done.get_future().get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(resumed_on_worker);
    EXPECT_NE(pool_thread, std::this_thread::get_id());
}

std::size_t threads_of_this_process() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/task"}) ++count;
    return count;
}

// Jobs that each hold a pool thread until released; records how many ran at
// once.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;  // guarded by mutex
    int most = 0;     // guarded by mutex
    bool open = false;  // guarded by mutex

    std::move_only_function<void()> job() {
        return [this] {
            std::unique_lock lock{mutex};
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
        };
    }
    bool reaches(int count) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds{10}, [&] { return running == count; });
    }
    void release() {
        std::lock_guard lock{mutex};
        open = true;
        changed.notify_all();
    }
};

// Threads come as jobs need them and go when idle, but as many jobs run at
// once as the bound allows, never more, and a job after the pool emptied
// still runs.
TEST(Runtime, BlockingPoolGrowsToItsBoundAndEmptiesWhenIdle) {
    const std::size_t before = threads_of_this_process();
    Runtime runtime{{.workers = 1, .blocking_threads = 3}};
    EXPECT_EQ(threads_of_this_process(), before + 1);  // the worker alone

    Gate gate;
    for (int i = 0; i < 5; ++i) runtime.post_blocking(gate.job());
    ASSERT_TRUE(gate.reaches(3));
    gate.release();
    ASSERT_TRUE(gate.reaches(0));
    {
        std::lock_guard lock{gate.mutex};
        EXPECT_EQ(gate.most, 3);
    }
    // Past the pool's idle limit of 10 s.
    ASSERT_TRUE(support::wait_until([&] { return threads_of_this_process() == before + 1; }, std::chrono::seconds{30}));

    std::promise<bool> ran;
    runtime.post_blocking([&ran] { ran.set_value(Runtime::on_blocking_thread()); });
    auto answer = ran.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_TRUE(answer.get());
}

// Jobs queued before the stop still run; the stop waits for them.
TEST(Runtime, ShutdownRunsTheQueuedBlockingJobs) {
    std::atomic<int> done = 0;
    {
        Runtime runtime{{.workers = 1, .blocking_threads = 1}};
        for (int i = 0; i < 4; ++i) runtime.post_blocking([&done] { ++done; });
        runtime.shutdown();
        EXPECT_EQ(done.load(), 4);
    }
}

}  // namespace
}  // namespace corvane::rt
