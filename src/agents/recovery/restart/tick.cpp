// The periodic recovery pass: reclassifies live inputs, watches whether the
// input queue can be written (holding agent work and retrying the save while
// it cannot), drives what live sessions owe the queue and starts the
// settlement of cancelled inputs. Synchronous; slow work is spawned.

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/disk/disk.h"
#include "agents/inbox/gate.h"
#include "agents/inbox/inbox_state.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/accounts/profiles/state.h"
#include "agents/recovery/restart/recovery.h"
#include "agents/resources/runner/runner.h"
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/hooks.h"
#include "agents/supervisor/stops.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "machine/presence.h"
#include "notify/notify.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::recovery {

namespace {

namespace asio = boost::asio;
constexpr std::string_view tick_log = "corvane::agents::recovery";

// Takes the task's key out of the running set however the task ends.
class TaskKey {
public:
    TaskKey(context_refresh::RefreshState& refresh, std::string key) : refresh_{refresh}, key_{std::move(key)} {}
    TaskKey(const TaskKey&) = delete;
    TaskKey& operator=(const TaskKey&) = delete;
    ~TaskKey() { refresh_.end_task(key_); }

private:
    context_refresh::RefreshState& refresh_;
    std::string key_;
};

asio::awaitable<void> settlement(framework::App& app) {
    const TaskKey key{app.state<context_refresh::RefreshState>(), std::string{context_refresh::settlement_task}};
    co_await settle_cancelled_inputs(app);
}

asio::awaitable<void> recovery_task(framework::App& app, refresh_store::Operation operation) {
    const TaskKey key{app.state<context_refresh::RefreshState>(), operation.operation};
    co_await run(app, std::move(operation));
}

void reclassify(framework::App& app, context_refresh::RefreshState& refresh) {
    auto& sessions = app.state<SessionsState>();
    const auto live = refresh.with_store([](const refresh_store::Store& store) {
        refresh_store::Sids sids;
        Successors successors{store.data().operations};
        for (const auto& in : store.data().inputs) {
            if (refresh_store::cancel_unreported(in) || !refresh_store::is_open(in)) continue;
            sids.insert(in.sid);
            sids.insert(in.holder());
            sids.insert(successors.heir(in.holder()));
        }
        return sids;
    });
    std::vector<journal::IndexEntry> rows;
    if (!live.empty())
        rows = sessions.index.with([&](const journal::Index& index) { return classification_index(index.sessions, live); });
    // A session this run is still stopping answers for its inputs itself:
    // its row ends before its teardown, its turn's report and the retry of a
    // result it could not save. Classified meanwhile, its turn would be
    // told it was stopped, and its own answer lost.
    std::vector<std::shared_ptr<session::Session>> registered;
    sessions.sessions.with([&](const auto& table) {
        for (const auto& [id, session] : table) registered.push_back(session);
    });
    std::erase_if(rows, [&](const journal::IndexEntry& row) {
        return std::any_of(registered.begin(), registered.end(), [&](const auto& session) {
            return session->sid == row.sid && session->still_answering();
        });
    });
    const auto accounts = app.state<profiles::ProfilesState>().profiles.copy();
    PendingStarts pending;
    if (sessions.reservations)
        for (const auto& key : sessions.reservations->pending_agents()) pending.insert(key);
    const auto holds = resources::runner::holds(app);
    refresh.with_store([&](refresh_store::Store& store) {
        static_cast<void>(classify_reserved(store, rows, accounts, sessions.data_dir(), &holds, &pending));
    });
}

// A stop settles a request's turn with the stopped turn's notice owed
// (this tick's classification, or the suppression of the person's stop
// since): the notice joins the outbox, or it would wait for the next start.
void take_owed_notices(framework::App& app, context_refresh::RefreshState& refresh) {
    auto* inbox = app.try_state<inbox::InboxState>();
    if (inbox == nullptr) return;
    const auto now = session::unix_secs(inbox->clock());
    refresh.with_store([&](const refresh_store::Store& store) {
        inbox->outbox.with([&](outbox::Outbox& box) { inbox::take_owed_notices(store, box, now); });
    });
}

// What the supervisor is to be told: nothing, a hold, or its release.
struct Notice {
    std::optional<supervisor::Reason> hold;
};

std::optional<Notice> watch_health(const std::filesystem::path& data_dir, context_refresh::RefreshState& refresh,
                                   const TickPlatform& platform, std::int64_t now) {
    // Store lock, then health lock: the only place both are held.
    return refresh.with_store([&](refresh_store::Store& store) {
        return refresh.with_health([&](context_refresh::QueueHealth& record) -> std::optional<Notice> {
            using refresh_store::FreezeCause;
            auto cause = store.freeze();
            const bool writable = !cause || *cause == FreezeCause::unreadable;
            if (writable && !record.last_notice) return std::nullopt;
            const auto reading = platform.read_disk ? platform.read_disk(data_dir) : disk::read(data_dir);
            if (writable) {
                record = {};
                return Notice{};
            }
            if (!record.held_since) {
                record.held_since = now;
                log::warn(tick_log, "agents: the saved input queue could not be written; new input is held and the save "
                                  "is retried");
            }
            if (*cause == FreezeCause::disk_full && !record.banner_shown)
                record.banner_shown = platform.banner(disk_full_title, disk_full_body);
            // A refusal kept in memory goes to disk as soon as its record
            // fits, without waiting for the retry's headroom: lost, the
            // platform's next offer of its request would run it.
            if (store.has_unsaved_refusals() &&
                (*cause != FreezeCause::disk_full || !reading || reading->free_bytes >= store.size_with_refusals()))
                static_cast<void>(store.save_refusals());
            const auto since = record.retried_at.value_or(*record.held_since);
            const auto elapsed = std::max<std::int64_t>(now - since, 0);
            const bool room = *cause != FreezeCause::disk_full || !reading ||
                              reading->free_bytes >= store.size() + retry_headroom;
            if (elapsed >= static_cast<std::int64_t>(retry_seconds) && room) {
                record.retried_at = now;
                if (auto saved = store.recover(); saved && *saved) {
                    log::info(tick_log, "agents: input queue saved again");
                    record = {};
                    return Notice{};
                }
                cause = store.freeze();
            }
            const auto wanted =
                cause == FreezeCause::disk_full ? supervisor::Reason::disk_full : supervisor::Reason::unknown;
            const std::string word{supervisor::wire_word(wanted)};
            if (record.last_notice == word) return std::nullopt;
            record.last_notice = word;
            return Notice{wanted};
        });
    });
}

}  // namespace

