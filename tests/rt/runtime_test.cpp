#include "rt/runtime.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/channel.h"
#include "rt/clock.h"
#include "rt/mutex.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/semaphore.h"
#include "rt/spawn.h"
#include "rt/task_group.h"
#include "rt/watch.h"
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
    TaskGroup tasks{runtime};
    tasks.spawn("test",
                [](Runtime& rt, std::thread::id* id, std::promise<std::pair<int, bool>>* out) -> asio::awaitable<void> {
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
    int finished = 0;  // guarded by mutex
    bool open = false;  // guarded by mutex

    std::move_only_function<void()> job() {
        return [this] {
            std::unique_lock lock{mutex};
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            --running;
            ++finished;
            changed.notify_all();
        };
    }
    bool reaches(int count) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds{10}, [&] { return running == count; });
    }
    // None running may only be the pause before a queued job starts.
    bool finishes(int count) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, std::chrono::seconds{10}, [&] { return finished == count; });
    }
    void release() {
        std::lock_guard lock{mutex};
        open = true;
        changed.notify_all();
    }
};

// Threads come as jobs need them, as many jobs run at once as the bound
// allows, never more, and once started a thread stays parked for the next
// job: an idle pool neither ends nor starts threads.
TEST(Runtime, BlockingPoolGrowsToItsBoundAndKeepsItsThreadsParked) {
    // ThreadSanitizer starts a thread of its own with the process's second
    // one; a thread started and joined first keeps it out of the count.
    std::thread{[] {}}.join();
    const std::size_t before = threads_of_this_process();
    Runtime runtime{{.workers = 1, .blocking_threads = 3}};
    EXPECT_EQ(threads_of_this_process(), before + 1);  // the worker alone

    Gate gate;
    for (int i = 0; i < 5; ++i) runtime.post_blocking(gate.job());
    ASSERT_TRUE(gate.reaches(3));
    gate.release();
    ASSERT_TRUE(gate.finishes(5));
    {
        std::lock_guard lock{gate.mutex};
        EXPECT_EQ(gate.most, 3);
    }

    std::promise<bool> ran;
    runtime.post_blocking([&ran] { ran.set_value(Runtime::on_blocking_thread()); });
    auto answer = ran.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds{10}), std::future_status::ready);
    EXPECT_TRUE(answer.get());
    EXPECT_EQ(threads_of_this_process(), before + 4);
}


// Thread name -> voluntary context switches, summed over this process's
// threads of that name.
std::map<std::string, long> switches_by_name() {
    std::map<std::string, long> by_name;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream status{task.path() / "status"};
        std::string line;
        std::string name;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("voluntary_ctxt_switches:")) by_name[name] += std::stol(line.substr(24));
        }
    }
    return by_name;
}

long worker_switches(const std::map<std::string, long>& by_name) {
    long sum = 0;
    for (const auto& [name, count] : by_name) {
        if (name.starts_with("idle-worker-")) sum += count;
    }
    return sum;
}

// A due timer wakes one worker, not each of them in turn, and every thread
// carries its runtime's name.
TEST(Runtime, ADueTimerWakesOneWorker) {
    Runtime runtime{{.workers = 4, .blocking_threads = 1, .name = "idle"}};
    runtime.post_blocking([] {});
    ASSERT_TRUE(support::wait_until([] {
        const auto names = switches_by_name();
        return names.contains("idle-worker-0") && names.contains("idle-worker-1") && names.contains("idle-worker-2") &&
               names.contains("idle-worker-3") && names.contains("idle-blocking");
    }));

    constexpr int rounds = 40;
    const long before = worker_switches(switches_by_name());
    std::promise<void> done;
    TaskGroup tasks{runtime};
    tasks.spawn("ticks", [](std::promise<void>* out) -> asio::awaitable<void> {
        asio::steady_timer timer{co_await asio::this_coro::executor};
        for (int i = 0; i < rounds; ++i) {
            timer.expires_after(std::chrono::milliseconds{5});
            co_await timer.async_wait(asio::use_awaitable);
        }
        out->set_value();
    }(&done));
    done.get_future().get();
    const long woken = worker_switches(switches_by_name()) - before;
    // One per expiry, and a few for the task's start and the timer's set-up.
    EXPECT_LE(woken, rounds + rounds / 4 + 4);
}

