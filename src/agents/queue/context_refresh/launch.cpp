// Successor launch checks, the preparation retry and the steps from a
// promoted successor to a finished hand-off.

#include <algorithm>
#include <utility>

#include "agents/queue/context_refresh/context_refresh.h"
#include "agents/recovery/journal/journal.h"
#include "agents/runtime/live/session_list.h"
#include "agents/engines/state.h"
#include "agents/runtime/state/sessions.h"
#include "agents/runtime/state/state.h"
#include <boost/asio/awaitable.hpp>
#include "agents/accounts/profiles/state.h"
#include "agents/session/object/object.h"
#include "agents/supervisor/state.h"
#include "auth/state.h"
#include "framework/app.h"
#include "log/log.h"
#include "rt/random_id.h"
#include "rt/runtime.h"
#include "rt/spawn.h"
#include "update/update.h"

namespace corvane::agents::context_refresh {

namespace {

// Awaited calls take named values: GCC 12 destroys a braced temporary
// argument of an awaited call twice.
constexpr supervisor::StopReason launch_owner_stop{.kind = supervisor::StopKind::owner};
// The source steps aside for its successor at 30 % context left.
constexpr supervisor::StopReason context_stop{.kind = supervisor::StopKind::context, .value = 30};

namespace asio = boost::asio;

constexpr std::string_view launch_log = "corvane::agents::context_refresh";
constexpr std::string_view replacement_stopped = "The promoted replacement was stopped.";

using refresh_store::Operation;
using refresh_store::Phase;
using refresh_store::Store;

bool launch_live(session::State state) { return session::is_live(state); }

// The key uses the owner, origin and epoch recorded in the operation, not the current sign-in;
// owned_by compares those with the sign-in separately.
profiles::BindingKey key_of(const Operation& operation) {
    return profiles::BindingKey{.ownership_epoch = operation.source.ownership_epoch,
                                .origin = operation.source.origin,
                                .owner = operation.source.owner,
                                .group = operation.group,
                                .agent = operation.agent};
}

// The account binding in force now, as JSON that can be compared with the one stored in the
// operation. Equality of ordered JSON also depends on key order, so both sides have to come from
// the same text form. No binding and text that does not parse both give an empty result, which
// validate_launch_scoped turns into the account refusal.
std::optional<nlohmann::ordered_json> binding_json(profiles::ProfilesState& accounts, const Operation& operation) {
    const auto found = accounts.profiles.with(
        [&](const profiles::Profiles& registry) { return registry.effective_binding(key_of(operation)); });
    if (!found) return std::nullopt;
    // The last argument turns exceptions off, so bad text gives a discarded value, which the next
    // line tests.
    auto parsed = nlohmann::ordered_json::parse(profiles::compact_text(*found), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Fails when the user is signed out, the agent is stopped, or one of the agent's policy rows is
// asleep or carries another ownership epoch. An operation prepared under epoch 4 fails once the
// row says 5. An agent without a row passes this last test, since none_of is true when nothing
// matches.
bool gate_passes(framework::App& app, const Operation& operation) {
    auto guard = supervisor::lock(app);
    if (!guard) return true;
    const auto& record = **guard;
    if (record.signed_out || record.stopped.contains(operation.agent)) return false;
    return std::ranges::none_of(record.rows, [&](const supervisor::PolicyRow& row) {
        return row.agent == operation.agent &&
               (row.sleeping || row.ownership_epoch != operation.source.ownership_epoch);
    });
}

// A sign-in without a user id owns nothing, and the same user id under another API base does not
// match either.
bool owned_by(const Operation& operation, const auth::AuthContext& context) {
    return operation.source.origin == context.api_base && context.user_id &&
           *context.user_id == operation.source.owner;
}

asio::awaitable<void> close_owner(const SessionPtr& session) {
    co_await session->close_for(launch_owner_stop);
}

// The operation and the detail are taken by value, so they live in the coroutine's frame while the
// blocking job uses them by reference. The result of the phase write is dropped: callers go on
// whether or not it was saved.
asio::awaitable<void> record_phase(framework::App& app, Operation operation, Phase to,
                                   std::optional<std::string> detail) {
    co_await rt::blocking(app.state<rt::Runtime>(),
                          [&] { static_cast<void>(phase(app, operation, to, std::move(detail))); });
}

}  // namespace

std::optional<nlohmann::ordered_json> binding(framework::App& app, const Operation& operation) {
    return binding_json(app.state<profiles::ProfilesState>(), operation);
}

// Takes the sign-in as it is now and passes it to the scoped check. A missing sign-in becomes a
// refusal in the auth module's own words, so callers can treat it like the other refusals.
std::expected<void, std::string> validate_launch(framework::App& app, const Launch& launch) {
    const auto context = app.state<auth::AuthState>().context();
    if (!context) return std::unexpected(std::string{auth::to_message(context.error())});
    return validate_launch_scoped(app, launch, *context);
}

// Judges the stored copy of the operation rather than the caller's, because a cancellation or
// another phase may have been saved since the launch was built. The refusals come in a fixed
// order: row gone, operation invalidated or cancelled, app or sign-in state, account, and last the
// supervisor's gate.
std::expected<void, std::string> validate_launch_scoped(framework::App& app, const Launch& launch,
                                                        const auth::AuthContext& context) {
    const auto refuse = [](std::string_view text) { return std::unexpected(std::string{text}); };
    auto& state = app.state<AgentsState>();
    auto& refresh = app.state<RefreshState>();
    // Read before the store is entered, so the supervisor's lock and the store's are not held
    // together. The result is reported last, so an account change is named ahead of a stopped
    // agent.
    const bool gate = gate_passes(app, launch.operation);
    // Returns a copy, since a pointer into the operations would not be protected once with_store
    // has returned.
    const auto copy = refresh.with_store([&](const Store& store) -> std::optional<Operation> {
        const auto& operations = store.data().operations;
        const auto found = std::ranges::find(operations, launch.operation.operation, &Operation::operation);
        if (found == operations.end()) return std::nullopt;
        return *found;
    });
    if (!copy) return refuse(refusal_disappeared);
    // Invalidation is kept in the refresh state apart from the stored phase, so it is tested even
    // when the phase still looks open.
    if (refresh.is_invalidated(copy->operation)) return refuse(refusal_lifecycle);
    if (copy->phase == Phase::cancelled || copy->phase == Phase::cancelling || copy->phase == Phase::unsupported)
        return refuse(refusal_lifecycle);
    // May be null when no update state is registered, which counts as no installation in progress.
    const auto* update = app.try_state<update::UpdateState>();
    const bool updating_engines =
        app.state<engines::EnginesState>().updating.with([](const auto& engines) { return !engines.empty(); });
    if (state.stopping.load() || !owned_by(*copy, context) || (update != nullptr && update->is_installing()) ||
        updating_engines)
        return refuse(refusal_lifecycle);
    // A binding that has vanished and one that differs from the prepared one are the same refusal:
    // the successor was prepared for the account stored in the operation.
    const auto bound = binding_json(app.state<profiles::ProfilesState>(), *copy);
    if (!bound || *bound != copy->binding) return refuse(refusal_account);
    if (!gate) return refuse(refusal_stopped);
    return {};
}

// Lists the signed-in user's agents that have an operation still open. A missing state or sign-in
// gives an empty set instead of an error.
std::set<std::uint64_t> pending_agents(framework::App& app) {
    auto* refresh = app.try_state<RefreshState>();
    auto* auth = app.try_state<auth::AuthState>();
    if (refresh == nullptr || auth == nullptr) return {};
    const auto context = auth->context();
    if (!context) return {};
    return refresh->with_store([&](const Store& store) {
        std::set<std::uint64_t> agents;
        for (const auto& operation : store.data().operations) {
            // A blocked operation that carries recovery data is left out, although it is not
            // closed; a blocked one without it still counts as pending.
            if (operation.is_closed() || (operation.phase == Phase::blocked && operation.recovery)) continue;
            if (owned_by(operation, *context)) agents.insert(operation.agent);
        }
        return agents;
    });
}

// Cancels the failed attempt and, if that is confirmed and the source still lives, queues a new
// attempt under new ids. The cancellation has to come first: the stored phase is read back
// afterwards, and anything but "cancelled" ends the retry here.
asio::awaitable<void> retry_preparation(framework::App& app, Operation operation, std::string reason,
                                        SessionPtr source, std::optional<std::string> cause) {
    co_await cancel_operation(app, operation, source, reason);
    auto& state = app.state<AgentsState>();
    auto& refresh = app.state<RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    if (refresh.is_invalidated(operation.operation)) co_return;
    // An operation left "cancelling" (the platform did not confirm) is not
    // retried here; and a source that ended needs no successor.
    const auto cancelled = refresh.with_store([&](const Store& store) {
        const auto& operations = store.data().operations;
        const auto found = std::ranges::find(operations, operation.operation, &Operation::operation);
        return found != operations.end() && found->phase == Phase::cancelled;
    });
    if (!cancelled || !source || !launch_live(source->state())) co_return;
    // The decision looks at the stored operations of this source session. A retry changes the
    // operation id but keeps source_sid, so earlier attempts can still be found.
    const bool abandon = refresh.with_store(
        [&](const Store& store) { return abandon_preparation(store.data().operations, operation.source_sid); });
    if (abandon) {
        log::warn(launch_log, "agents: context refresh abandoned for {} after {} expiries: {}", operation.source_sid,
                  3, abandon_reason(reason, cause));
        // Giving up takes the source out of refresh management before releasing it, while a queued
        // retry below keeps it managed. Both publish the session list afterwards.
        source->manage_refresh(false);
        session::Session::release_refresh(source);
        emit_sessions(app);
        co_return;
    }
    // Source, group, agent and binding are carried over. The operation and target ids must be new,
    // because the old pair belongs to the cancelled attempt, and the final sequence number
    // belonged to that attempt's hand-off.
    auto fresh = operation;
    fresh.operation = rt::random_uuid();
    fresh.target_sid = rt::random_uuid();
    fresh.final_seq.reset();
    const auto now = unix_now(state.clock());
    const auto appended = co_await rt::blocking(runtime, [&] {
        return refresh.with_store(
            [&](Store& store) { return store.retry_preparation(std::move(fresh), reason, now); });
    });
    if (!appended) co_return;
    source->manage_refresh(true);
    session::Session::release_refresh(source);
    emit_sessions(app);
}

// Takes a successor that the platform has promoted to a working session. The order is: validate,
// retire the source, save the promotion in the queue, save the index, register and publish the
// successor, close the source, validate again, then let the successor run its inputs. The source
// may be null after a restart. A failed save leaves through retry_later, with the successor's
// activation still held.
asio::awaitable<void> finish_promoted(SessionPtr source, framework::App& app, Operation operation, Launch launch,
                                      SessionPtr successor) {
    auto& state = app.state<AgentsState>();
    auto& sessions = app.state<SessionsState>();
    auto& refresh = app.state<RefreshState>();
    auto& runtime = app.state<rt::Runtime>();
    // Promotion cannot be taken back here, so a refusal ends both conversations: the successor is
    // closed, the source is retired and closed, and the operation is recorded as cancelled.
    if (auto valid = validate_launch(app, launch); !valid) {
        log::warn(launch_log, "agents: the promoted replacement of {} was stopped: {}", operation.source_sid,
                  valid.error());
        co_await close_owner(successor);
        if (source) {
            static_cast<void>(source->retire_refresh());
            co_await close_owner(source);
        }
        std::string reason{replacement_stopped};
        co_await record_phase(app, operation, Phase::cancelled, std::move(reason));
        co_return;
    }
    // What the source still held is in the saved queue; promotion moves it.
    if (source) static_cast<void>(source->retire_refresh());
    // The hold goes on before the successor gets its context and before the awaits below, so it
    // does not start on inputs until activate_refresh near the end.
    successor->hold_refresh_activation();

    const auto promoted = co_await rt::blocking(runtime, [&]() -> refresh_store::Result<> {
        // The caller's copy may be older than the last checkpoint, so the row is read again. If
        // the row is gone, the caller's copy is used.
        const auto fresh = refresh.with_store([&](const Store& store) {
            const auto& operations = store.data().operations;
            const auto found = std::ranges::find(operations, operation.operation, &Operation::operation);
            return found == operations.end() ? operation : *found;
        });
        // With a live source the stored checkpoint is used as it stands; without one,
        // restart_checkpoint supplies it from the data directory and the stored row.
        successor->supply_refresh_context(source ? fresh.checkpoint
                                                 : restart_checkpoint(state.data_dir(), fresh));
        // The queue still has an input "queued" whose cancellation the source
        // could not save, and the promotion would move it on to run.
        if (source)
            if (auto saved = source->save_cancellations(); !saved) return saved;
        // Comes after the cancellations are saved; a failure there returns early, so the queue is
        // not promoted over them.
        return refresh.with_store([&](Store& store) { return store.promote(operation); });
    });
    if (!promoted) {
        co_await rt::blocking(runtime, [&] { retry_later(app, operation); });
        co_return;
    }

    // Links the two index entries, so the source points to its successor and the target stops
    // being a standby session, then writes the file once for both changes. An entry that is not
    // found is passed over, and the index is still saved.
    const auto saved = co_await rt::blocking(runtime, [&] {
        return sessions.index.with([&](journal::Index& index) -> std::expected<void, std::string> {
            for (auto& entry : index.sessions)
                if (entry.sid == operation.source_sid) {
                    entry.continued_in = operation.target_sid;
                    break;
                }
            for (auto& entry : index.sessions)
                if (entry.sid == operation.target_sid) {
                    entry.set_extra("refresh_standby", false);
                    break;
                }
            return index.save(sessions.index_path());
        });
    });
    if (!saved) {
        co_await rt::blocking(runtime, [&] { retry_later(app, operation); });
        co_return;
    }

    // Registered only once the queue and the index are both saved. From here a later pass on a
    // promoted operation finds the successor alive and comes straight back to this function.
    sessions.sessions.with([&](auto& live) { live.insert_or_assign(operation.target_sid, successor); });
    refresh.wake_parked();
    static_cast<void>(refresh.take_held(operation.target_sid));
    // Set before the first published change, so the sink never shows the
    // promoted successor as standby.
    launch.activated->store(true);
    // The successor is announced before the source closes, so the hand-off does not leave a gap
    // with neither session shown.
    successor->publish_change();
    if (source) co_await source->close_for(context_stop);

    // Checked a second time because the saves and the closing of the source were awaited, and the
    // user may have signed out or stopped the agent meanwhile. The source is already closed by
    // now, so just the successor is left to stop.
    if (auto valid = validate_launch(app, launch); !valid) {
        log::warn(launch_log, "agents: the promoted replacement of {} was stopped: {}", operation.source_sid,
                  valid.error());
        co_await close_owner(successor);
        std::string reason{replacement_stopped};
        co_await record_phase(app, operation, Phase::cancelled, std::move(reason));
        co_return;
    }
    const auto target = operation.target_sid;
    // The callback picks the saved inputs the successor is to run. Of three related inputs, one
    // queued and held by the target, one queued but held by another session and one interrupted,
    // it returns the first alone. The operation is captured by value because the callback may
    // outlive this frame.
    session::Session::activate_refresh(successor, refresh, [operation](const Store& store) {
        std::vector<session::QueuedInput> inputs;
        for (const auto& input : store.related_inputs(operation)) {
            if (input.state != refresh_store::InputState::queued || input.interrupted ||
                input.holder() != operation.target_sid)
                continue;
            inputs.push_back(session::QueuedInput{.content = nlohmann::ordered_json(input.blocks),
                                                  .origin = input.origin});
        }
        return inputs;
    });
    // Completion is written last, so a stop before this point leaves the operation open for
    // another pass.
    co_await rt::blocking(runtime, [&] {
        static_cast<void>(phase(app, operation, Phase::complete));
        emit_sessions(app);
    });
}

}  // namespace corvane::agents::context_refresh
