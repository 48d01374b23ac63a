/*
 * Watches the free space of the data volume and reacts in steps as it falls. init registers
 * DiskState and spawns a loop that runs check and then sleeps. check stores the new reading first,
 * then settles the agents' notice, the floor hold and its action, the owner's banner and the
 * clean-up pass, in that order. What must last from one check to the next lives in DiskState,
 * which check reads and writes in separate steps, so two checks must not run at once.
 */
#include <limits>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "agents/disk/disk.h"
#include "agents/disk/care/disk_floor/floor.h"
#include "agents/disk/housekeeping/housekeeping.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/supervisor/hooks.h"
#include "clock/clock.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/state.h"
#include "notify/notify.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::disk {

namespace {

namespace asio = boost::asio;
constexpr std::string_view log_target = "corvane::agents::disk";
constexpr std::uint64_t gb = 1'000'000'000;

// False when no notify state is registered or the host shows nothing. check then leaves its "told"
// flag or warning time unset, so the next check tries again.
bool banner(framework::App& app, std::string_view title, std::optional<std::string_view> body) {
    auto* notify = app.try_state<notify::NotifyState>();
    return notify != nullptr && notify->host_banner(title, body);
}

void kick_beat(framework::App& app) {
    if (auto* machine = app.try_state<machine::MachineState>()) machine->kick_now();
}

rt::Clock& clock_or_system(rt::Clock* clock) {
    // Static, because the loop keeps the returned reference long after init has returned.
    static rt::SystemClock system;  // NOLINT: stateless
    return clock != nullptr ? *clock : system;
}

// The coroutine owns the volume through its shared pointer, but holds the app and the clock by
// reference, so both must outlive it.
asio::awaitable<void> watch_loop(framework::App& app, std::shared_ptr<Volume> volume, rt::Clock& time) {
    auto& state = app.state<DiskState>();
    for (;;) {
        check(app, *volume);
        const auto latest = [&state]() -> std::optional<Latest> {
            const auto reading = state.latest();
            if (!reading) return std::nullopt;
            return Latest{.reading = *reading, .thresholds = thresholds_for(reading->total_bytes)};
        }();
        // After a failed check this uses the last good reading; with none at all the loop keeps
        // the slower pace.
        const bool low = latest && latest->reading.free_bytes < latest->thresholds.warn;
        const auto deadline = time.wall_now() + (low ? check_low_every : check_every);
        // A tick may end before the deadline, so the wait repeats toward the same deadline until
        // it is due.
        while (!std::holds_alternative<clock::Due>(co_await clock::tick_toward(time, deadline))) {
        }
    }
}

}  // namespace

void init(framework::App& app, const std::filesystem::path& data_dir, Watch watch, rt::Clock* clock,
          VolumeReader reader) {
    app.manage<DiskState>();
    // The state is registered even without a watch, so readers find it, with no reading, no notice
    // and no hold.
    if (watch == Watch::none) return;
    agents::task_group(app.state<rt::Runtime>())
        .spawn("agents: free-space watch",
               watch_loop(app, std::make_shared<AppVolume>(data_dir, std::move(reader)), clock_or_system(clock)));
}

void low_disk_cleanup(framework::App& app, std::uint64_t free_bytes) {
    log::warn(log_target, "agents: disk low ({} GB free) — running the cleanup pass now", free_bytes / gb);
    app.state<rt::Runtime>().post_blocking([&app] { static_cast<void>(housekeeping::run(app, true)); });
}