// Work that waits while a worker is busy goes to the others: jobs that can
// only finish together all run at once.
TEST(Runtime, WaitingWorkIsSharedByTheWorkers) {
    constexpr int workers = 4;
    Runtime runtime{{.workers = workers}};
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int left = 0;
    int finished = 0;
    std::promise<int> together;
    for (int i = 0; i < workers; ++i) {
        asio::post(runtime.executor(), [&] {
            std::unique_lock lock{mutex};
            ++arrived;
            changed.notify_all();
            const bool all = changed.wait_for(lock, std::chrono::seconds{10}, [&] { return arrived == workers; });
            finished += all ? 1 : 0;
            if (++left == workers) together.set_value(finished);
        });
    }
    EXPECT_EQ(together.get_future().get(), workers);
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

// Marks, when the task it lives in is destroyed, that its destructors ran.
struct Sentinel {
    explicit Sentinel(std::shared_ptr<std::atomic<bool>> flag) : destroyed{std::move(flag)} {}
    Sentinel(Sentinel&&) = default;
    ~Sentinel() {
        if (destroyed) destroyed->store(true);
    }
    std::shared_ptr<std::atomic<bool>> destroyed;
};

// Each task owns the primitive it waits on, so only the runtime's end can
// free it.
struct SelfWait {
    const char* name;
    asio::awaitable<void> (*wait)(Sentinel);
};

const SelfWait self_waits[] = {
    {"watch",
     [](Sentinel) -> asio::awaitable<void> {
         Watch<int> watch{0};
         auto receiver = watch.subscribe();
         static_cast<void>(co_await receiver.changed());
     }},
    {"oneshot",
     [](Sentinel) -> asio::awaitable<void> {
         auto [sender, receiver] = oneshot<int>();
         static_cast<void>(co_await receiver.receive());
     }},
    {"channel",
     [](Sentinel) -> asio::awaitable<void> {
         Channel<int> channel{1};
         static_cast<void>(co_await channel.receive());
     }},
    {"notify",
     [](Sentinel) -> asio::awaitable<void> {
         Notify notify;
         co_await notify.notified();
     }},
    {"mutex",
     [](Sentinel) -> asio::awaitable<void> {
         AsyncMutex mutex;
         auto held = co_await mutex.lock();
         static_cast<void>(co_await mutex.lock());
     }},
    {"semaphore",
     [](Sentinel) -> asio::awaitable<void> {
         Semaphore permits{1};
         auto held = co_await permits.acquire();
         static_cast<void>(co_await permits.acquire());
     }},
    {"manual clock",
     [](Sentinel) -> asio::awaitable<void> {
         ManualClock clock;
         co_await clock.sleep(std::chrono::hours{1});
     }},
};

// Starts `wait` on `strand` and returns once it is parked: a job posted to
// the strand after it runs only when the task has reached its wait.
template <typename Strand>
void park_on(const Strand& strand, const SelfWait& wait, std::shared_ptr<std::atomic<bool>> destroyed) {
    asio::co_spawn(strand, wait.wait(Sentinel{std::move(destroyed)}), asio::detached);
    std::promise<void> reached;
    asio::post(strand, [&reached] { reached.set_value(); });
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds{10}), std::future_status::ready);
}

// A task that is still waiting when its runtime ends is destroyed, its
// destructors run, rather than kept alive by what it waits on; on a strand
// of the runtime's executor and of the bare io_context alike.
TEST(Runtime, ATaskStillWaitingIsDestroyedWithItsRuntime) {
    for (const auto& wait : self_waits) {
        SCOPED_TRACE(wait.name);
        auto on_workers = std::make_shared<std::atomic<bool>>(false);
        auto on_context = std::make_shared<std::atomic<bool>>(false);
        {
            Runtime runtime{{.workers = 2, .blocking_threads = 1}};
            park_on(asio::make_strand(runtime.executor()), wait, on_workers);
            park_on(asio::make_strand(runtime.context()), wait, on_context);
        }
        EXPECT_TRUE(on_workers->load());
        EXPECT_TRUE(on_context->load());
    }
}

}  // namespace
}  // namespace corvane::rt
