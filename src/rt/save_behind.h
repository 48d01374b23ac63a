#pragma once

// A file whose value lives in memory, saved behind the code that changes it.
// A runtime worker must not wait for a disk, yet a value changed there (the
// session list, the learned options) still belongs on disk soon and in order.

#include <functional>
#include <memory>

namespace corvane::rt {

class SaveBehind {
public:
    // `save` writes the whole value as it stands, under the value's own lock,
    // and reports its own failure; it runs on the blocking pool.
    explicit SaveBehind(std::function<void()> save);
    // Saves what is still unsaved, and waits for a save under way.
    ~SaveBehind();
    SaveBehind(const SaveBehind&) = delete;
    SaveBehind& operator=(const SaveBehind&) = delete;

    // After a change, on any thread, with or without the value's lock. On a
    // runtime worker one save is queued on that runtime's blocking pool for
    // however many changes arrive before it starts, and the answer is true.
    // Elsewhere, where blocking is allowed, nothing is queued and the answer
    // is false: the caller saves at once, as it would without this.
    [[nodiscard]] bool defer();
    // Saves now what a queued save has not written yet: the owner's stop,
    // once its tasks are joined, so a queue the pool dropped loses nothing.
    void flush();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace corvane::rt