void check(framework::App& app, Volume& volume) {
    auto& state = app.state<DiskState>();
    const auto reading = volume.read();
    // A failed read changes nothing: the earlier reading, the notice and a running hold stay in
    // force.
    if (!reading) {
        log::warn(log_target, "agents: disk check could not read the app data volume");
        return;
    }
    const auto t = volume.thresholds(*reading);
    state.set_latest(Latest{.reading = *reading, .thresholds = t});
    const auto now = volume.now();
    const auto free = reading->free_bytes;
    const auto total = reading->total_bytes;

    // Something never done is due at once. With a last time of 1000 and an interval of 600 it is
    // due from 1600 on. If the clock was set back behind the last time it is not due; without that
    // test the unsigned difference would wrap to a huge number and count as due.
    const auto due = [now](std::optional<std::uint64_t> last, std::uint64_t every) {
        return !last || (now >= *last && now - *last >= every);
    };
    const bool warn = free < t.warn && due(state.warned_at(), warn_every);
    const bool clean = free < t.low && due(state.cleanup_at(), cleanup_every);
    const auto free_text = gb_one_decimal(free);
    const auto percent = percent_free(free, total);

    std::uint64_t release = 0;
    // The notice ends only one percent of the volume above the warning line, so free space
    // hovering at the line does not raise it again and again. On a 500 GB volume it starts below
    // 50 GB and ends at 55 GB; in between the level stays as it was.
    if (__builtin_add_overflow(t.warn, total / 100, &release)) release = std::numeric_limits<std::uint64_t>::max();
    const auto previous = state.notice();
    auto next = previous;
    bool raised = false;
    if (free < t.low) {
        next.level = NoticeLevel::clean;
        raised = previous.level != NoticeLevel::clean;
    } else if (free < t.warn) {
        // A rise from below low into the warn range keeps the clean level, so a later drop below
        // low is not a new notice.
        next.level = previous.level == NoticeLevel::clean ? NoticeLevel::clean : NoticeLevel::warn;
        raised = previous.level == NoticeLevel::none;
    } else if (free >= release) {
        next.level = NoticeLevel::none;
    }
    if (raised) next.generation += 1;
    state.set_notice(next);
    if (raised)
        log::warn(log_target, "agents: disk notice {} (generation {}): {} GB free ({}%); every agent is told at its next turn",
                  free < t.low ? "clean" : "warn", next.generation, free_text, percent);

    const bool held = state.held();
    // The hold starts below floor but ends only at low: on a 500 GB volume it comes on under 10 GB
    // and goes off at 25 GB. Between the two it stays as it is.
    if (free < t.floor && !held) {
        state.set_hold(FloorState{.held = true, .told = false, .cleaned = false});
        supervisor::set_disk_hold(app, true);
        kick_beat(app);
        supervisor::schedule_replan(app);
        log::warn(log_target,
                  "agents: disk floor ({} GB free, {}%, floor {} GB): stopping agent work and holding new work until {} GB "
                  "is free",
                  free_text, percent, gb_one_decimal(t.floor), gb_one_decimal(t.low));
    } else if (free >= t.floor && free >= t.low && held) {
        // The fresh value also clears "told" and "cleaned", so the next hold shows its banner and
        // wipes again.
        state.set_hold(FloorState{});
        supervisor::set_disk_hold(app, false);
        kick_beat(app);
        supervisor::schedule_replan(app);
        log::warn(log_target, "agents: disk floor lifted ({} GB free, {}%): new agent work goes on", free_text, percent);
    }

    if (free < t.floor) {
        const auto hold = state.hold();
        if (!hold.told && banner(app, fmt::format("Agents stopped: the disk has {} GB free", free_text), std::nullopt)) {
            auto told = state.hold();
            told.told = true;
            state.set_hold(told);
        }
        // Called on each check below the floor, not just when the hold begins, so a turn found
        // running later is stopped too.
        disk_floor::act(app, free, total, t, !hold.cleaned);
    }

    if (warn) {
        const auto body = fmt::format(
            "{} GB free. Agents can fail to build or save work when the disk fills. Free up space by removing large "
            "files you no longer need.",
            free / gb);
        if (banner(app, "Disk space is low on this computer", body)) {
            state.set_warned_at(now);
            log::warn(log_target, "agents: low disk — {} GB free of {} GB; owner warned", free / gb, total / gb);
        }
    }
    if (clean) {
        // Set before the pass is posted and whatever comes of it, so a pass that fails is not
        // tried again for 600 s.
        state.set_cleanup_at(now);
        low_disk_cleanup(app, free);
    }
}

}  // namespace corvane::agents::disk
