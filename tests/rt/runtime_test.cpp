#include "rt/runtime.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "rt/spawn.h"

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

}  // namespace
}  // namespace corvane::rt
