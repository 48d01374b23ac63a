// The refresh engine's bookkeeping, trigger, dispatcher, tick and
// cancellation.

#include <algorithm>
#include <chrono>
#include <utility>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/queue/context_refresh/api.h"
#include "agents/engines/descriptors/descriptors.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/live/session_list.h"
#include "agents/runtime/state/sessions.h"
#include <boost/asio/awaitable.hpp>
#include "agents/runtime/state/task_group.h"
#include "agents/session/object/object.h"
#include "agents/session/selections.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace corvane::agents::context_refresh {

namespace {

// Awaited calls take named values: GCC 12 destroys a braced temporary
// argument of an awaited call twice.
constexpr supervisor::StopReason owner_stop{.kind = supervisor::StopKind::owner};

namespace asio = boost::asio;

constexpr std::string_view log_target = "corvane::agents::context_refresh";

using refresh_store::Operation;
using refresh_store::Phase;
using refresh_store::Store;

bool live_state(session::State state) { return session::is_live(state); }

void log_pruned(const refresh_store::PruneCounts& counts) {
    if (counts.operations == 0 && counts.contexts == 0) return;
    log::info(log_target, "agents: the refresh queue dropped {} finished operation(s) and {} saved context(s)",
              counts.operations, counts.contexts);
}

bool agent_row_ready(framework::App& app, std::uint64_t agent) {
    auto guard = supervisor::lock(app);
    if (!guard) return false;
    return std::ranges::any_of((*guard)->rows, [&](const supervisor::PolicyRow& row) {
        return row.agent == agent && !row.sleeping && row.policy != supervisor::Policy::manual;
    });
}

asio::awaitable<void> pass_task(framework::App& app, Operation operation) {
    const auto key = operation.operation;
    co_await run(app, std::move(operation));
    app.state<RefreshState>().end_task(key);
}

std::vector<OperationPair> open_pairs(const Store& store, std::optional<std::uint64_t> agent,
                                      Cancelled which = Cancelled::all) {
    std::vector<OperationPair> pairs;
    for (const auto& operation : store.data().operations)
        if (!operation.is_closed() && (!agent || operation.agent == *agent) &&
            (which == Cancelled::all || !operation.recovery))
            pairs.emplace_back(operation.operation, operation.target_sid);
    return pairs;
}

asio::awaitable<void> close_held(RefreshState& refresh, std::string target_sid) {
    if (auto held = refresh.take_held(target_sid))
        co_await held->close_for(owner_stop);
}

}  // namespace

std::int64_t unix_now(rt::Clock& clock) {
    const auto since = clock.wall_now().time_since_epoch();
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
}

refresh_store::Result<> phase(framework::App& app, const Operation& operation, Phase to,
                              std::optional<std::string> detail) {
    auto& refresh = app.state<RefreshState>();
    auto written =
        refresh.with_store([&](Store& store) { return store.set_phase(operation.operation, to, std::move(detail)); });
    if (written) emit_sessions(app);
    return written;
}

void retry_later(framework::App& app, const Operation& operation) {
    auto& refresh = app.state<RefreshState>();
    const auto now = unix_now(app.state<SessionsState>().clock());
    static_cast<void>(
        refresh.with_store([&](Store& store) { return store.retry_later(operation.operation, now); }));
}

void on_usage(framework::App& app, const session::SessionSummary& summary) {
    if (summary.engine != engines::wire_name(engines::EngineId::claude)) return;
    const auto* agent = std::get_if<session::SessionAnchor::Agent>(&summary.anchor.kind);
    if (agent == nullptr) return;
    if (!live_state(summary.state)) return;
    if (!used_at_least(summary.usage, open_threshold)) return;
    if (!agent_row_ready(app, agent->agent)) return;
    auto* sessions = app.try_state<SessionsState>();
    if (sessions == nullptr) return;
    auto& refresh = app.state<RefreshState>();
    auto session = sessions->sessions.with([&](const auto& live) -> SessionPtr {
        const auto found = live.find(summary.sid);
        return found == live.end() ? nullptr : found->second;
    });
    if (session == nullptr || !summary.agent_provenance) return;

    enum class Found : std::uint8_t { none, closed, open };
    const auto found = refresh.with_store([&](const Store& store) {
        const auto& operations = store.data().operations;
        const auto newest = std::find_if(operations.rbegin(), operations.rend(),
                                         [&](const Operation& op) { return op.source_sid == summary.sid; });
        if (newest == operations.rend()) return Found::none;
        return newest->phase == Phase::cancelled || newest->phase == Phase::unsupported ? Found::closed : Found::open;
    });
    if (found == Found::closed) return;
    if (found == Found::open) {
        session->manage_refresh(true);
        kick(app);
        return;
    }

    Operation operation;
    operation.operation = rt::random_uuid();
    operation.target_sid = rt::random_uuid();
    operation.source_sid = summary.sid;
    operation.group = agent->group;
    operation.agent = agent->agent;
    operation.source = *summary.agent_provenance;
    operation.phase = Phase::preparing;
    auto bound = binding(app, operation);
    if (!bound) return;
    operation.binding = std::move(*bound);
    // The store keeps the first operation of a source, also when a second
    // report raced this one between the two holds of the lock.
    if (!refresh.with_store([&](Store& store) { return store.open_refresh(std::move(operation)); })) return;
    session->manage_refresh(true);
    emit_sessions(app);
    kick(app);
}

