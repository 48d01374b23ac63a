#include "rt/blocking_call.h"

#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rt/off_worker.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "rt/task_group.h"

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

// Where an off_worker step ran: on the pool, or on the task's own thread.
asio::awaitable<void> step_off_worker(std::promise<std::pair<bool, std::thread::id>>* ran) {
    auto where = [] {
        note_blocking("test::off_worker");
        return std::pair{Runtime::on_blocking_thread(), std::this_thread::get_id()};
    };
    ran->set_value(co_await off_worker(std::move(where)));
}

// Runs the call on the worker of a runtime of its own and waits for it.
void blocking_call_on_worker() {
    Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "probe"}};
    std::promise<void> done;
    tasks_of<Runtime>(runtime).spawn("test", note_on_worker("test::on_worker", &done));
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
    tasks_of<Runtime>(runtime).spawn("test", note_on_pool(runtime, &moved));
    moved.get_future().wait();
}

TEST(BlockingCall, OffWorkerUsesThePoolOnlyFromAWorker) {
    {
        Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "probe"}};
        std::promise<std::pair<bool, std::thread::id>> ran;
        tasks_of<Runtime>(runtime).spawn("test", step_off_worker(&ran));
        EXPECT_TRUE(ran.get_future().get().first);
    }
    // A test's own io_context runs on this thread, which may block.
    asio::io_context io;
    std::promise<std::pair<bool, std::thread::id>> ran;
    asio::co_spawn(io, step_off_worker(&ran), asio::detached);
    io.run();
    const auto [pooled, thread] = ran.get_future().get();
    EXPECT_FALSE(pooled);
    EXPECT_EQ(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace corvane::rt
