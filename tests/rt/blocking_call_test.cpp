#include "rt/blocking_call.h"

#include <future>

#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::rt {
namespace {

asio::awaitable<void> note_on_worker(const char* call, std::promise<void>* done) {
    note_blocking(call);
    done->set_value();
    co_return;
}

asio::awaitable<void> note_on_pool(Runtime& runtime, std::promise<void>* done) {
    co_await blocking(runtime, [] { note_blocking("test::on_pool"); });
    done->set_value();
}

// Runs the call on the worker of a runtime of its own and waits for it.
void blocking_call_on_worker() {
    Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "probe"}};
    std::promise<void> done;
    spawn(runtime, "test", note_on_worker("test::on_worker", &done));
    done.get_future().wait();
}

TEST(BlockingCall, AbortsOnAWorkerNamingTheCallAndTheThread) {
    if (!blocking_guard_on()) {
        blocking_call_on_worker();  // other builds only mark the call
        return;
    }
    // The runtime's threads must not be forked half-way: the child runs the
    // test binary again instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(blocking_call_on_worker(), "blocking call test::on_worker on runtime worker probe-worker-0");
}

TEST(BlockingCall, PassesOnTheBlockingPoolAndOtherThreads) {
    Runtime runtime{{.workers = 2, .blocking_threads = 1, .name = "probe"}};
    note_blocking("test::own_thread");  // as the GUI thread does
    std::promise<void> pooled;
    runtime.post_blocking([&pooled] {
        note_blocking("test::posted");
        pooled.set_value();
    });
    pooled.get_future().wait();
    // A task's own blocking step, moved off its worker.
    std::promise<void> moved;
    spawn(runtime, "test", note_on_pool(runtime, &moved));
    moved.get_future().wait();
}

}  // namespace
}  // namespace corvane::rt
