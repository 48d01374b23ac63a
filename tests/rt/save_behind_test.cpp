#include "rt/save_behind.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/blocking_call.h"
#include "rt/runtime.h"
#include "rt/task_group.h"

namespace corvane::rt {
namespace {

// A value and the file it is saved to, as an owner keeps them.
struct Owned {
    std::mutex lock;
    int value = 0;       // guarded by lock
    int on_disk = 0;     // guarded by lock
    int saves = 0;       // guarded by lock
    bool on_pool = true;  // guarded by lock: every save ran on the blocking pool

    void save() {
        // Comes first so that a save run on a worker aborts in builds where the blocking guard is
        // on.
        note_blocking("test::save");
        std::lock_guard hold{lock};
        on_disk = value;
        ++saves;
        // Once false it stays false, so a single save off the pool shows at the end.
        on_pool = on_pool && Runtime::on_blocking_thread();
    }
    void change(int to) {
        std::lock_guard hold{lock};
        value = to;
    }
    [[nodiscard]] std::pair<int, int> disk() {
        std::lock_guard hold{lock};
        return {on_disk, saves};
    }
};

// Holds the runtime's only blocking thread until released.
struct PoolHold {
    // Returns only when the job occupies the thread. The runtime must have a single blocking
    // thread, or jobs would run on another.
    explicit PoolHold(Runtime& runtime) {
        std::promise<void> held;
        auto started = held.get_future();
        runtime.post_blocking([held = std::move(held), until = release.get_future().share()]() mutable {
            held.set_value();
            until.wait();
        });
        started.wait();
    }
    // If a test returns early, destroying this promise also makes the future ready, so the pool
    // thread is not left waiting.
    std::promise<void> release;
};

asio::awaitable<void> changes_on_worker(Owned* owned, SaveBehind* saves, int count, std::promise<bool>* deferred) {
    bool all = true;
    for (int i = 1; i <= count; ++i) {
        owned->change(i);
        // defer() stands first so that it is called for every change; the other order would skip
        // it after one false.
        all = saves->defer() && all;
    }
    deferred->set_value(all);
    co_return;
}

// Waits for the task's answer, because the task holds pointers to this function's locals and the
// caller's objects.
void change_on_worker(Runtime& runtime, Owned& owned, SaveBehind& saves, int count) {
    std::promise<bool> deferred;
    tasks_of<Runtime>(runtime).spawn("test", changes_on_worker(&owned, &saves, count, &deferred));
    ASSERT_TRUE(deferred.get_future().get());
}

TEST(SaveBehind, ChangesOnAWorkerFoldIntoOneSaveOnThePoolThatWritesTheLast) {
    Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "save"}};
    Owned owned;
    SaveBehind saves{[&owned] { owned.save(); }};
    {
        PoolHold hold{runtime};
        change_on_worker(runtime, owned, saves, 5);
        EXPECT_EQ(owned.disk(), (std::pair{0, 0}));  // nothing written on the worker
        hold.release.set_value();
    }
    std::promise<void> drained;
    runtime.post_blocking([&drained] { drained.set_value(); });
    drained.get_future().wait();
    // Five changes, one save: it ran after the release and so read the last value, 5.
    EXPECT_EQ(owned.disk(), (std::pair{5, 1}));
    std::lock_guard hold{owned.lock};
    EXPECT_TRUE(owned.on_pool);
}

TEST(SaveBehind, OffAWorkerTheCallerSavesItself) {
    Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "save"}};
    Owned owned;
    SaveBehind saves{[&owned] { owned.save(); }};
    // Off a worker defer() answers false and queues nothing, so the flush has nothing to write and
    // the disk stays at 0 with 0 saves.
    EXPECT_FALSE(saves.defer());
    saves.flush();
    EXPECT_EQ(owned.disk(), (std::pair{0, 0}));
}

TEST(SaveBehind, TheOwnersEndWritesAQueuedSaveAndTheLateJobTouchesNothing) {
    Runtime runtime{{.workers = 1, .blocking_threads = 1, .name = "save"}};
    auto owned = std::make_unique<Owned>();
    PoolHold hold{runtime};
    {
        SaveBehind saves{[o = owned.get()] { o->save(); }};
        change_on_worker(runtime, *owned, saves, 3);
    }
    // The pool is still held, so this save of the 3 was made by the end of the SaveBehind on the
    // test's thread.
    EXPECT_EQ(owned->disk(), (std::pair{3, 1}));
    // The queued job runs after the owner is gone: under ASan a touch fails.
    owned.reset();
    hold.release.set_value();
    std::promise<void> drained;
    runtime.post_blocking([&drained] { drained.set_value(); });
    drained.get_future().wait();
}

}  // namespace
}  // namespace corvane::rt
