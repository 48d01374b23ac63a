// Work tags, the live-works registry, the launch clean-up holds and the
// hand-off hold.

#include "agents/recovery/marked/marked.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/recovery/journal/journal.h"
#include "agents/recovery/marked/proc.h"
#include "rt/thread_name.h"
#include "rt/watch.h"

namespace corvane::agents::marked {

// A sid without a row, or whose row has no "work" string, is its own root, so the result is never
// missing.
std::string root_of(const std::vector<journal::IndexEntry>& rows, std::string_view sid) {
    const auto row = std::ranges::find(rows, sid, &journal::IndexEntry::sid);
    if (row != rows.end())
        if (const auto* work = row->extra_field("work"); work != nullptr && work->is_string())
            return work->get<std::string>();
    return std::string{sid};
}

void Works::begin(const std::string& sid, std::string work, const std::filesystem::path& folder) {
    // Resolved before the lock is taken, so other callers do not wait for it.
    auto resolved = canonical_or_given(folder);
    std::lock_guard lock{mutex_};
    live_.insert_or_assign(sid, Work{.work = std::move(work), .folder = std::move(resolved)});
}

std::optional<std::string> Works::hold(const std::string& sid) {
    std::lock_guard lock{mutex_};
    const auto live = live_.find(sid);
    if (live == live_.end()) return std::nullopt;
    // Stores a copy of the work, because end() may remove the live entry before release() needs
    // the folder. A first hold starts at 0 and becomes 1 on the next line; a second finds the
    // entry and makes it 2.
    auto [held, inserted] = holds_.try_emplace(live->second.work, 0, live->second);
    ++held->second.first;
    return live->second.work;
}

// Returns the work only when the last hold goes and no live session carries it, which tells the
// caller to stop its processes. After hold, end, release, it is this call that returns it, since
// end() saw the hold.
std::optional<Work> Works::release(const std::string& work) {
    std::lock_guard lock{mutex_};
    const auto held = holds_.find(work);
    if (held == holds_.end()) return std::nullopt;
    if (held->second.first > 1) {
        --held->second.first;
        return std::nullopt;
    }
    Work released = std::move(held->second.second);
    holds_.erase(held);
    const bool carried = std::ranges::any_of(live_, [&](const auto& entry) { return entry.second.work == work; });
    if (carried) return std::nullopt;
    return released;
}

std::optional<Work> Works::end(const std::string& sid, const std::optional<std::string>& reason, bool keep) {
    std::lock_guard lock{mutex_};
    const auto live = live_.find(sid);
    if (live == live_.end()) return std::nullopt;
    // The session leaves the live table in every case, also when none is returned below.
    Work ended = std::move(live->second);
    live_.erase(live);
    // A quit or an update leaves the work to the next run's catch-up.
    if ((reason && (*reason == "quit" || *reason == "app_update")) || keep) return std::nullopt;
    if (holds_.contains(ended.work)) return std::nullopt;
    const bool carried = std::ranges::any_of(live_, [&](const auto& entry) { return entry.second.work == ended.work; });
    if (carried) return std::nullopt;
    return ended;
}

WorkMap Works::all() const {
    std::lock_guard lock{mutex_};
    WorkMap out;
    // The live table is ordered by sid, so the greater sid's folder wins.
    for (const auto& [sid, work] : live_) out.insert_or_assign(work.work, work.folder);
    return out;
}

Works& works() {
    static Works registry;
    return registry;
}

struct LaunchCleanup::Waiters {
    // Its version moves on every time the holds reach 0.
    rt::Watch<std::uint64_t> zero{0};
};

LaunchCleanup::LaunchCleanup() : waiters_{std::make_unique<Waiters>()} {}
// Defined here because destroying the unique_ptr needs the complete Waiters type.
LaunchCleanup::~LaunchCleanup() = default;

LaunchCleanupHold LaunchCleanup::hold() {
    holds_.fetch_add(1);
    // shared_from_this throws unless a shared_ptr owns the object, which launch_cleanup() provides
    // with make_shared.
    return LaunchCleanupHold{shared_from_this()};
}

// Unlike hold(), refuses to raise the count from 0, so it cannot reopen a clean-up whose waiters
// were already let go. A failed exchange reloads `current`, so the test for 0 is repeated before
// each attempt.
std::optional<LaunchCleanupHold> LaunchCleanup::try_hold() {
    auto current = holds_.load();
    do {
        if (current == 0) return std::nullopt;
    } while (!holds_.compare_exchange_weak(current, current + 1));
    return LaunchCleanupHold{shared_from_this()};
}

void LaunchCleanup::release() {
    // fetch_sub returns the value before the subtraction, so 1 means this release brought the
    // count to 0.
    if (holds_.fetch_sub(1) == 1) waiters_->zero.send(waiters_->zero.current() + 1);
}

boost::asio::awaitable<void> LaunchCleanup::wait() {
    // Subscribed before the check, so a release between the two is seen.
    auto woken = waiters_->zero.subscribe();
    // Checked again after each wake, since hold() may have raised the count in the meantime. If
    // changed() reports false, the wait ends whatever the count is.
    while (holds_.load() != 0) {
        if (!co_await woken.changed()) co_return;
    }
}

std::shared_ptr<LaunchCleanup> launch_cleanup() {
    static const auto record = std::make_shared<LaunchCleanup>();
    return record;
}

boost::asio::awaitable<void> wait_for_launch_cleanup() {
    // The local pointer keeps the record alive while the coroutine is suspended.
    auto record = launch_cleanup();
    co_await record->wait();
}

// For a sid that is not live there is no work to hold, and the destructor then does nothing.
Hold::Hold(Works& registry, const std::string& sid, LiveAdapters live_adapters)
    : registry_{&registry}, work_{registry.hold(sid)}, live_adapters_{std::move(live_adapters)} {}

// A moved-from optional still counts as filled, so it is emptied explicitly; otherwise both
// objects would release the same hold.
Hold::Hold(Hold&& other) noexcept
    : registry_{other.registry_}, work_{std::exchange(other.work_, std::nullopt)},
      live_adapters_{std::move(other.live_adapters_)} {}

Hold::~Hold() {
    if (!work_) return;
    auto released = registry_->release(*work_);
    if (!released) return;
    std::vector<pid_t> keep;
    // Asked for only now, so the list has the adapters running at this moment and not those from
    // when the hold was taken.
    if (live_adapters_) keep = live_adapters_();
    WorkMap ended{{released->work, released->folder}};
    try {
        // Detached, so the destructor does not wait for the processes to stop. The thread owns
        // both values, as this object is gone by the time it uses them.
        std::thread([ended = std::move(ended), keep = std::move(keep)] {
            rt::name_this_thread("marked-end");
            static_cast<void>(stop_works_counted(ended, keep, Background::on));
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread the hold is released all the same and the work's
        // processes keep running; the next launch's catch-up finds them.
        return;
    }
}

}  // namespace corvane::agents::marked