void kick(framework::App& app) {
    auto* auth = app.try_state<auth::AuthState>();
    auto* sessions = app.try_state<SessionsState>();
    if (auth == nullptr || sessions == nullptr) return;
    auto& refresh = app.state<RefreshState>();
    const auto context = auth->context();
    if (!context || !context->user_id) return;
    const auto now = unix_now(sessions->clock());
    const auto due = refresh.with_store([&](const Store& store) {
        std::vector<Operation> out;
        for (const auto& operation : store.data().operations)
            if (!operation.is_closed() && !operation.recovery && operation.source.origin == context->api_base &&
                operation.source.owner == *context->user_id && refresh_store::retry_due(operation.retry_at, now))
                out.push_back(operation);
        return out;
    });
    auto* runtime = app.try_state<rt::Runtime>();
    if (runtime == nullptr) return;
    for (auto& operation : due) {
        if (!refresh.begin_task(operation.operation)) continue;
        auto name = "agents: context refresh " + operation.operation;
        agents::task_group(*runtime).spawn(std::move(name), pass_task(app, std::move(operation)));
    }
}

void tick(framework::App& app) {
    auto* sessions = app.try_state<SessionsState>();
    if (sessions == nullptr) return;
    auto& refresh = app.state<RefreshState>();
    auto pass = session::refresh_pass(sessions->sessions, refresh.staged());
    auto& summaries = pass.live;
    refresh_store::Sids live{pass.staged.begin(), pass.staged.end()};
    // The registry keeps a session that ended for the rest of the run: it
    // runs no more.
    for (const auto& summary : summaries)
        if (!session::is_final(summary.state)) live.insert(summary.sid);
    app.state<SessionsState>().index.with([&](const journal::Index& index) {
        for (const auto& entry : index.sessions)
            if (is_live_entry(entry)) live.insert(entry.sid);
    });
    const auto now = static_cast<std::uint64_t>(unix_now(sessions->clock()));
    log_pruned(refresh.with_store([&](Store& store) { return store.prune(live, now); }));
    for (const auto& summary : summaries) on_usage(app, summary);
    kick(app);
}

void cancel(framework::App& app, std::optional<std::uint64_t> agent, Lock lock, Cancelled which) {
    auto* found = app.try_state<RefreshState>();
    if (found == nullptr) return;
    auto& refresh = *found;
    std::vector<OperationPair> pairs;
    if (lock == Lock::when_free) {
        // The emergency stop must not wait for a holder that may be stuck;
        // what it cannot reach, the next start-up finds still open.
        if (!refresh.try_with_store([&](const Store& store) { pairs = open_pairs(store, agent, which); })) return;
        static_cast<void>(refresh.invalidate(pairs, Lock::when_free));
        return;
    }
    pairs = refresh.with_store([&](const Store& store) { return open_pairs(store, agent, which); });
    static_cast<void>(refresh.invalidate(pairs));
    if (agent) {
        refresh.with_store([&](Store& store) {
            for (const auto& [id, target] : pairs) {
                const auto& operations = store.data().operations;
                const auto found = std::ranges::find(operations, id, &Operation::operation);
                if (found == operations.end()) continue;
                const auto copy = *found;
                static_cast<void>(store.cancel_queued(copy));
            }
        });
    }
    kick(app);
}

void invalidate_folders(RefreshState& refresh) {
    auto pairs = refresh.with_store([](const Store& store) { return open_pairs(store, std::nullopt); });
    static_cast<void>(refresh.invalidate(pairs));
}

asio::awaitable<void> cancel_operation(framework::App& app, Operation operation, SessionPtr source,
                                       std::string reason) {
    auto& refresh = app.state<RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    auto answer = co_await api(app, operation, "cancel");
    if (answer && reply_phase(*answer) == "promoted") {
        if (source) {
            static_cast<void>(source->retire_refresh());
            co_await source->close_for(owner_stop);
        }
        co_await close_held(refresh, operation.target_sid);
        co_await rt::blocking(runtime, [&] {
            static_cast<void>(phase(app, operation, Phase::cancelled, "The promoted replacement was stopped."));
        });
        co_return;
    }
    co_await close_held(refresh, operation.target_sid);
    if (answer || answer.error() == RefreshFailure::not_found) {
        co_await rt::blocking(runtime, [&] { static_cast<void>(phase(app, operation, Phase::cancelled, reason)); });
        if (source) {
            source->manage_refresh(false);
            session::Session::release_refresh(source);
        }
        co_return;
    }
    co_await rt::blocking(runtime, [&] {
        static_cast<void>(phase(app, operation, Phase::cancelling,
                                "Refresh cancellation is awaiting confirmation. Queued input is safe."));
        retry_later(app, operation);
    });
}

}  // namespace corvane::agents::context_refresh