void tick(framework::App& app, const TickPlatform& given) {
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<context_refresh::RefreshState>();
    TickPlatform platform = given;
    if (!platform.read_disk) platform.read_disk = [](const std::filesystem::path& path) { return disk::read(path); };
    if (!platform.banner)
        platform.banner = [&app](std::string_view title, std::string_view body) {
            return notify::host_banner(app, title, body);
        };

    reclassify(app, refresh);
    take_owed_notices(app, refresh);
    const auto now = context_refresh::unix_now(sessions.clock());
    if (const auto notice = watch_health(sessions.data_dir(), refresh, platform, now)) {
        supervisor::set_queue_hold(app, notice->hold);
        machine::kick(app);
        supervisor::schedule_replan(app);
    }
    if (refresh.with_store([](const refresh_store::Store& store) { return store.freeze().has_value(); })) return;

    // Copied out first: each step takes the session's lock and calls the sink.
    std::vector<std::shared_ptr<session::Session>> live;
    sessions.sessions.with([&](const auto& table) {
        for (const auto& [id, session] : table) live.push_back(session);
    });
    for (const auto& session : live) {
        switch (session->store_latch()) {
        case session::LatchState::cancel_latch:
            static_cast<void>(session::Session::finish_latched_cancel(session));
            break;
        case session::LatchState::receipt_latch:
            static_cast<void>(supervisor::restart_latched(app, session));
            break;
        case session::LatchState::unsaved_results:
            static_cast<void>(session::Session::retry_unsaved_results(session));
            break;
        case session::LatchState::unsaved_cancels:
            static_cast<void>(session->save_cancellations());
            break;
        case session::LatchState::none:
            break;
        }
    }

    const auto context = app.state<auth::AuthState>().context();
    if (!context || !context->user_id) return;
    const auto due = refresh.with_store([&](const refresh_store::Store& store) {
        const auto& inputs = store.data().inputs;
        return std::any_of(inputs.begin(), inputs.end(), [&](const refresh_store::Input& in) {
            return refresh_store::cancel_unreported(in) && refresh_store::retry_due(in.cancel_retry_at, now) &&
                   in.source.origin == context->api_base && in.source.owner == *context->user_id;
        });
    });
    if (due && refresh.begin_task(std::string{context_refresh::settlement_task}))
        agents::task_group(app.state<rt::Runtime>()).spawn("agents: cancelled-input settlement", settlement(app));
    const auto operations = refresh.with_store([&](const refresh_store::Store& store) {
        std::vector<refresh_store::Operation> due_now;
        for (const auto& op : store.data().operations)
            if (op.recovery && !op.is_closed() && refresh_store::retry_due(op.retry_at, now) &&
                op.source.origin == context->api_base && op.source.owner == *context->user_id)
                due_now.push_back(op);
        return due_now;
    });
    for (const auto& op : operations)
        if (refresh.begin_task(op.operation))
            agents::task_group(app.state<rt::Runtime>())
                .spawn("agents: recovery " + op.operation, recovery_task(app, op));
}

void pass(framework::App& app) { tick(app); }

}  // namespace corvane::agents::recovery
