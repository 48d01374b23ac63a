#include "rt/save_behind.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "rt/runtime.h"
#include "rt/worker_thread.h"

namespace corvane::rt {

struct SaveBehind::Core {
    explicit Core(std::function<void()> action) : save{std::move(action)} {}

    // Held while a save runs; the owner's end clears `save` under it, so a
    // job the pool runs late never reaches a value that is gone.
    std::mutex running;
    std::function<void()> save;  // guarded by running
    // Set from the first change after a save started until the next starts.
    std::atomic<bool> queued{false};

    void save_if_queued() {
        std::lock_guard lock{running};
        if (save && queued.exchange(false)) save();
    }
};

SaveBehind::SaveBehind(std::function<void()> save) : core_{std::make_shared<Core>(std::move(save))} {}

SaveBehind::~SaveBehind() {
    core_->save_if_queued();
    std::lock_guard lock{core_->running};
    core_->save = nullptr;
}

bool SaveBehind::defer() {
    Runtime* runtime = worker_runtime();
    if (runtime == nullptr) return false;
    // A save queued and not yet started writes this change too.
    if (core_->queued.exchange(true)) return true;
    runtime->post_blocking([core = core_] { core->save_if_queued(); });
    return true;
}

void SaveBehind::flush() { core_->save_if_queued(); }

}  // namespace corvane::rt
